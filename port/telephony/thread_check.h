// The service thread's checks, on port/base's.
#pragma once

#include "port/base/thread_check.h"

namespace korvane::telephony {

// Whether the caller runs on a service thread (for code that knows no loop).
inline bool OnServiceThread() { return base::CurrentThreadRole() == base::ThreadRole::Service; }

}  // namespace korvane::telephony

#define KORVANE_ON_ANY_SERVICE_THREAD() \
    KORVANE_CHECK_THREAD(::korvane::telephony::OnServiceThread(), "the service thread")
