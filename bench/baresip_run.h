// baresip to baresip: two baresip processes with private homes on loopback, one
// answering at once, timed from their output.
#pragma once

#include <string>

#include "figures.h"

namespace korvane::bench {

// `videoCodec`: the baresip module that codes the pictures, "vp8" or "avcodec" (H.264).
RunFigures RunBaresip(const Options& options, bool video, const std::string& videoCodec = "vp8");

}  // namespace korvane::bench
