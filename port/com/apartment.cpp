// Apartments are per thread: each thread initialises the runtime for itself.
#include "port/com/class_registry.h"

namespace {

thread_local int t_initCount = 0;

}  // namespace

namespace korvane::com {

int ApartmentInitCount() { return t_initCount; }

}  // namespace korvane::com

extern "C" {

HRESULT CoInitialize(LPVOID pvReserved) {
    if (pvReserved != nullptr) return E_INVALIDARG;
    return ++t_initCount == 1 ? S_OK : S_FALSE;
}

// An unbalanced call is harmless rather than leaving the count negative, so a later
// CoInitialize still reports S_OK.
void CoUninitialize() {
    if (t_initCount > 0) --t_initCount;
}

}  // extern "C"
