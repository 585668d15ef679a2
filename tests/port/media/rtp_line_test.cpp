// The RTP line value: equal only when every field is, and addresses equal by what they
// name, not by the bytes around it.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "port/media/rtp_line.h"

namespace korvane::media {
namespace {

// Starts from all zero bytes, so two calls with the same arguments give identical storage. `host`
// must be a numeric address: inet_pton's result is not checked, and a name would leave the address
// at zero.
sockaddr_storage V4(const char* host, std::uint16_t port) {
    sockaddr_storage ss{};
    auto& in = reinterpret_cast<sockaddr_in&>(ss);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    inet_pton(AF_INET, host, &in.sin_addr);
    return ss;
}

// The scope tells apart equal link-local addresses on different interfaces; 0 means none is given.
sockaddr_storage V6(const char* host, std::uint16_t port, std::uint32_t scope = 0) {
    sockaddr_storage ss{};
    auto& in = reinterpret_cast<sockaddr_in6&>(ss);
    in.sin6_family = AF_INET6;
    in.sin6_port = htons(port);
    in.sin6_scope_id = scope;
    inet_pton(AF_INET6, host, &in.sin6_addr);
    return ss;
}

TEST(SocketAddress, EqualByFamilyAddressPortAndScope) {
    sockaddr_storage padded = V4("192.0.2.7", 40000);
    // Fills what follows the IPv4 address in the storage with junk, so comparing the whole storage
    // byte by byte would call these two different.
    std::memset(reinterpret_cast<char*>(&padded) + sizeof(sockaddr_in), 0x5a, sizeof padded - sizeof(sockaddr_in));
    sockaddr_storage flowing = V6("2001:db8::1", 40000);
    // The flow label is part of sockaddr_in6 but does not say which endpoint is meant, so equality
    // has to skip it.
    reinterpret_cast<sockaddr_in6&>(flowing).sin6_flowinfo = 7;
    struct Case {
        const char* name;
        sockaddr_storage a, b;
        bool equal;
    };
    // Each unequal pair differs in one respect, so a comparison that forgets that part fails on
    // the case that names it. The family case uses the zero address and port 0 on both sides,
    // which leaves only the family to tell them apart. Two empty storages count as equal.
    const Case cases[] = {
        {"the same", V4("192.0.2.7", 40000), V4("192.0.2.7", 40000), true},
        {"bytes past the address", V4("192.0.2.7", 40000), padded, true},
        {"another port", V4("192.0.2.7", 40000), V4("192.0.2.7", 40002), false},
        {"another host", V4("192.0.2.7", 40000), V4("192.0.2.8", 40000), false},
        {"IPv6, the same", V6("2001:db8::1", 40000), V6("2001:db8::1", 40000), true},
        {"IPv6, its flow label", V6("2001:db8::1", 40000), flowing, true},
        {"IPv6, another scope", V6("fe80::1", 40000, 2), V6("fe80::1", 40000, 3), false},
        {"IPv6, another host", V6("2001:db8::1", 40000), V6("2001:db8::2", 40000), false},
        {"another family", V4("0.0.0.0", 0), V6("::", 0), false},
        {"no address at all", sockaddr_storage{}, sockaddr_storage{}, true},
    };
    for (const Case& c : cases) {
        // Compared both ways round, since the outcome must not depend on which side holds the junk
        // bytes or the flow label.
        EXPECT_EQ(c.equal, SocketAddress(c.a) == SocketAddress(c.b)) << c.name;
        EXPECT_EQ(c.equal, SocketAddress(c.b) == SocketAddress(c.a)) << c.name;
    }
}

TEST(RtpLine, EqualOnlyWhenEveryFieldIs) {
    // The base needs values that every change below really alters: with `fir` already true, for
    // example, the FIR case would compare two equal lines and fail.
    RtpLine base = LineFor(PreferredCodec(MediaKind::Video));
    base.rtp = V4("192.0.2.7", 40002);
    base.rtcp = V4("192.0.2.7", 40003);
    base.codec.fmtp = "x=1";
    base.codec.sendRtxPayloadType = 97;
    base.codec.receiveRtxPayloadType = 97;
    base.feedback = {.nack = true, .pli = true, .fir = false};
    // One entry for each way a line can differ, each touching one field. The RTP case changes only
    // the port and the RTCP case only the host. A field added to RtpLine needs an entry here, or
    // nothing in this test notices when equality leaves it out.
    const std::pair<const char*, std::function<void(RtpLine&)>> changes[] = {
        {"RTP address", [](RtpLine& l) { l.rtp = V4("192.0.2.7", 41002); }},
        {"RTCP address", [](RtpLine& l) { l.rtcp = V4("192.0.2.8", 40003); }},
        {"codec", [](RtpLine& l) { l.codec.name = "other"; }},
        {"payload type sent", [](RtpLine& l) { l.codec.sendPayloadType = 100; }},
        {"payload type received", [](RtpLine& l) { l.codec.receivePayloadType = 100; }},
        {"clock rate", [](RtpLine& l) { l.codec.clockRate = 8000; }},
        {"channels", [](RtpLine& l) { l.codec.channels = 2; }},
        {"far end's parameters", [](RtpLine& l) { l.codec.fmtp = "x=2"; }},
        {"rtx type sent", [](RtpLine& l) { l.codec.sendRtxPayloadType = -1; }},
        {"rtx type received", [](RtpLine& l) { l.codec.receiveRtxPayloadType = 99; }},
        {"what the parameters mean", [](RtpLine& l) { l.codec.parameters.inbandFec = true; }},
        {"the far end's level", [](RtpLine& l) { l.codec.parameters.level = 13; }},
        {"the far end's parameter sets", [](RtpLine& l) { l.codec.parameters.parameterSets = "Z0Lg,aM4G"; }},
        {"packet duration", [](RtpLine& l) { l.packetMs = 30; }},
        {"NACK", [](RtpLine& l) { l.feedback.nack = false; }},
        {"PLI", [](RtpLine& l) { l.feedback.pli = false; }},
        {"FIR", [](RtpLine& l) { l.feedback.fir = true; }},
        {"a key", [](RtpLine& l) { l.keys.push_back({"AES_CM_128_HMAC_SHA1_80", {1, 2, 3}}); }},
        {"a candidate", [](RtpLine& l) { l.candidates.push_back(V4("198.51.100.1", 5000)); }},
    };
    // Without this, an equality that was false for everything would pass all the cases below.
    EXPECT_EQ(base, RtpLine(base));
    for (const auto& [name, change] : changes) {
        // A fresh copy each time, so that a difference comes from this change alone and not from
        // one before it.
        RtpLine changed = base;
        change(changed);
        EXPECT_FALSE(changed == base) << name;
    }
    // The key case above differs already in the number of keys. Here both lines hold one key of
    // the same suite and only its last byte differs, 3 against 4, so the key bytes themselves must
    // be compared.
    RtpLine keyed = base, rekeyed = base;
    keyed.keys.push_back({"AES_CM_128_HMAC_SHA1_80", {1, 2, 3}});
    rekeyed.keys.push_back({"AES_CM_128_HMAC_SHA1_80", {1, 2, 4}});
    EXPECT_FALSE(keyed == rekeyed);
}

TEST(RtpLine, FarEndSendsItsCodecAndItsRetransmissions) {
    RtpLine line = LineFor(PreferredCodec(MediaKind::Video));
    line.codec.receivePayloadType = 100;
    // No retransmission type is set for receiving yet, so the list holds the codec's type alone,
    // with no placeholder for the missing one.
    EXPECT_EQ(std::vector<int>{100}, line.FarEndTypes());
    line.codec.receiveRtxPayloadType = 101;
    line.codec.sendRtxPayloadType = 102;  // what we resend with is ours to send, not the far end's
    // The order counts as well: the codec's type comes first, then its retransmissions, and 102
    // stays out.
    EXPECT_EQ((std::vector<int>{100, 101}), line.FarEndTypes());
}

}  // namespace
}  // namespace korvane::media
