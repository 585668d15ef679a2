// libre's own lines on standard error, through our logger: its debug module's at the
// levels it gives them, and what it writes to standard error directly (such as
// "sip: msg decode err: ...") as warnings. Each becomes "korvane: libre <line>".
#pragma once

#include "port/base/log.h"

namespace korvane::telephony {

// libre's debug levels (DBG_EMERG 0 ... DBG_DEBUG 7) as ours.
base::Level LevelOfLibre(int level);

// Hands libre's debug module to the logger. What libre writes to standard error itself
// goes there in any program that calls this (the call links it in). Any thread; calling
// it again does nothing.
void RouteLibreDiagnostics();

}  // namespace korvane::telephony
