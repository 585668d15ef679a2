// The service thread's queue: what other threads hand it, run in order, and what is still
// queued when the loop ends let go rather than kept.
#include "port/telephony/service_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

namespace korvane::telephony {
namespace {

TEST(ServiceLoop, TasksQueuedWhenTheLoopEndsAreLetGo) {
    ServiceLoop loop;
    std::atomic<bool> down{false};
    ASSERT_TRUE(loop.Start([] { return base::Status{}; }, [&] { down = true; }).ok());
    auto token = std::make_shared<int>(0);
    std::vector<int> ran;
    std::atomic<bool> posted{false};
    ASSERT_TRUE(loop.Post([&] {
        for (int i = 0; i < 3; ++i) ran.push_back(i);
        // The loop ends once this task returns: what is queued after it never runs.
        loop.Cancel();
        for (int i = 0; i < 10; ++i) EXPECT_TRUE(loop.Post([token, &ran] { ran.push_back(100); }));
        posted = true;
    }));
    loop.Join();
    EXPECT_TRUE(posted);
    EXPECT_TRUE(down);
    EXPECT_EQ((std::vector<int>{0, 1, 2}), ran);
    EXPECT_EQ(1, token.use_count()) << "the queued tasks' captures were kept";
    EXPECT_FALSE(loop.Post([] {}));  // the loop takes no more
}

TEST(ServiceLoop, ItsTasksRunOnTheServiceThread) {
    ServiceLoop loop;
    ASSERT_TRUE(loop.Start([] { return base::Status{}; }, [] {}).ok());
    std::atomic<bool> marked{false}, onLoop{false};
    ASSERT_TRUE(loop.Post([&] {
        marked = OnServiceThread();
        onLoop = loop.OnLoop();
        loop.Cancel();
    }));
    loop.Join();
    EXPECT_TRUE(marked);
    EXPECT_TRUE(onLoop);
    EXPECT_FALSE(OnServiceThread());
    EXPECT_FALSE(loop.OnLoop());
}

}  // namespace
}  // namespace korvane::telephony
