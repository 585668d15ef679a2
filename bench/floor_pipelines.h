// The floors' pipelines: one end of a call's codec work as bare GStreamer, the same test
// sources, codecs and settings as a call between two Korvanes, with nothing of Korvane's
// on the way. The codec floor sends nothing; the RTP floor sends to the other end through
// rtpbin over loopback.
#pragma once

#include <gst/gst.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvane::bench {

// This end's video RTP, RTCP, sound RTP and RTCP ports, then the other end's.
using FloorPorts = std::array<int, 8>;

// The fakesink a floor end's decoded pictures end in.
inline constexpr const char* kFloorPictureSink = "pictures";

std::string CodecFloorEnd(bool still);
std::string RtpFloorEnd(bool still, const FloorPorts& ports);

// Ports for the RTP floor's two ends, each end's own first, from the range a call's
// media ports come from; free a moment ago. Nullopt when there are none.
std::optional<std::array<FloorPorts, 2>> PortsForTwoEnds();

// A floor end's pipeline, reporting as a call's video session does and counting the
// pictures it decodes into pictures (which must outlive it), set playing; null, with
// why, when it cannot be built or started. The caller sets it to NULL and unrefs it.
GstElement* PlayFloorEnd(const std::string& description, std::atomic<std::uint64_t>* pictures, std::string* why);

// "--floor-rtp"'s text, eight ports joined by commas; nullopt when it is not that.
std::optional<FloorPorts> ParseFloorPorts(const std::string& text);

}  // namespace korvane::bench
