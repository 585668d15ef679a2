// Assertions that a function runs on the thread its comment names; active in Debug and
// sanitizer builds, free in release builds.
#pragma once

namespace korvane::telephony {

// Reports the broken assumption and aborts.
[[noreturn]] void ThreadCheckFailed(const char* expected, const char* file, int line);

// Whether the caller runs on the service thread (for code that knows no loop).
bool OnServiceThread();

}  // namespace korvane::telephony

#if !defined(NDEBUG) || defined(KORVANE_THREAD_CHECKS)
#define KORVANE_CHECK_THREAD(onIt, name) \
    ((onIt) ? void() : ::korvane::telephony::ThreadCheckFailed(name, __FILE__, __LINE__))
#else
#define KORVANE_CHECK_THREAD(onIt, name) static_cast<void>(false && (onIt))  // never evaluated, still a use
#endif

#define KORVANE_ON_ANY_SERVICE_THREAD() \
    KORVANE_CHECK_THREAD(::korvane::telephony::OnServiceThread(), "the service thread")
