// The floor under a call's CPU: the same encode, decode and Opus work as both ends of a
// Korvane call, with the same content and settings, as bare GStreamer pipelines running in
// real time, with nothing sent, received or painted. Each end is this program run again
// with --floor-end, so that its pipeline has our Opus elements.
#pragma once

#include "figures.h"

namespace korvane::bench {

// GStreamer must be initialised (the pipelines ask which elements there are).
FloorFigures RunFloor(const Options& options, bool still);

// One end's pipeline, run until the process is stopped; 1 if it cannot run.
int RunFloorEnd(bool still);

}  // namespace korvane::bench
