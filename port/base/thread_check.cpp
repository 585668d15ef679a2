/*
 * Keeps each thread's role in a thread-local, Other until that thread sets its own, and aborts the
 * process after logging a failed check.
 */
#include "port/base/thread_check.h"

#include <cstdlib>

#include "port/base/log.h"

namespace korvane::base {
namespace {
thread_local ThreadRole t_role = ThreadRole::Other;
}  // namespace

void SetThreadRole(ThreadRole role) { t_role = role; }

ThreadRole CurrentThreadRole() { return t_role; }

void ThreadCheckFailed(const char* expected, const char* file, int line) {
    Log(Level::Error, "", "%s:%d: not on %s", file, line, expected);
    std::abort();
}

}  // namespace korvane::base
