/*
 * Walks compound RTCP packets for what concerns one SSRC, and builds the TMMBN that answers a
 * TMMBR. The readers share EachPacket, which checks a packet's version and length before handing
 * it to a lambda; the lambda leaves its find in a local optional and says whether to go on.
 * Nothing is kept between calls. For a round trip the caller does the remembering:
 * SenderReportTimeOf gives the time that a later report block brings back as its LSR, and
 * RoundTripMs wants the moment that same report was sent.
 */
#include "port/media/rtcp_reports.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace korvane::media {

namespace {

constexpr int kSenderReport = 200;
constexpr int kReceiverReport = 201;
constexpr int kTransportFeedback = 205;  // RTPFB
constexpr int kPayloadFeedback = 206;    // PSFB
constexpr int kTmmbr = 3;
constexpr int kTmmbn = 4;
constexpr int kApplicationFeedback = 15;  // PSFB's, where REMB lives
constexpr std::size_t kBlock = 24;
constexpr std::size_t kSenderInfo = 20;

std::uint32_t Be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Calls `each` with every packet of a compound one (its first byte, its whole length) until
// it says stop; false when the compound is malformed before that.
bool EachPacket(const std::uint8_t* data, std::size_t size,
                const std::function<bool(const std::uint8_t*, std::size_t)>& each) {
    std::size_t at = 0;
    while (at + 4 <= size) {
        const std::uint8_t* p = data + at;
        if ((p[0] >> 6) != 2) return false;
        // The length field counts 32-bit words less one: 7 means 32 bytes, a receiver report with
        // one block. The result is at least 4, so the walk moves on even over a field of 0.
        const std::size_t length = (std::size_t{p[2]} << 8 | p[3]) * 4 + 4;
        if (at + length > size) return false;
        if (!each(p, length)) return true;
        at += length;
    }
    return at == size;
}

// A mantissa and exponent as TMMBR and REMB write them, saturated rather than wrapped.
std::uint64_t Scaled(std::uint64_t mantissa, unsigned exponent) {
    // The shift back shows whether bits fell off the top. Mantissa 125000 with exponent 3 gives
    // 1000000; exponent 40 gives the largest value even for a mantissa of 0.
    if (exponent >= 40 || (mantissa << exponent) >> exponent != mantissa) return UINT64_MAX;
    return mantissa << exponent;
}

}  // namespace

std::optional<ReportBlock> ReportBlockAbout(const std::uint8_t* data, std::size_t size, std::uint32_t ssrc) {
    std::optional<ReportBlock> found;
    EachPacket(data, size, [&](const std::uint8_t* p, std::size_t length) {
        const int type = p[1];
        if (type != kSenderReport && type != kReceiverReport) return true;
        const std::size_t first = 8 + (type == kSenderReport ? kSenderInfo : 0);
        const std::size_t count = p[0] & 0x1f;
        // The count is only the packet's claim, so the length bounds the loop too: a sender
        // report's first block runs from byte 28 to 52.
        for (std::size_t i = 0; i < count && first + (i + 1) * kBlock <= length; ++i) {
            const std::uint8_t* b = p + first + i * kBlock;
            if (Be32(b) != ssrc) continue;
            // The mask drops the fraction lost, which shares this word. The count is signed, as
            // duplicates can outnumber losses: 0xfffffe becomes 0xfffffffe, -2 in 32 bits.
            const std::uint32_t lost = Be32(b + 4) & 0xffffff;
            found = ReportBlock{b[4], (lost & 0x800000) != 0 ? lost | 0xff000000 : lost, Be32(b + 8), Be32(b + 12),
                                Be32(b + 16), Be32(b + 20)};
            return false;
        }
        return true;
    });
    return found;
}

std::optional<std::uint64_t> FarEndLimitOn(const std::uint8_t* data, std::size_t size, std::uint32_t ssrc) {
    std::optional<std::uint64_t> least;
    auto take = [&](std::uint64_t limit) { least = std::min(least.value_or(limit), limit); };
    EachPacket(data, size, [&](const std::uint8_t* p, std::size_t length) {
        const int type = p[1];
        const int format = p[0] & 0x1f;
        if (type == kTransportFeedback && format == kTmmbr) {
            // SSRC, then 8 bytes: SSRC, exponent (6 bits), mantissa (17), overhead (9).
            for (std::size_t at = 12; at + 8 <= length; at += 8) {
                const std::uint8_t* f = p + at;
                if (Be32(f) != ssrc) continue;
                const std::uint32_t word = Be32(f + 4);
                take(Scaled((word >> 9) & 0x1ffff, word >> 26));
            }
        } else if (type == kPayloadFeedback && format == kApplicationFeedback && length >= 20 &&
                   std::memcmp(p + 12, "REMB", 4) == 0) {
            // "REMB", count (8 bits), exponent (6), mantissa (18), then the SSRCs it is for.
            const std::size_t count = p[16];
            // The word starts with the count, which the mask removes along with the exponent.
            // Bytes 0x0d 0xe8 0x48 after it hold exponent 3 and mantissa 125000, so 1000000
            // bits/s.
            const std::uint64_t limit = Scaled(std::uint64_t{Be32(p + 16)} & 0x3ffff, p[17] >> 2);
            for (std::size_t i = 0; i < count && 20 + (i + 1) * 4 <= length; ++i)
                if (Be32(p + 20 + i * 4) == ssrc) take(limit);
        }
        return true;
    });
    return least;
}

std::optional<LimitRequest> TmmbrFor(const std::uint8_t* data, std::size_t size, std::uint32_t ssrc) {
    std::optional<LimitRequest> found;
    EachPacket(data, size, [&](const std::uint8_t* p, std::size_t length) {
        if (p[1] != kTransportFeedback || (p[0] & 0x1f) != kTmmbr) return true;
        for (std::size_t at = 12; at + 8 <= length; at += 8) {
            if (Be32(p + at) != ssrc) continue;
            found.emplace();
            found->from = Be32(p + 4);
            // Copied as raw bytes, so the answer repeats exponent, mantissa and overhead as they
            // came, with no rounding through a decoded limit.
            std::memcpy(found->fci, p + at, sizeof found->fci);
            return false;
        }
        return true;
    });
    return found;
}

std::vector<std::uint8_t> TmmbnFor(const LimitRequest& request, std::uint32_t ours) {
    // RFC 5104 4.2.2: the FCI names the requester's SSRC with the bound it set; the media
    // source field is 0.
    std::vector<std::uint8_t> out{0x80 | kTmmbn, kTransportFeedback, 0, 4};
    Put32(out, ours);
    Put32(out, 0);
    Put32(out, request.from);
    // The request's first four FCI bytes name our stream; request.from has taken their place
    // above. With these four the packet is 20 bytes, five words, which the length field of 4
    // stands for.
    out.insert(out.end(), request.fci + 4, request.fci + 8);
    return out;
}

std::optional<std::uint32_t> SenderReportTimeOf(const std::uint8_t* data, std::size_t size, std::uint32_t ssrc) {
    std::optional<std::uint32_t> found;
    EachPacket(data, size, [&](const std::uint8_t* p, std::size_t length) {
        if (p[1] != kSenderReport || length < 8 + kSenderInfo || Be32(p + 4) != ssrc) return true;
        found = Be32(p + 10);  // the middle of the 64-bit NTP time at p + 8
        return false;
    });
    return found;
}

std::optional<int> RoundTripMs(const ReportBlock& block, std::int64_t srSentMs, std::int64_t arrivedMs) {
    if (block.lastSenderReport == 0) return std::nullopt;
    // Widened before the multiplication, as 32 bits would overflow past about 65 s of delay. A
    // delay of 32768 is 500 ms; sent at 1000 and arrived at 1580 leaves 80.
    const std::int64_t held = (std::int64_t{block.delaySinceLast} * 1000) >> 16;
    const std::int64_t rtt = arrivedMs - srSentMs - held;
    // DLSR's rounding may put a loopback's round trip a little below nothing.
    if (rtt < -5 || rtt > 60'000) return std::nullopt;
    return static_cast<int>(std::max<std::int64_t>(rtt, 0));
}

}  // namespace korvane::media
