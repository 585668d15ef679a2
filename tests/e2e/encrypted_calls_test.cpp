// Two Korvanes call each other with encryption as their settings say; their media
// ports are captured on loopback and judged for anything in the clear.
#include <gtest/gtest.h>

#include <set>

#include "peers.h"
#include "tests/support/loopback_capture.h"

namespace korvane::e2e {
namespace {

struct Case {
    const char* name;
    const char* alice;  // media_encryption
    const char* bob;
    bool encrypted;
    const char* line;  // the call's line about its media, at both ends
};

class EncryptedCall : public ::testing::TestWithParam<Case> {};

TEST_P(EncryptedCall, NoPacketCrossesInTheClearWhenBothEncrypt) {
    const Case& c = GetParam();
    MediaPorts alicePorts, bobPorts;
    std::set<int> ports;
    alicePorts.AddTo(&ports);
    bobPorts.AddTo(&ports);
    test_support::LoopbackCapture capture(ports);
    if (!capture.Ok()) GTEST_SKIP() << capture.Why();

    Korvane alice("alice", "127.0.0.1", alicePorts.Setting(c.alice));
    Korvane bob("bob", "127.0.0.1", bobPorts.Setting(c.bob));
    ASSERT_TRUE(alice.Up() && bob.Up());
    ASSERT_EQ("typed " + bob.Destination(), alice.Do("type " + bob.Destination()));
    ASSERT_EQ("clicked CALL", alice.Do("click CALL"));
    ASSERT_TRUE(bob.WaitPanel("ANSWER"));
    ASSERT_EQ("clicked ANSWER", bob.Do("click ANSWER"));
    // Past the media timeout: media that opened flowed both ways.
    EXPECT_TRUE(alice.HoldsPanel("END", kHoldLongerThanTimeout));
    EXPECT_EQ("panel END", bob.Panel());
    // Pictures both ways: video opened too.
    const std::string inCall = "windows 2\t20,100 176x144 painted\t216,100 176x144 painted";
    for (Korvane* end : {&alice, &bob}) {
        EXPECT_EQ(inCall, end->WaitWindows(inCall));
        EXPECT_TRUE(end->process().Seen(Stream::Err, Containing(c.line), 1s)) << c.line;
    }
    ASSERT_EQ("clicked END", alice.Do("click END"));
    EXPECT_TRUE(bob.WaitPanel("CALL"));

    const test_support::MediaVerdict verdict = test_support::JudgeMedia(capture.Seen());
    EXPECT_GE(verdict.rtpPackets, 400) << verdict.report;
    EXPECT_GE(verdict.rtcpPackets, 4) << verdict.report;
    if (c.encrypted) {
        EXPECT_FALSE(verdict.Clear()) << verdict.report;
    } else {
        // Both ends' audio and video, RTP and RTCP: the judge sees what is in the clear.
        EXPECT_GE(verdict.clearPorts.size(), 6u) << verdict.report;
    }
}

INSTANTIATE_TEST_SUITE_P(
    TwoKorvanes, EncryptedCall,
    ::testing::Values(
        Case{"ByDefault", "best-effort", "best-effort", true,
             "call media encryption: sdes (audio AES_CM_128_HMAC_SHA1_80, video AES_CM_128_HMAC_SHA1_80)"},
        Case{"RequiredCallsBestEffort", "required", "best-effort", true,
             "call media encryption: sdes (audio AES_CM_128_HMAC_SHA1_80, video AES_CM_128_HMAC_SHA1_80)"},
        Case{"PlainCallerToBestEffort", "none", "best-effort", false, "call media encryption: none (audio "}),
    [](const auto& info) { return std::string(info.param.name); });

// A Korvane that must encrypt refuses a caller that offers no keys, and says why.
TEST(TwoKorvanes, RequiredEncryptionRefusesACallInTheClearAndSaysWhy) {
    Korvane alice("alice", "127.0.0.1", {{"KORVANE_TELEPHONY_MEDIA_ENCRYPTION", "none"}});
    Korvane bob("bob", "127.0.0.1", {{"KORVANE_TELEPHONY_MEDIA_ENCRYPTION", "required"}});
    ASSERT_TRUE(alice.Up() && bob.Up());
    ASSERT_EQ("typed " + bob.Destination(), alice.Do("type " + bob.Destination()));
    ASSERT_EQ("clicked CALL", alice.Do("click CALL"));
    EXPECT_TRUE(alice.WaitPanel("CALL"));
    EXPECT_TRUE(bob.process().Seen(
        Stream::Err, Containing("call refused: media_encryption is required and the far end's media cannot be encrypted"),
        2s));
    EXPECT_EQ("panel CALL", bob.Panel()) << "never rang";
}

}  // namespace
}  // namespace korvane::e2e
