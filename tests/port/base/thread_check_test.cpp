// The thread checks: a broken assumption stops the process with a line that names where
// and which thread was expected; each of the port's own threads knows its role.
#ifndef KORVANE_THREAD_CHECKS
#define KORVANE_THREAD_CHECKS  // on here whatever the build type, as in the sanitizer build
#endif
#include "port/base/thread_check.h"

#include <gtest/gtest.h>

#include <thread>

namespace korvane::base {
namespace {

TEST(ThreadCheck, ABrokenAssumptionAbortsNamingTheThreadAndThePlace) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    KORVANE_CHECK_THREAD(true, "this thread");  // holds: nothing happens
    EXPECT_DEATH(KORVANE_CHECK_THREAD(false, "the media worker"),
                 "^korvane: [^ ]*thread_check_test\\.cpp:[0-9]+: not on the media worker\n");
}

TEST(ThreadCheck, ARoleBelongsToTheThreadThatTookIt) {
    EXPECT_EQ(ThreadRole::Other, CurrentThreadRole());
    ThreadRole seen = ThreadRole::Other;
    ThreadRole fresh = ThreadRole::Service;
    std::thread([&] {
        SetThreadRole(ThreadRole::MediaWorker);
        seen = CurrentThreadRole();
        std::thread([&] { fresh = CurrentThreadRole(); }).join();
    }).join();
    EXPECT_EQ(ThreadRole::MediaWorker, seen);
    EXPECT_EQ(ThreadRole::Other, fresh) << "a thread started from a marked one is not marked";
    EXPECT_EQ(ThreadRole::Other, CurrentThreadRole());
}

}  // namespace
}  // namespace korvane::base
