// The whole program's answer to a destination the service refuses: a message
// box, not a call, and a dialog that goes on working.
#include <gtest/gtest.h>

#include "peers.h"

namespace korvane::e2e {
namespace {

TEST(KorvaneDialog, RefusedDestinationIsReportedAndTheDialogGoesOn) {
    Korvane gina("gina");
    ASSERT_TRUE(gina.Up());
    ASSERT_EQ("typed not a destination", gina.Do("type not a destination"));
    ASSERT_EQ("clicked CALL", gina.Do("click CALL"));
    EXPECT_EQ("boxes 1\tgszTapi30: Could not create a call.", gina.Do("boxes"));
    ASSERT_EQ("clicked END", gina.Do("click END"));
    EXPECT_EQ("panel CALL", gina.Panel());
    EXPECT_EQ("quitting", gina.Do("quit"));
    EXPECT_EQ(0, gina.process().Wait(4s));
}

}  // namespace
}  // namespace korvane::e2e
