// baresip, a SIP phone no one here wrote, calls Korvane and is called by it,
// with audio both ways: baresip sends a tone and hangs up on silence, and so
// does Korvane.
#include <gtest/gtest.h>

#include "peers.h"

namespace korvane::e2e {
namespace {

TEST(BaresipCallsKorvane, AnsweredCallCarriesAudioUntilBaresipHangsUp) {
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
    ASSERT_TRUE(bob.Command("/hangup"));
    EXPECT_TRUE(erin.WaitPanel("CALL"));
    EXPECT_TRUE(bob.Saw("Call with " + erin.Uri() + " terminated"));
    ASSERT_TRUE(bob.Command("/quit"));
    EXPECT_EQ(0, bob.process().Wait(5s));
}

TEST(KorvaneCallsBaresip, AutoAnsweredCallCarriesAudioUntilKorvaneEndsIt) {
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
    ASSERT_EQ("clicked END", frank.Do("click END"));
    EXPECT_TRUE(bob.Saw("session closed"));
    ASSERT_TRUE(bob.Command("/quit"));
    EXPECT_EQ(0, bob.process().Wait(5s));
}

}  // namespace
}  // namespace korvane::e2e
