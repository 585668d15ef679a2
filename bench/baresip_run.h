// baresip to baresip: two baresip processes with private homes on loopback, one
// answering at once, timed from their output.
#pragma once

#include "figures.h"

namespace korvane::bench {

RunFigures RunBaresip(const Options& options, bool video);

}  // namespace korvane::bench
