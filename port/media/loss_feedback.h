// How much of our audio the far end loses, from its RTCP reports, and how much loss the
// audio encoder plans its in-band FEC for. FEC costs bits and CPU (the encoder leaves its
// cheaper mode for it), so it is spent while the far end reports loss, not on a clean
// link; the decoder at the far end conceals what is lost before the first report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace korvane::media {

// The fraction lost (0-255, of the packets since the last report) that a compound RTCP
// packet reports about `ssrc`, in its first SR or RR block about it; nothing when there is
// none or the packet is malformed.
std::optional<std::uint8_t> FractionLostOf(const std::uint8_t* data, std::size_t size, std::uint32_t ssrc);

// Below this the encoder, for generic audio at our complexity, stays in CELT and carries no
// FEC at all: any loss reported is planned as at least this much.
inline constexpr int kLeastLossWithFec = 6;

// The next percentage to expect: up at once to what a report says (at least
// kLeastLossWithFec), down by half the way per report; a clean report at the least takes it
// to none.
int NextExpectedLoss(int previousPercent, std::uint8_t fractionLost);

}  // namespace korvane::media
