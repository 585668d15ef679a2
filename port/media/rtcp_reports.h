// What a compound RTCP packet says to the sender of a stream: the far end's report block
// about it (RFC 3550 6.4), the most it takes of it (TMMBR, RFC 5104 4.2.1; REMB), and the
// time of a sender report of ours for the round trip. Read from bytes that came from the
// network: anything malformed is nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace korvane::media {

struct ReportBlock {
    std::uint8_t fractionLost = 0;
    std::uint32_t cumulativeLost = 0;  // sign-extended from its 24 bits
    std::uint32_t highestSequence = 0;
    std::uint32_t jitter = 0;          // RTP clock units
    std::uint32_t lastSenderReport = 0;  // LSR: the middle 32 bits of our SR's NTP time
    std::uint32_t delaySinceLast = 0;    // DLSR, 1/65536 s
    bool operator==(const ReportBlock&) const = default;
};

// The first SR or RR block about `ssrc`.
std::optional<ReportBlock> ReportBlockAbout(const std::uint8_t* data, std::size_t size, std::uint32_t ssrc);

// The lowest of the limits a TMMBR or REMB in the packet sets on `ssrc`, bits a second.
std::optional<std::uint64_t> FarEndLimitOn(const std::uint8_t* data, std::size_t size, std::uint32_t ssrc);

// A TMMBR for `ssrc` in the packet: the far end's SSRC and the request's FCI (8 bytes), which
// a TMMBN echoes.
struct LimitRequest {
    std::uint32_t from = 0;
    std::uint8_t fci[8] = {};
};
std::optional<LimitRequest> TmmbrFor(const std::uint8_t* data, std::size_t size, std::uint32_t ssrc);

// The TMMBN (RTPFB 4) that answers a request: its limit is now in force.
std::vector<std::uint8_t> TmmbnFor(const LimitRequest& request, std::uint32_t ours);

// The middle 32 bits of the NTP time of the packet's sender report from `ssrc`: what the far
// end's LSR will be.
std::optional<std::uint32_t> SenderReportTimeOf(const std::uint8_t* data, std::size_t size, std::uint32_t ssrc);

// The round trip a block gives (RFC 3550 6.4.1: A - LSR - DLSR), the arrival and our SR's
// sending both in ms of one clock; none when the block has no LSR or the result is not one.
std::optional<int> RoundTripMs(const ReportBlock& block, std::int64_t srSentMs, std::int64_t arrivedMs);

}  // namespace korvane::media
