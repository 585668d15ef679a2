// baresip, a SIP phone no one here wrote, calls Korvane and is called by it,
// with audio and video both ways: baresip sends a tone and a test picture and
// hangs up on silence, and so does Korvane.
#include <gtest/gtest.h>

#include "peers.h"

namespace korvane::e2e {
namespace {

// baresip's picture under "Remote", Korvane's own beside it.
const std::string kBothPictures = "windows 2\t20,100 176x144 painted\t216,100 176x144 painted";

TEST(BaresipCallsKorvane, AnsweredCallCarriesAudioAndVideoUntilBaresipHangsUp) {
    Korvane erin("erin");
    ASSERT_TRUE(erin.Up());
    Baresip bob(FreePorts());
    ASSERT_TRUE(bob.Ready());
    ASSERT_TRUE(bob.Command("/dial " + erin.Uri()));
    ASSERT_TRUE(erin.WaitPanel("ANSWER", 10s));
    ASSERT_EQ("clicked ANSWER", erin.Do("click ANSWER"));
    EXPECT_TRUE(bob.Saw("Call established"));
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

TEST(KorvaneCallsBaresip, AutoAnsweredCallCarriesAudioAndVideoUntilKorvaneEndsIt) {
    Korvane frank("frank");
    ASSERT_TRUE(frank.Up());
    Baresip bob(FreePorts());
    ASSERT_TRUE(bob.Ready());
    std::string destination = bob.Uri().substr(4);
    ASSERT_EQ("typed " + destination, frank.Do("type " + destination));
    ASSERT_EQ("clicked CALL", frank.Do("click CALL"));
    EXPECT_TRUE(bob.Saw("Call established"));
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

}  // namespace
}  // namespace korvane::e2e
