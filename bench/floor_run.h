// The floor under a call's CPU: the same encode and decode work as both ends of a
// Korvane call, with the same content and settings, as bare GStreamer pipelines running in
// real time, with nothing painted, and (in its first kind) nothing sent or received. Each
// end is this program run again with --floor-end, so that its pipeline has our own codec
// elements.
#pragma once

#include <optional>

#include "figures.h"
#include "floor_pipelines.h"

namespace korvane::bench {

// Codecs: encode and decode at each end, nothing sent. Rtp: the same, but each end sends
// to the other through rtpbin over loopback (jitter buffers and RTCP, as a call has them),
// so that what GStreamer's own RTP path costs can be told from what Korvane adds.
enum class FloorKind { Codecs, Rtp };

// GStreamer must be initialised (the pipelines ask which elements there are).
FloorFigures RunFloor(const Options& options, bool still, FloorKind kind);

// One end's pipeline, run until the process is stopped; 1 if it cannot run. With ports,
// the RTP floor's end.
int RunFloorEnd(bool still, const std::optional<FloorPorts>& rtpPorts);

}  // namespace korvane::bench
