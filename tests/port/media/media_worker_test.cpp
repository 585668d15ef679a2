// The media worker: what is posted runs in order on its own thread, which the media's
// thread checks know as the worker; Stop runs what is queued, and later posts are dropped.
#include "port/media/media_worker.h"

#include <gtest/gtest.h>

#include <vector>

#include "port/media/thread_check.h"

namespace korvane::media {
namespace {

TEST(MediaWorker, RunsWhatIsQueuedOnTheWorkerThreadAndNothingAfterStop) {
    MediaWorker worker;
    std::vector<int> ran;
    bool onWorker = true;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(worker.Post([&, i] {
            ran.push_back(i);
            onWorker = onWorker && OnMediaWorker() && worker.OnWorker();
        }));
    worker.Stop();
    EXPECT_EQ((std::vector<int>{0, 1, 2}), ran);
    EXPECT_TRUE(onWorker);
    EXPECT_FALSE(OnMediaWorker());
    EXPECT_FALSE(worker.Post([&] { ran.push_back(3); }));
    EXPECT_EQ(3u, ran.size());
}

}  // namespace
}  // namespace korvane::media
