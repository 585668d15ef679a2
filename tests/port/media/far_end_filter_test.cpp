// Which datagrams pass for the far end's: each case is a sequence of datagrams at one
// call's sockets, with what the filter must make of each.
#include "port/media/far_end_filter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane::media {
namespace {

sockaddr_storage At(const char* host, int port) {
    sockaddr_storage ss{};
    if (std::string(host).find(':') != std::string::npos) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(ss);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, host, &v6.sin6_addr);
    } else {
        auto& v4 = reinterpret_cast<sockaddr_in&>(ss);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, host, &v4.sin_addr);
    }
    return ss;
}

std::vector<std::uint8_t> Rtp(int pt, std::uint32_t ssrc, std::uint16_t seq, std::size_t payload = 20) {
    std::vector<std::uint8_t> p(12 + payload, 0);
    p[0] = 0x80;
    p[1] = static_cast<std::uint8_t>(pt);
    p[2] = static_cast<std::uint8_t>(seq >> 8);
    p[3] = static_cast<std::uint8_t>(seq);
    for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<std::uint8_t>(ssrc >> (24 - 8 * i));
    return p;
}

std::vector<std::uint8_t> Rtcp(std::uint32_t ssrc) {  // an empty receiver report
    std::vector<std::uint8_t> p = {0x80, 201, 0, 1, 0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<std::uint8_t>(ssrc >> (24 - 8 * i));
    return p;
}

struct Datagram {
    bool rtcp;
    sockaddr_storage from;
    std::vector<std::uint8_t> bytes;
    bool accepted;
};

struct Case {
    const char* name;
    std::vector<Datagram> datagrams;
};

// The SDP names 10.0.0.2:4000 (RTCP 4001) and PCMU (0) with retransmissions (97).
const sockaddr_storage kRtp = At("10.0.0.2", 4000);
const sockaddr_storage kRtcp = At("10.0.0.2", 4001);
const sockaddr_storage kNat = At("192.0.2.7", 31000);  // the far end, seen through a NAT
const sockaddr_storage kNatRtcp = At("192.0.2.7", 31001);
const sockaddr_storage kJunk = At("198.51.100.9", 5000);

TEST(FarEndFilter, OnlyTheFarEndsAddressAndSsrcsPass) {
    const std::vector<Case> cases = {
        {"the named address: a stream is taken at its second packet in sequence",
         {{false, kRtp, Rtp(0, 1, 10), false},
          {false, kRtp, Rtp(0, 1, 11), true},
          {false, kRtp, Rtp(0, 1, 13), true},  // a loss is no new stream
          {false, kJunk, Rtp(0, 1, 14), false},
          {true, kRtcp, Rtcp(1), true},
          {true, kJunk, Rtcp(1), false},
          {true, kRtcp, Rtcp(9), false},  // a reporting SSRC of its own, taken when it comes again
          {true, kRtcp, Rtcp(9), true},
          {true, kRtcp, Rtcp(10), false}}},
        {"a new SSRC takes over once it has come in sequence",
         {{false, kRtp, Rtp(0, 1, 10), false},
          {false, kRtp, Rtp(0, 1, 11), true},
          {false, kRtp, Rtp(0, 2, 500), false},
          {false, kRtp, Rtp(0, 2, 501), true},
          {false, kRtp, Rtp(0, 1, 12), false}}},
        {"retransmissions on a payload type of their own, with an SSRC of their own",
         {{false, kRtp, Rtp(0, 1, 1), false},
          {false, kRtp, Rtp(0, 1, 2), true},
          {false, kRtp, Rtp(97, 5, 7), false},
          {false, kRtp, Rtp(97, 5, 8), true},
          {false, kRtp, Rtp(0, 1, 3), true},
          {true, kRtcp, Rtcp(5), true}}},
        {"payload types not negotiated, and what is not RTP",
         {{false, kRtp, Rtp(8, 1, 1), false},
          {false, kRtp, Rtp(8, 1, 2), false},
          {false, kRtp, {0x80, 0x00, 0x00}, false},
          {false, kRtp, {0x40, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, false},  // version 1
          {false, kRtp, {0x8f, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, false},  // CSRCs past the end
          {true, kRtcp, {0x80, 201, 0, 9, 0, 0, 0, 1}, false},              // length past the end
          {true, kRtcp, {0x80, 201, 0, 9, 0, 0, 0, 1}, false}}},
        {"where the named address never sends, the first source with a stream of a negotiated type",
         {{false, kJunk, Rtp(8, 3, 1), false},
          {false, kJunk, Rtp(8, 3, 2), false},
          {false, kNat, Rtp(0, 1, 1), false},
          {false, kJunk, Rtp(0, 4, 1), false},  // between the far end's packets
          {false, kNat, Rtp(0, 1, 2), true},
          {false, kJunk, Rtp(0, 4, 2), false},  // latched: nothing else
          {true, kJunk, Rtcp(1), false},
          {true, kNatRtcp, Rtcp(1), true},
          {false, kNat, Rtp(0, 1, 3), true}}},
        {"junk with a new SSRC in every packet is never taken",
         {{false, kJunk, Rtp(0, 100, 1), false},
          {false, kJunk, Rtp(0, 101, 2), false},
          {false, kJunk, Rtp(0, 102, 3), false},
          {true, kRtcp, Rtcp(200), false},
          {true, kRtcp, Rtcp(201), false},
          {false, kNat, Rtp(0, 1, 1), false},
          {false, kNat, Rtp(0, 1, 2), true}}},
        {"junk that latched first gives way once the named address speaks",
         {{false, kJunk, Rtp(0, 77, 1), false},
          {false, kJunk, Rtp(0, 77, 2), true},
          {false, kRtp, Rtp(0, 1, 1), false},
          {false, kRtp, Rtp(0, 1, 2), true},
          {false, kJunk, Rtp(0, 77, 3), false},
          {false, kRtp, Rtp(0, 1, 3), true}}},
        {"RTCP takes a source of its own only on the far end's host",
         {{true, kJunk, Rtcp(1), false},
          {true, kJunk, Rtcp(1), false},
          {true, At("10.0.0.2", 6001), Rtcp(1), false},
          {true, At("10.0.0.2", 6001), Rtcp(1), true}}},
        {"an IPv4-mapped sender is its IPv4 address",
         {{false, At("::ffff:10.0.0.2", 4000), Rtp(0, 1, 1), false},
          {false, kRtp, Rtp(0, 1, 2), true},
          {false, kJunk, Rtp(0, 1, 3), false}}},
    };
    for (const Case& c : cases) {
        FarEndFilter filter({kRtp, kRtcp, {0, 97}});
        for (size_t i = 0; i < c.datagrams.size(); ++i) {
            const Datagram& d = c.datagrams[i];
            bool got = d.rtcp ? filter.Rtcp(d.from, d.bytes.data(), d.bytes.size())
                              : filter.Rtp(d.from, d.bytes.data(), d.bytes.size());
            EXPECT_EQ(d.accepted, got) << c.name << ", datagram " << i;
        }
    }
}

}  // namespace
}  // namespace korvane::media
