/*
 * Builds RTCP packets byte by byte and checks what the parsers take from them: the report block
 * about one stream, the lowest limit set on it, the answer to a TMMBR and the round trip. Each
 * builder writes its header with a zero length, appends big-endian words and fills in the length
 * last. Join puts packets end to end as one compound datagram. The parsers are asked about one
 * SSRC at a time, so most tests also ask about, or send, one that must not match.
 */
#include "port/media/rtcp_reports.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvane::media {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Four different bytes, so an SSRC read in the wrong byte order cannot match.
constexpr std::uint32_t kOurs = 0xabcdef01;
constexpr std::uint32_t kFarEnd = 0x11111111;

void Put32(Bytes& b, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
}

// RTCP counts a packet's length in 32-bit words less one, so this runs after the last append: the
// 32-byte receiver report gets 8 - 1 = 7. `from` is where the packet starts in the buffer.
void SetLength(Bytes& b, std::size_t from) {
    const std::size_t words = (b.size() - from) / 4 - 1;
    b[from + 2] = static_cast<std::uint8_t>(words >> 8);
    b[from + 3] = static_cast<std::uint8_t>(words);
}

// An RR with one block about `ssrc`.
Bytes ReceiverReportAbout(std::uint32_t ssrc, std::uint8_t fraction, std::uint32_t lost24, std::uint32_t lsr,
                          std::uint32_t dlsr) {
    Bytes b{0x81, 201, 0, 0};
    Put32(b, kFarEnd);
    Put32(b, ssrc);
    // The mask keeps a negative loss count out of the fraction's byte: 64 and 0xfffffe make
    // 0x40fffffe.
    Put32(b, std::uint32_t{fraction} << 24 | (lost24 & 0xffffff));
    Put32(b, 70000);  // extended highest sequence
    Put32(b, 450);    // jitter
    Put32(b, lsr);
    Put32(b, dlsr);
    SetLength(b, 0);
    return b;
}

Bytes SenderReportFrom(std::uint32_t ssrc, std::uint64_t ntp) {
    Bytes b{0x80, 200, 0, 0};
    Put32(b, ssrc);
    Put32(b, static_cast<std::uint32_t>(ntp >> 32));
    Put32(b, static_cast<std::uint32_t>(ntp));
    for (int i = 0; i < 3; ++i) Put32(b, 0);
    SetLength(b, 0);
    return b;
}

// The limited stream is named in the entry itself, while the header's media SSRC stays zero. The
// rate is mantissa times 2^exponent: 37500 << 3 is 300000 bit/s.
Bytes Tmmbr(std::uint32_t ssrc, unsigned exponent, std::uint32_t mantissa) {
    Bytes b{0x80 | 3, 205, 0, 0};
    Put32(b, kFarEnd);
    Put32(b, 0);
    Put32(b, ssrc);
    Put32(b, exponent << 26 | (mantissa & 0x1ffff) << 9 | 40);  // 40 bytes of overhead
    SetLength(b, 0);
    return b;
}

// One packet can limit several streams: the SSRC count sits in the top byte, above a 6-bit
// exponent and an 18-bit mantissa.
Bytes Remb(std::vector<std::uint32_t> ssrcs, unsigned exponent, std::uint32_t mantissa) {
    Bytes b{0x80 | 15, 206, 0, 0};
    Put32(b, kFarEnd);
    Put32(b, 0);
    b.insert(b.end(), {'R', 'E', 'M', 'B'});
    Put32(b, std::uint32_t(ssrcs.size()) << 24 | exponent << 18 | (mantissa & 0x3ffff));
    for (std::uint32_t s : ssrcs) Put32(b, s);
    SetLength(b, 0);
    return b;
}

Bytes Join(std::vector<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST(RtcpReports, ReadsTheBlockAboutOurStream) {
    const Bytes rr = ReceiverReportAbout(kOurs, 64, 0xfffffe, 0x12345678, 0x8000);
    auto block = ReportBlockAbout(rr.data(), rr.size(), kOurs);
    ASSERT_TRUE(block);
    EXPECT_EQ((ReportBlock{64, 0xfffffffe, 70000, 450, 0x12345678, 0x8000}), *block);  // -2: duplicates
    const Bytes other = ReceiverReportAbout(0x22222222, 64, 5, 0, 0);
    EXPECT_FALSE(ReportBlockAbout(other.data(), other.size(), kOurs));
    Bytes cut = rr;
    // The header still claims 32 bytes and only 28 are left, so the block must be refused, not
    // read in part.
    cut.resize(cut.size() - 4);
    EXPECT_FALSE(ReportBlockAbout(cut.data(), cut.size(), kOurs));
}

TEST(RtcpReports, ReadsTheLimitsAFarEndSetsOnOurStream) {
    struct Case {
        const char* what;
        Bytes packet;
        std::optional<std::uint64_t> limit;
    } const cases[] = {
        {"TMMBR", Join({ReceiverReportAbout(kOurs, 0, 0, 0, 0), Tmmbr(kOurs, 3, 37500)}), 300000},
        {"TMMBR for another stream", Tmmbr(0x22222222, 3, 37500), std::nullopt},
        {"REMB naming ours among others", Remb({0x22222222, kOurs}, 2, 150000), 600000},
        {"REMB for others", Remb({0x22222222}, 2, 150000), std::nullopt},
        {"REMB and TMMBR: the lower", Join({Remb({kOurs}, 0, 900000), Tmmbr(kOurs, 0, 100000)}), 100000},
        {"an exponent past any rate saturates", Tmmbr(kOurs, 63, 0x1ffff), UINT64_MAX},
        {"not feedback", ReceiverReportAbout(kOurs, 0, 0, 0, 0), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(c.limit, FarEndLimitOn(c.packet.data(), c.packet.size(), kOurs)) << c.what;
    Bytes remb = Remb({kOurs, 0x22222222}, 2, 150000);
    // Byte 16 is the SSRC count. The SSRC asked for is not in the list, so no match ends the
    // search before the packet does.
    remb[16] = 200;  // says more SSRCs than it holds
    EXPECT_FALSE(FarEndLimitOn(remb.data(), remb.size(), 0x33333333));
}

TEST(RtcpReports, ATmmbrIsAnsweredWithTheTmmbnThatEchoesIt) {
    const Bytes request = Tmmbr(kOurs, 3, 37500);
    auto found = TmmbrFor(request.data(), request.size(), kOurs);
    ASSERT_TRUE(found);
    EXPECT_EQ(kFarEnd, found->from);
    const Bytes answer = TmmbnFor(*found, kOurs);
    Bytes expected{0x84, 205, 0, 4};
    Put32(expected, kOurs);
    Put32(expected, 0);
    Put32(expected, kFarEnd);
    // The request's last word goes back unchanged, exponent, mantissa and overhead together, after
    // the SSRC of the one who asked.
    expected.insert(expected.end(), request.end() - 4, request.end());
    EXPECT_EQ(expected, answer);
    EXPECT_FALSE(TmmbrFor(request.data(), request.size(), 0x22222222));
}

TEST(RtcpReports, TheRoundTripComesFromOurSenderReportsTime) {
    // The time a far end echoes is the middle 32 bits of the 64-bit NTP time, here 0x12345678.
    const Bytes sr = Join({SenderReportFrom(kOurs, 0x0000'1234'5678'0000ull), ReceiverReportAbout(kFarEnd, 0, 0, 0, 0)});
    EXPECT_EQ(std::optional<std::uint32_t>(0x12345678), SenderReportTimeOf(sr.data(), sr.size(), kOurs));
    EXPECT_FALSE(SenderReportTimeOf(sr.data(), sr.size(), kFarEnd));

    ReportBlock block{.lastSenderReport = 0x12345678, .delaySinceLast = 0x8000};  // held 500 ms
    // DLSR counts 1/65536 s, so 0x8000 is 500 ms and 1620 - 1000 - 500 leaves 120. One millisecond
    // below zero is taken as 0, but 100 below is no round trip at all.
    EXPECT_EQ(std::optional<int>(120), RoundTripMs(block, 1000, 1620));
    EXPECT_EQ(std::optional<int>(0), RoundTripMs(block, 1000, 1499));  // DLSR's rounding
    EXPECT_FALSE(RoundTripMs(block, 1000, 1400));
    block.lastSenderReport = 0;  // no SR of ours reached the far end yet
    EXPECT_FALSE(RoundTripMs(block, 1000, 1620));
}

}  // namespace
}  // namespace korvane::media
