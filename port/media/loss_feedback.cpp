/*
 * Walks a compound RTCP packet for the loss reported about one SSRC, and turns such reports into
 * the loss percentage an encoder should plan for. Neither function keeps state: the caller passes
 * the previous percentage back in.
 */
#include "port/media/loss_feedback.h"

#include <algorithm>

namespace korvane::media {

namespace {

constexpr int kSenderReport = 200;
constexpr int kReceiverReport = 201;
constexpr std::size_t kBlock = 24;        // RFC 3550 6.4.1: one report block
constexpr std::size_t kSenderInfo = 20;

std::uint32_t Be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

}  // namespace

std::optional<std::uint8_t> FractionLostOf(const std::uint8_t* data, std::size_t size, std::uint32_t ssrc) {
    std::size_t at = 0;
    while (at + 4 <= size) {
        const std::uint8_t* p = data + at;
        if ((p[0] >> 6) != 2) return std::nullopt;
        // The length field counts 32-bit words less one: a sender report with one block has 12
        // there, so 12 * 4 + 4 = 52 bytes, which is 8 + 20 + 24.
        const std::size_t length = (std::size_t{p[2]} << 8 | p[3]) * 4 + 4;
        if (at + length > size) return std::nullopt;
        const int type = p[1];
        if (type == kSenderReport || type == kReceiverReport) {
            const std::size_t first = 8 + (type == kSenderReport ? kSenderInfo : 0);
            const std::size_t count = p[0] & 0x1f;
            // The count is the sender's claim, so the length bounds it too.
            for (std::size_t i = 0; i < count && first + (i + 1) * kBlock <= length; ++i) {
                const std::uint8_t* block = p + first + i * kBlock;
                if (Be32(block) == ssrc) return block[4];
            }
        }
        at += length;
    }
    return std::nullopt;
}

int NextExpectedLoss(int previousPercent, std::uint8_t fractionLost) {
    const int reported = (fractionLost * 100 + 255) / 256;  // rounded up: any loss counts
    if (reported == 0 && previousPercent <= kLeastLossWithFec) return 0;
    // From 20 with a fraction of 26: reported is 2855 / 256 = 11, so next is 11 + 9 / 2 = 15.
    const int next = reported >= previousPercent ? reported : reported + (previousPercent - reported) / 2;
    return std::max(next, kLeastLossWithFec);
}

}  // namespace korvane::media
