#include "allocation_faults.h"

#include <atomic>
#include <new>

namespace {
std::atomic<bool> g_failNext{false};
}

namespace tapi_double {
void FailNextNothrowNew() { g_failNext = true; }
}  // namespace tapi_double

// Forwards to the ordinary allocator (the sanitizers' one, in their build), so
// every pointer handed out still pairs with the ordinary delete.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (g_failNext.exchange(false)) return nullptr;
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}
