// Work handed to the UI thread: a call that waits for its result, and a post that does
// not, from another thread and from the UI thread itself.
#include <QDeadlineTimer>
#include <QThread>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tests/ui/ui_fixture.h"
#include "ui_thread.h"

namespace ui_test {
namespace {

using korvane::ui::CallOnUiThread;
using korvane::ui::OnUiThread;
using korvane::ui::PostToUiThread;

bool OnApplicationThread() { return QThread::currentThread() == QCoreApplication::instance()->thread(); }

// Runs the UI thread's events until done() or a generous limit.
template <class Done>
void PumpUntil(Done done) {
    QDeadlineTimer limit(10000);
    while (!done() && !limit.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

using UiThreadTest = UiTest;

TEST_F(UiThreadTest, ACallFromAnotherThreadRunsOnTheUiThreadAndHandsBackItsResult) {
    const HRESULT results[] = {S_OK, S_FALSE, E_INVALIDARG};
    std::vector<HRESULT> got;
    std::vector<bool> ranOnUi;
    std::vector<bool> onUiForCaller;
    std::atomic<bool> finished{false};
    std::thread caller([&] {
        for (HRESULT r : results) {
            onUiForCaller.push_back(OnUiThread());
            got.push_back(CallOnUiThread([&] {
                ranOnUi.push_back(OnApplicationThread() && OnUiThread());
                return r;
            }));
        }
        finished = true;
    });
    PumpUntil([&] { return finished.load(); });
    caller.join();
    EXPECT_EQ(got, std::vector<HRESULT>(std::begin(results), std::end(results)));
    EXPECT_EQ(ranOnUi, std::vector<bool>(3, true));
    EXPECT_EQ(onUiForCaller, std::vector<bool>(3, false));
}

TEST_F(UiThreadTest, OnTheUiThreadBothRunAtOnceRatherThanQueueBehindThemselves) {
    ASSERT_TRUE(OnUiThread());
    // No event is processed here: a call that queued would never come back.
    EXPECT_EQ(CallOnUiThread([] { return E_NOTIMPL; }), E_NOTIMPL);
    bool ran = false;
    EXPECT_TRUE(PostToUiThread([&] { ran = true; }));
    EXPECT_TRUE(ran);
}

TEST_F(UiThreadTest, APostFromAnotherThreadReturnsAtOnceAndRunsOnTheUiThreadInOrder) {
    constexpr int kCount = 100;
    std::vector<int> order;  // UI thread only
    bool allOnUi = true;
    bool accepted = true;
    std::atomic<bool> posted{false};
    std::thread poster([&] {
        for (int i = 0; i < kCount; ++i)
            accepted = PostToUiThread([&, i] {
                           allOnUi = allOnUi && OnApplicationThread();
                           order.push_back(i);
                       }) && accepted;
        posted = true;
    });
    // The UI thread runs no event until the poster is done: a post that waited for it
    // would not come back.
    QDeadlineTimer limit(10000);
    while (!posted && !limit.hasExpired()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(posted) << "a post waited for the UI thread";
    EXPECT_TRUE(order.empty());
    PumpUntil([&] { return posted && order.size() == static_cast<std::size_t>(kCount); });
    poster.join();
    EXPECT_TRUE(accepted);
    std::vector<int> expected(kCount);
    for (int i = 0; i < kCount; ++i) expected[i] = i;
    EXPECT_EQ(order, expected);
    EXPECT_TRUE(allOnUi);
}

}  // namespace
}  // namespace ui_test
