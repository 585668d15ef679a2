// The numbers of one m-line: a codec keeps the number it prefers while that is free.
#include <gtest/gtest.h>

#include <vector>

#include "port/telephony/payload_types.h"

namespace korvane::telephony::testing {
namespace {

TEST(PayloadTypes, PreferredWhileFreeElseTheLowestFreeDynamicOne) {
    struct Case {
        const char* name;
        std::vector<int> preferred;  // taken in this order; -1 prefers none
        std::vector<int> given;
    };
    const Case cases[] = {
        {"static and dynamic numbers kept", {111, 0, 8}, {111, 0, 8}},
        {"a codec and its rtx type", {96, -1}, {96, 97}},
        {"a number taken twice", {96, 96, 96}, {96, 97, 98}},
        {"rtx types after codecs that keep theirs", {96, 98, -1, -1}, {96, 98, 97, 99}},
        {"out of range", {128, -7}, {96, 97}},
        {"a static number taken twice goes dynamic", {0, 0}, {0, 96}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PayloadTypes numbers;
        std::vector<int> given;
        for (int pt : c.preferred) given.push_back(numbers.Take(pt));
        EXPECT_EQ(c.given, given);
    }
    PayloadTypes full;
    for (int pt = 96; pt <= 127; ++pt) ASSERT_EQ(pt, full.Take(-1));
    EXPECT_EQ(-1, full.Take(-1));
    EXPECT_EQ(-1, full.Take(100));
    EXPECT_EQ(8, full.Take(8));  // static numbers are still there
}

}  // namespace
}  // namespace korvane::telephony::testing
