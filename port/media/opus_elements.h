// Opus encoder and decoder elements on libopus's single-stream API.
//
// GStreamer's own Opus elements always go through the multistream API, which works out
// each stream's state size on every packet; in Debian's libopus that detects the CPU
// again each time, and CPUID traps to the hypervisor on a virtual machine. There the two
// elements spent as much on CPUID as on coding. These code one stream of one or two
// channels, in the same RTP form (channel mapping family 0).
#pragma once

namespace korvane::media {

// Factory names, registered with GStreamer by RegisterOpusElements.
inline constexpr const char* kOpusEncoder = "korvaneopusenc";
inline constexpr const char* kOpusDecoder = "korvaneopusdec";

// Registers both elements once per process; GStreamer must be initialised.
//
// korvaneopusenc: S16 PCM at 8, 12, 16, 24 or 48 kHz, one or two channels, in frames of
// frame-duration ms (10, 20, 40 or 60; default 20, set before it starts), full band,
// constrained VBR. Properties: bitrate (bits/s, default 64000), complexity (0-10,
// default 10), inband-fec (default false), packet-loss-percentage (0-100, may change
// while playing: the loss the FEC is planned for).
//
// korvaneopusdec: S16 PCM at 48 kHz with the channels of its caps (one by default).
// Property use-inband-fec (default false): a lost packet is rebuilt from the next one's
// FEC where it has some, at the cost of one packet of delay. Lost packets reach it as
// gaps; with the base class's plc=true they are concealed (or rebuilt) rather than left
// silent.
void RegisterOpusElements();

}  // namespace korvane::media
