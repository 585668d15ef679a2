// Two Korvanes in their own processes call each other on loopback, driven
// through their dialogs.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "peers.h"

namespace korvane::e2e {
namespace {

// Alice has called Bob and he has answered: both panels show END.
struct ConnectedPair {
    explicit ConnectedPair(const std::string& address = "127.0.0.1", const Env& settings = {})
        : alice("alice", address, settings), bob("bob", address, settings) {}
    Korvane alice;
    Korvane bob;

    // Alice types `destination`, Bob's own by default.
    void Connect(std::string destination = "") {
        ASSERT_TRUE(alice.Up() && bob.Up());
        if (destination.empty()) destination = bob.Destination();
        ASSERT_EQ("typed " + destination, alice.Do("type " + destination));
        ASSERT_EQ("clicked CALL", alice.Do("click CALL"));
        EXPECT_EQ("panel END", alice.Panel());
        ASSERT_TRUE(bob.WaitPanel("ANSWER"));
        ASSERT_EQ("clicked ANSWER", bob.Do("click ANSWER"));
        EXPECT_EQ("panel END", bob.Panel());
        // The call outlives the media timeout only if RTP flows both ways.
        EXPECT_TRUE(alice.HoldsPanel("END", kHoldLongerThanTimeout));
        EXPECT_EQ("panel END", bob.Panel());
    }
};

class HangUp : public ::testing::TestWithParam<bool> {};

TEST_P(HangUp, AnsweredCallCarriesAudioBothWaysUntilEitherSideEndsIt) {
    ConnectedPair pair;
    ASSERT_NO_FATAL_FAILURE(pair.Connect());
    bool byCaller = GetParam();
    Korvane& ender = byCaller ? pair.alice : pair.bob;
    Korvane& other = byCaller ? pair.bob : pair.alice;
    ASSERT_EQ("clicked END", ender.Do("click END"));
    EXPECT_EQ("panel CALL", ender.Panel());
    EXPECT_TRUE(other.WaitPanel("CALL"));
    // Both can take the next call; nothing went wrong on the way.
    EXPECT_EQ("boxes 0", pair.alice.Do("boxes"));
    EXPECT_EQ("boxes 0", pair.bob.Do("boxes"));
    EXPECT_EQ("quitting", pair.alice.Do("quit"));
    EXPECT_EQ("quitting", pair.bob.Do("quit"));
    EXPECT_EQ(0, pair.alice.process().Wait(5s));
    EXPECT_EQ(0, pair.bob.process().Wait(5s));
}

INSTANTIATE_TEST_SUITE_P(TwoKorvanes, HangUp, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "ByCaller" : "ByCallee"; });

TEST(TwoKorvanes, EachDialogShowsTheFarEndAndItselfUntilTheCallEnds) {
    ConnectedPair pair;
    ASSERT_NO_FATAL_FAILURE(pair.Connect());
    // The remote picture under "Remote", the preview beside it, both with pictures.
    const std::string inCall = "windows 2\t20,100 176x144 painted\t216,100 176x144 painted";
    EXPECT_EQ(inCall, pair.alice.WaitWindows(inCall));
    EXPECT_EQ(inCall, pair.bob.WaitWindows(inCall));
    ASSERT_EQ("clicked END", pair.bob.Do("click END"));
    EXPECT_TRUE(pair.alice.WaitPanel("CALL"));
    // Back to the idle look: no video window left in either dialog.
    EXPECT_EQ("windows 0", pair.alice.WaitWindows("windows 0"));
    EXPECT_EQ("windows 0", pair.bob.WaitWindows("windows 0"));
}

// Each with one video codec and one audio codec only: pictures both ways over it.
TEST(TwoKorvanes, WithOneCodecOfEachKindBothDialogsShowPictures) {
    struct Case {
        const char* video;
        const char* audio;
        std::vector<std::string> answered;  // in the answer bob sent
    };
    const Case cases[] = {{"h264", "g722", {"a=rtpmap:97 H264/90000", " RTP/AVP 9 |"}},
                          {"H264", "pcma", {"a=rtpmap:97 H264/90000", " RTP/AVP 8 |"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.video) + " " + c.audio);
        // At the debug level each traces the SDP it sends.
        ConnectedPair pair("127.0.0.1", {{"KORVANE_TELEPHONY_VIDEO_CODECS", c.video},
                                         {"KORVANE_TELEPHONY_AUDIO_CODECS", c.audio},
                                         {"KORVANE_LOG_LEVEL", "debug"}});
        ASSERT_NO_FATAL_FAILURE(pair.Connect());
        auto answer = pair.bob.process().Seen(Stream::Err, test_support::Containing("sdp answer sent:"), 5s);
        ASSERT_TRUE(answer);
        for (const std::string& part : c.answered) EXPECT_NE(std::string::npos, answer->text.find(part)) << answer->text;
        EXPECT_EQ(std::string::npos, answer->text.find("VP8")) << answer->text;
        const std::string inCall = "windows 2\t20,100 176x144 painted\t216,100 176x144 painted";
        EXPECT_EQ(inCall, pair.alice.WaitWindows(inCall));
        EXPECT_EQ(inCall, pair.bob.WaitWindows(inCall));
        ASSERT_EQ("clicked END", pair.alice.Do("click END"));
        EXPECT_TRUE(pair.bob.WaitPanel("CALL"));
    }
}

// With no settings each listens on every address, the loopback one included.
TEST(TwoKorvanes, CallEachOtherAtTheLoopbackAddressWithNoSettings) {
    ConnectedPair pair("");
    ASSERT_TRUE(pair.bob.Up());
    EXPECT_NE(std::string::npos, pair.bob.Line().find("127.0.0.1")) << pair.bob.Line();
    const std::string& bob = pair.bob.Destination();
    ASSERT_NO_FATAL_FAILURE(pair.Connect("bob@127.0.0.1" + bob.substr(bob.rfind(':'))));
    ASSERT_EQ("clicked END", pair.alice.Do("click END"));
    EXPECT_TRUE(pair.bob.WaitPanel("CALL"));
}

TEST(TwoKorvanes, CallOverIpv6CarriesAudioAndVideoBothWays) {
    if (!test_support::CanBind("::1")) GTEST_SKIP() << "no IPv6 loopback on this machine";
    ConnectedPair pair("::1");
    ASSERT_NO_FATAL_FAILURE(pair.Connect());
    EXPECT_NE(std::string::npos, pair.bob.Destination().find("@[::1]:")) << pair.bob.Destination();
    const std::string inCall = "windows 2\t20,100 176x144 painted\t216,100 176x144 painted";
    EXPECT_EQ(inCall, pair.alice.WaitWindows(inCall));
    EXPECT_EQ(inCall, pair.bob.WaitWindows(inCall));
    ASSERT_EQ("clicked END", pair.alice.Do("click END"));
    EXPECT_TRUE(pair.bob.WaitPanel("CALL"));
}

TEST(TwoKorvanes, VanishedFarEndEndsTheCallWithinTheMediaTimeout) {
    ConnectedPair pair;
    ASSERT_NO_FATAL_FAILURE(pair.Connect());
    pair.bob.process().Signal(SIGKILL);  // no BYE, no more RTP
    EXPECT_EQ(137, pair.bob.process().Wait(2s));
    EXPECT_TRUE(pair.alice.WaitPanel("CALL", std::chrono::seconds(kMediaTimeoutSeconds + 4)));
}

TEST(TwoKorvanes, QuittingWithACallUpSendsByeAndExitsPromptly) {
    ConnectedPair pair;
    ASSERT_NO_FATAL_FAILURE(pair.Connect());
    EXPECT_EQ("quitting", pair.alice.Do("quit"));
    // Well inside the media timeout: this was the BYE, not silence.
    EXPECT_TRUE(pair.bob.WaitPanel("CALL", 2s));
    // The service waits about 2 s at most for answers to its BYEs, then the program ends.
    EXPECT_EQ(0, pair.alice.process().Wait(4s));
}

}  // namespace
}  // namespace korvane::e2e
