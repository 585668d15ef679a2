// baresip, a SIP phone no one here wrote, calls Korvane and is called by it,
// with audio and video both ways: baresip sends a tone and a test picture and
// hangs up on silence, and so does Korvane.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peers.h"
#include "tests/support/loopback_capture.h"

namespace korvane::e2e {
namespace {

// baresip's picture under "Remote", Korvane's own beside it.
const std::string kBothPictures = "windows 2\t20,100 176x144 painted\t216,100 176x144 painted";

// The one video and audio codec baresip has, and what it says once it sends with them.
struct Codecs {
    const char* name;
    const char* videoModule;
    const char* audioModule;
    std::vector<std::string> said;
    Env korvane = {};  // Korvane's settings
};

class BaresipCallsKorvane : public ::testing::TestWithParam<Codecs> {};
class KorvaneCallsBaresip : public ::testing::TestWithParam<Codecs> {};

TEST_P(BaresipCallsKorvane, AnsweredCallCarriesAudioAndVideoUntilBaresipHangsUp) {
    Korvane erin("erin", "127.0.0.1", GetParam().korvane);
    ASSERT_TRUE(erin.Up());
    Baresip bob(FreePorts(), GetParam().videoModule, GetParam().audioModule);
    ASSERT_TRUE(bob.Ready());
    ASSERT_TRUE(bob.Command("/dial " + erin.Uri()));
    ASSERT_TRUE(erin.WaitPanel("ANSWER", 10s));
    ASSERT_EQ("clicked ANSWER", erin.Do("click ANSWER"));
    EXPECT_TRUE(bob.Saw("Call established"));
    for (const std::string& text : GetParam().said) EXPECT_TRUE(bob.Saw(text)) << text;
    EXPECT_TRUE(erin.HoldsPanel("END", kHoldLongerThanTimeout));
    EXPECT_TRUE(bob.Saw("incoming rtp for 'audio' established"));
    EXPECT_EQ(kBothPictures, erin.WaitWindows(kBothPictures));
    EXPECT_TRUE(bob.Saw("video: receiving with resolution"));
    ASSERT_TRUE(bob.Command("/hangup"));
    EXPECT_TRUE(erin.WaitPanel("CALL"));
    EXPECT_TRUE(bob.Saw("Call with " + erin.Uri() + " terminated"));
    ASSERT_TRUE(bob.Command("/quit"));
    EXPECT_EQ(0, bob.process().Wait(5s));
}

TEST_P(KorvaneCallsBaresip, AutoAnsweredCallCarriesAudioAndVideoUntilKorvaneEndsIt) {
    Korvane frank("frank", "127.0.0.1", GetParam().korvane);
    ASSERT_TRUE(frank.Up());
    Baresip bob(FreePorts(), GetParam().videoModule, GetParam().audioModule);
    ASSERT_TRUE(bob.Ready());
    std::string destination = bob.Uri().substr(4);
    ASSERT_EQ("typed " + destination, frank.Do("type " + destination));
    ASSERT_EQ("clicked CALL", frank.Do("click CALL"));
    EXPECT_TRUE(bob.Saw("Call established"));
    for (const std::string& text : GetParam().said) EXPECT_TRUE(bob.Saw(text)) << text;
    EXPECT_TRUE(frank.HoldsPanel("END", kHoldLongerThanTimeout));
    EXPECT_TRUE(bob.Saw("incoming rtp for 'audio' established"));
    EXPECT_EQ(kBothPictures, frank.WaitWindows(kBothPictures));
    EXPECT_TRUE(bob.Saw("video: receiving with resolution"));
    ASSERT_EQ("clicked END", frank.Do("click END"));
    EXPECT_TRUE(bob.Saw("session closed"));
    EXPECT_EQ("windows 0", frank.WaitWindows("windows 0"));
    ASSERT_TRUE(bob.Command("/quit"));
    EXPECT_EQ(0, bob.process().Wait(5s));
}

const Codecs kCodecs[] = {
    {"Vp8Opus", "vp8", "opus", {"Set audio encoder: opus 48000Hz 2ch", "Set video encoder: VP8"}},
    // What hardware phones speak: H.264 (baresip's avcodec module) and wideband G.722.
    // Korvane with those alone too.
    {"H264G722", "avcodec", "g722",
     {"Set audio encoder: G722 16000Hz 1ch", "Set video encoder: H264 packetization-mode=1"},
     {{"KORVANE_TELEPHONY_VIDEO_CODECS", "h264"}, {"KORVANE_TELEPHONY_AUDIO_CODECS", "g722"}}},
};
auto CodecName = [](const ::testing::TestParamInfo<Codecs>& info) { return std::string(info.param.name); };
INSTANTIATE_TEST_SUITE_P(Codecs, BaresipCallsKorvane, ::testing::ValuesIn(kCodecs), CodecName);
INSTANTIATE_TEST_SUITE_P(Codecs, KorvaneCallsBaresip, ::testing::ValuesIn(kCodecs), CodecName);

// baresip in each of its SDES modes, and plain, with a best-effort Korvane: calling and
// called, pictures both ways, and what Korvane sends captured at baresip's media ports.
struct SrtpMode {
    const char* mediaenc;  // baresip's; empty: none
    bool encrypted;
};

class BaresipSrtp : public ::testing::TestWithParam<std::tuple<SrtpMode, bool>> {};

TEST_P(BaresipSrtp, CallCarriesPicturesBothWaysEncryptedAsBaresipCan) {
    const auto& [mode, baresipCalls] = GetParam();
    Korvane erin("erin");
    ASSERT_TRUE(erin.Up());
    Baresip bob(FreePorts(), "vp8", "opus", mode.mediaenc);
    ASSERT_TRUE(bob.Ready());
    // What Korvane sends, at baresip's ports.
    test_support::LoopbackCapture capture(bob.MediaPorts());
    if (!capture.Ok()) GTEST_SKIP() << capture.Why();
    if (baresipCalls) {
        ASSERT_TRUE(bob.Command("/dial " + erin.Uri()));
        ASSERT_TRUE(erin.WaitPanel("ANSWER", 10s));
        ASSERT_EQ("clicked ANSWER", erin.Do("click ANSWER"));
    } else {
        const std::string destination = bob.Uri().substr(4);
        ASSERT_EQ("typed " + destination, erin.Do("type " + destination));
        ASSERT_EQ("clicked CALL", erin.Do("click CALL"));
    }
    EXPECT_TRUE(bob.Saw("Call established"));
    EXPECT_TRUE(erin.HoldsPanel("END", kHoldLongerThanTimeout));
    EXPECT_EQ(kBothPictures, erin.WaitWindows(kBothPictures));
    EXPECT_TRUE(bob.Saw("video: receiving with resolution"));
    const std::string line = mode.encrypted ? "call media encryption: sdes (audio AES_CM_128_HMAC_SHA1_80, video"
                                            : "call media encryption: none (audio ";
    EXPECT_TRUE(erin.process().Seen(Stream::Err, Containing(line), 1s)) << line;
    ASSERT_EQ("clicked END", erin.Do("click END"));
    EXPECT_TRUE(bob.Saw("session closed") || bob.Saw("terminated"));
    ASSERT_TRUE(bob.Command("/quit"));
    EXPECT_EQ(0, bob.process().Wait(5s));

    const test_support::MediaVerdict verdict = test_support::JudgeMedia(capture.Seen());
    EXPECT_GE(verdict.rtpPackets, 200) << verdict.report;
    EXPECT_EQ(!mode.encrypted, verdict.Clear()) << verdict.report;
}

INSTANTIATE_TEST_SUITE_P(Modes, BaresipSrtp,
                         ::testing::Combine(::testing::Values(SrtpMode{"", false}, SrtpMode{"srtp", true},
                                                              SrtpMode{"srtp-mand", true},
                                                              SrtpMode{"srtp-mandf", true}),
                                            ::testing::Bool()),
                         [](const auto& info) {
                             std::string mode = std::get<0>(info.param).mediaenc;
                             std::erase(mode, '-');
                             return (mode.empty() ? std::string("plain") : mode) +
                                    (std::get<1>(info.param) ? "_BaresipCalls" : "_KorvaneCalls");
                         });

}  // namespace
}  // namespace korvane::e2e
