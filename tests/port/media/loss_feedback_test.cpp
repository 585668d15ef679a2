/*
 * Builds RTCP packets byte by byte, whole and damaged, and checks which loss fraction
 * FractionLostOf finds in them for one SSRC. Finding no block must stay distinct from a reported
 * loss of 0, hence the optional. A second table checks NextExpectedLoss, which makes the next
 * expected percentage from the previous one and a fraction in 256ths.
 */
#include "port/media/loss_feedback.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvane::media {
namespace {

using Bytes = std::vector<std::uint8_t>;

void Put32(Bytes& b, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
}

struct Block {
    std::uint32_t ssrc;
    std::uint8_t fraction;
};

// One SR or RR with its blocks; `words` overrides the length field (in 32-bit words less one).
Bytes Report(bool sender, const std::vector<Block>& blocks, int words = -1) {
    // The block count shares its byte with version 2 and has the low five bits, so a report has
    // room for at most 31 blocks.
    Bytes b{static_cast<std::uint8_t>(0x80 | blocks.size()), static_cast<std::uint8_t>(sender ? 200 : 201), 0, 0};
    Put32(b, 0x11111111);  // the far end's own SSRC
    if (sender)
        for (int i = 0; i < 5; ++i) Put32(b, 0);  // NTP and RTP times, counts
    for (const Block& k : blocks) {
        Put32(b, k.ssrc);
        b.push_back(k.fraction);
        for (int i = 0; i < 19; ++i) b.push_back(0);
    }
    // A receiver report with one block is 4 + 4 + 24 = 32 bytes, so the field says 7. An override
    // changes the field and not the bytes: 9 in a sender report claims 40 bytes, which end 12
    // bytes into the block that starts at byte 28.
    const std::size_t length = words >= 0 ? static_cast<std::size_t>(words) : b.size() / 4 - 1;
    b[2] = static_cast<std::uint8_t>(length >> 8);
    b[3] = static_cast<std::uint8_t>(length);
    return b;
}

Bytes Sdes() { return {0x81, 202, 0, 1, 0x11, 0x11, 0x11, 0x11}; }

Bytes Join(std::vector<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

constexpr std::uint32_t kOurs = 0xabcdef01;

TEST(LossFeedback, FindsWhatTheFarEndReportsAboutOurStream) {
    Bytes badVersion = Report(false, {{kOurs, 9}});
    badVersion[0] = 0x40 | 1;
    struct Case {
        const char* what;
        Bytes packet;
        std::optional<std::uint8_t> fraction;
    } const cases[] = {
        {"receiver report", Report(false, {{kOurs, 26}}), 26},
        {"sender report, ours second", Report(true, {{0x22222222, 200}, {kOurs, 5}}), 5},
        {"after an SDES in a compound packet", Join({Sdes(), Report(false, {{kOurs, 77}})}), 77},
        {"no loss", Join({Report(true, {{kOurs, 0}}), Sdes()}), 0},
        {"only about another stream", Report(false, {{0x22222222, 40}}), std::nullopt},
        {"no blocks", Join({Report(true, {}), Sdes()}), std::nullopt},
        {"a count beyond the length", Report(false, {{kOurs, 3}}, 1), std::nullopt},
        {"a sender report's block cut short", Report(true, {{kOurs, 3}}, 9), std::nullopt},
        {"a length beyond the packet", Report(false, {{kOurs, 3}}, 40), std::nullopt},
        {"not version 2", badVersion, std::nullopt},
        {"a packet cut short", Bytes{0x81, 201, 0}, std::nullopt},
        {"empty", Bytes{}, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.fraction, FractionLostOf(c.packet.data(), c.packet.size(), kOurs)) << c.what;
}

// A rise is taken whole, a fall only in part: from 20, a report of 26/256 counts as 11 once
// rounded up, and (20 + 11) / 2 gives 15 with the half dropped.
TEST(LossFeedback, ExpectedLossRisesAtOnceAndFallsByHalves) {
    struct Step {
        int previous;
        std::uint8_t fraction;
        int next;
    } const steps[] = {
        {0, 0, 0},
        {0, 1, kLeastLossWithFec},  // any loss counts, as much as FEC needs
        {0, 26, 11},   {6, 26, 11},    // 26/256 is just over 10 %
        {20, 0, 10},   {10, 0, 6},     {6, 0, 0},  // a clean link: halfway down, then none
        {20, 26, 15},  {11, 3, 6},     {11, 255, 100},
    };
    for (const Step& s : steps)
        EXPECT_EQ(s.next, NextExpectedLoss(s.previous, s.fraction)) << s.previous << " " << int{s.fraction};
}

}  // namespace
}  // namespace korvane::media
