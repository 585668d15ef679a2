// The floor under a call's CPU: the same encode, decode and Opus work as both ends of a
// Korvane call, with the same content and settings, as bare GStreamer pipelines
// (gst-launch-1.0) running in real time, with nothing sent, received or painted.
#pragma once

#include "figures.h"

namespace korvane::bench {

// GStreamer must be initialised (the pipelines ask which elements there are).
FloorFigures RunFloor(const Options& options, bool still);

}  // namespace korvane::bench
