// What kind of datagram arrives at a media socket, by RFC 7983's first-byte ranges and, for
// STUN, its magic cookie and length: the edges of each range, and what only looks like one.
#include "port/media/datagram_demux.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace korvane::media {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(DatagramKind, FirstByteRangesAndStunsCookie) {
    const Bytes stun = {0x00, 0x01, 0x00, 0x04, 0x21, 0x12, 0xa4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
                        0x80, 0x22, 0x00, 0x00};  // a binding request with one empty attribute
    auto with = [](Bytes b, std::size_t at, std::uint8_t value) {
        b[at] = value;
        return b;
    };
    Bytes shortStun = stun;
    shortStun.pop_back();
    const struct {
        const char* what;
        Bytes datagram;
        DatagramKind kind;
    } cases[] = {
        {"a STUN binding request", stun, DatagramKind::Stun},
        {"STUN's last, 3", with(stun, 0, 3), DatagramKind::Stun},
        {"no magic cookie", with(stun, 5, 0x13), DatagramKind::Other},
        {"a length past the datagram", shortStun, DatagramKind::Other},
        {"first byte 4, after STUN", with(stun, 0, 4), DatagramKind::Other},
        {"a bare STUN header short of its 20 bytes", Bytes(stun.begin(), stun.begin() + 8), DatagramKind::Other},
        {"ZRTP's 16-19", with(stun, 0, 19), DatagramKind::Other},
        {"a DTLS handshake record", {22, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}, DatagramKind::Dtls},
        {"DTLS's first, 20", {20}, DatagramKind::Dtls},
        {"DTLS's last, 63", {63, 1}, DatagramKind::Dtls},
        {"a TURN channel's 64", {64, 0, 0, 0}, DatagramKind::Other},
        {"RTP", {0x80, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 0, 7}, DatagramKind::RtpOrRtcp},
        {"RTCP's last byte, 191", {0xbf, 201, 0, 1, 0, 0, 0, 7}, DatagramKind::RtpOrRtcp},
        {"192 and up", {0xc0, 0, 0, 0}, DatagramKind::Other},
        {"nothing", {}, DatagramKind::Other},
    };
    for (const auto& c : cases) EXPECT_EQ(c.kind, KindOf(c.datagram)) << c.what;
}

}  // namespace
}  // namespace korvane::media
