// H.264's entry in the codec registry (codecs.h): its fmtp rules and what its send branch
// makes of the far end's level.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "port/media/codecs.h"

namespace korvane::media {

// What we offer: constrained baseline, which every H.264 decoder takes, up to level 3.1
// (CIF at 30 frames a second needs 1.3; avdec_h264 decodes far more), in non-interleaved
// mode: NAL units fragmented (FU-A) and aggregated (STAP-A).
inline constexpr std::string_view kH264Fmtp = "profile-level-id=42e01f;packetization-mode=1";

// The far end's fmtp answered (Codec::answer): non-interleaved mode only, a profile whose
// decoders take ours, the lower level of the two; its level and sprop-parameter-sets.
std::optional<FmtpAnswer> H264Answer(std::string_view farEnd);

// What the raw pictures go through before the encoder (Codec::encoderInput), and the
// encoder's properties: the picture, frame rate and bit rate within the far end's level.
std::string H264Input(const EncoderSettings& settings);
std::string H264Encoder(const EncoderSettings& settings);

// The far end's parameter sets for its stream's caps (Codec::farEndCaps).
std::vector<std::pair<std::string, std::string>> H264FarEndCaps(const CodecParameters& parameters);

}  // namespace korvane::media
