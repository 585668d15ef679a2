/*
 * Checks that a Result carries either a value or an error text, using a move-only value to show
 * that it can be moved out without a copy.
 */
#include "port/base/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace korvane::base {
namespace {

Result<std::unique_ptr<int>> Make(int n) {
    if (n < 0) return Fail("negative: " + std::to_string(n));
    return std::make_unique<int>(n);
}

// A failure passes through a function of another result type with its text.
Status Check(int n) {
    auto made = Make(n);
    // Only the failure is handed on, since the two result types differ; the text "negative: -3"
    // must arrive unchanged.
    if (!made) return made.failure();
    return Ok();
}

TEST(Result, CarriesAValueOrTheTextOfItsFailure) {
    auto good = Make(7);
    ASSERT_TRUE(good.ok());
    EXPECT_TRUE(good.error().empty());
    std::unique_ptr<int> taken = std::move(good).value();
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(*taken, 7);

    auto bad = Make(-2);
    EXPECT_FALSE(bad);
    EXPECT_EQ(bad.error(), "negative: -2");

    EXPECT_TRUE(Check(1).ok());
    Status failed = Check(-3);
    EXPECT_FALSE(failed);
    EXPECT_EQ(failed.error(), "negative: -3");
}

}  // namespace
}  // namespace korvane::base
