// sipp calls Korvane and is called by it, with RTP echoed back, while Korvane
// is driven through its dialog.
#include <gtest/gtest.h>

#include "peers.h"

namespace korvane::e2e {
namespace {

TEST(SippCallsKorvane, AnsweredCallCarriesMediaUntilSippHangsUp) {
    Korvane carol("carol");
    ASSERT_TRUE(carol.Up());
    std::string hostPort = carol.Destination().substr(carol.Destination().find('@') + 1);
    // It holds the call past Korvane's media timeout, then sends BYE.
    auto sipp = Sipp("uac", FreePorts(), {"-s", "carol", hostPort, "-d", "5000"});
    ASSERT_TRUE(carol.WaitPanel("ANSWER", 10s));
    ASSERT_EQ("clicked ANSWER", carol.Do("click ANSWER"));
    EXPECT_EQ("panel END", carol.Panel());
    EXPECT_TRUE(carol.WaitPanel("CALL", 15s));
    // 0: every message in its order; a BYE from Korvane's media timeout would break that.
    EXPECT_EQ(0, sipp->Wait(10s));
    EXPECT_EQ("boxes 0", carol.Do("boxes"));
}

// How Korvane lets go of a call to sipp: END, or quitting the program with it up.
class KorvaneCallsSipp : public ::testing::TestWithParam<const char*> {};

TEST_P(KorvaneCallsSipp, CallConnectsCarriesMediaAndEndsWithBye) {
    Korvane dave("dave");
    ASSERT_TRUE(dave.Up());
    int port = FreePorts();
    auto sipp = Sipp("uas", port);
    ASSERT_TRUE(WaitBound(port));
    std::string destination = "service@127.0.0.1:" + std::to_string(port);
    ASSERT_EQ("typed " + destination, dave.Do("type " + destination));
    ASSERT_EQ("clicked CALL", dave.Do("click CALL"));
    // A failed call or silence past the media timeout would bring CALL back.
    EXPECT_TRUE(dave.HoldsPanel("END", kHoldLongerThanTimeout));
    if (std::string(GetParam()) == "END") {
        ASSERT_EQ("clicked END", dave.Do("click END"));
        EXPECT_EQ("panel CALL", dave.Panel());
    } else {
        EXPECT_EQ("quitting", dave.Do("quit"));
        EXPECT_EQ(0, dave.process().Wait(4s));
    }
    EXPECT_EQ(0, sipp->Wait(10s));  // it got its BYE
}

INSTANTIATE_TEST_SUITE_P(Sipp, KorvaneCallsSipp, ::testing::Values("END", "Quit"));

}  // namespace
}  // namespace korvane::e2e
