// Assertions that a function runs on the thread its comment names; active in Debug and
// sanitizer builds, free in release builds.
#pragma once

namespace korvane::telephony {

// Reports the broken assumption and aborts.
[[noreturn]] void ThreadCheckFailed(const char* expected, const char* file, int line);

}  // namespace korvane::telephony

#if !defined(NDEBUG) || defined(KORVANE_THREAD_CHECKS)
#define KORVANE_CHECK_THREAD(onIt, name) \
    ((onIt) ? void() : ::korvane::telephony::ThreadCheckFailed(name, __FILE__, __LINE__))
#else
#define KORVANE_CHECK_THREAD(onIt, name) static_cast<void>(sizeof(onIt))  // not evaluated
#endif
