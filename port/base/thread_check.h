// Assertions that code runs on the thread its comment names; active in Debug and
// sanitizer builds, free in release builds.
#pragma once

namespace korvane::base {

// The long-lived threads the port starts for itself, each marked as it starts. Any other
// thread is Other: GStreamer's streaming threads, the program's own (its UI thread too).
enum class ThreadRole { Other, Service, MediaWorker };

// Marks the calling thread for as long as it runs.
void SetThreadRole(ThreadRole role);
ThreadRole CurrentThreadRole();

// Reports the broken assumption and aborts.
[[noreturn]] void ThreadCheckFailed(const char* expected, const char* file, int line);

}  // namespace korvane::base

#if !defined(NDEBUG) || defined(KORVANE_THREAD_CHECKS)
#define KORVANE_CHECK_THREAD(onIt, name) \
    ((onIt) ? void() : ::korvane::base::ThreadCheckFailed(name, __FILE__, __LINE__))
#else
#define KORVANE_CHECK_THREAD(onIt, name) static_cast<void>(false && (onIt))  // never evaluated, still a use
#endif
