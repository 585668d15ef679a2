/*
 * Drives CTapiEventSink against the telephony double, checking its reference count and the path of
 * an event to the main window. Event adds a reference to the event object and posts WM_TAPI_EVENT
 * with the type in wParam and the object in lParam; ProcessTapiEvent, as the receiver, gives that
 * reference back. Tests that only inspect a successful post must release it by hand. The fake
 * events start with no reference, so refs() shows just the travelling ones. The last two tests put
 * posting and counting under several threads at once.
 */
#include <atomic>
#include <latch>
#include <thread>

#include "event_dispatcher.h"
#include "event_path_fixture.h"
#include "tapi_event_sink.h"

namespace tapi_double {
namespace {

class EventSinkTest : public DoubleTest {};

TEST_F(EventSinkTest, CountsItsReferencesAndFreesItselfAtZero) {
    auto* sink = new CTapiEventSink;
    EXPECT_EQ(sink->AddRef(), 2u);
    EXPECT_EQ(sink->Release(), 1u);
    EXPECT_EQ(sink->Release(), 0u);  // freed: the sanitizer build sees a leak or a double free
}

TEST_F(EventSinkTest, AnswersOnlyItsOwnInterfaceAndIUnknown) {
    auto* sink = new CTapiEventSink;
    struct Case {
        const IID* iid;
        HRESULT hr;
    };
    const Case cases[] = {
        {&IID_ITTAPIEventNotification, S_OK},
        {&IID_IUnknown, S_OK},
        {&IID_IDispatch, E_NOINTERFACE},
        {&IID_ITCallStateEvent, E_NOINTERFACE},
        {&CLSID_TAPI, E_NOINTERFACE},
    };
    // Mirrors the sink's own count: 1 from new, plus one per interface handed out, so 3 after the
    // two S_OK rows. The closing loop expects 2, then 1, and the last Release gives 0.
    ULONG count = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(IidName(*c.iid));
        // Starts non-null, so the null expected on a refusal proves that QueryInterface wrote the
        // pointer.
        void* out = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(sink->QueryInterface(*c.iid, &out), c.hr);
        if (c.hr == S_OK) {
            EXPECT_EQ(out, static_cast<ITTAPIEventNotification*>(sink));
            ++count;
        } else {
            EXPECT_EQ(out, nullptr);
        }
        // AddRef serves as a probe of the count, undone by the Release after it; a refused
        // interface must not have changed the count.
        EXPECT_EQ(sink->AddRef(), count + 1);
        sink->Release();
    }
    while (count > 1) EXPECT_EQ(sink->Release(), --count);
    EXPECT_EQ(sink->Release(), 0u);
}

TEST_F(EventSinkTest, PostsEveryEventTypeUnchangedWithOneReference) {
    auto* sink = new CTapiEventSink;
    auto* event = world.NewCallState("event", nullptr, CS_CONNECTED);
    // Bare numbers stand beside the named types, up to the largest positive LONG, to show that the
    // sink does not filter by type.
    const LONG types[] = {TE_CALLNOTIFICATION, TE_CALLSTATE, TE_CALLMEDIA, TE_TAPIOBJECT, 0x20, 0, 0x7FFFFFFF};
    for (LONG type : types) {
        SCOPED_TRACE(type);
        EXPECT_EQ(sink->Event(static_cast<TAPI_EVENT>(type), event->dispatch()), S_OK);
        EXPECT_EQ(event->refs(), 1);
        auto posts = TakePosts();
        ASSERT_EQ(posts.size(), 1u);
        EXPECT_EQ(posts[0], (Post{WM_TAPI_EVENT, static_cast<WPARAM>(type), reinterpret_cast<LPARAM>(event->dispatch())}));
        // The sink looks at nothing: no call on the event object but the reference.
        EXPECT_TRUE(world.Trace({"event."}).empty());
        // The receiver's handling releases exactly the reference that travelled.
        ProcessTapiEvent(static_cast<TAPI_EVENT>(posts[0].wParam), reinterpret_cast<IDispatch*>(posts[0].lParam));
        EXPECT_EQ(event->refs(), 0);
        // Handling the message may log calls on the event, which would break the next round's
        // check that the sink made none.
        world.ClearJournal();
    }
    sink->Release();
}

// The reference must be on the event before the message exists: a receiver on the
// window's thread may handle it, and release it, before PostMessageA returns.
TEST_F(EventSinkTest, AddsTheTravellingReferenceBeforeItPosts) {
    auto* sink = new CTapiEventSink;
    auto* event = world.NewCallState("event", nullptr, CS_CONNECTED);
    LONG refsWhenPosted = -1;
    posted::OnPost([&](const PostedMessage& message) {
        refsWhenPosted = event->refs();
        // Joining the receiver inside the post callback completes the whole handling before the
        // post returns. Were the reference added after posting, refsWhenPosted would be 0 and the
        // count would not end balanced.
        std::thread receiver([&] {
            ProcessTapiEvent(static_cast<TAPI_EVENT>(message.wParam), reinterpret_cast<IDispatch*>(message.lParam));
        });
        receiver.join();
    });
    EXPECT_EQ(sink->Event(TE_CALLSTATE, event->dispatch()), S_OK);
    EXPECT_EQ(refsWhenPosted, 1);
    EXPECT_EQ(event->refs(), 0);  // handled and released once, nothing taken after
    EXPECT_EQ(TakePosts().size(), 1u);
    sink->Release();
}

TEST_F(EventSinkTest, ReadsTheMainWindowAtEachEvent) {
    auto* sink = new CTapiEventSink;
    auto* event = world.NewCallState("event", nullptr, CS_CONNECTED);
    HWND other = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(0x7777));
    // Set after the sink was constructed, so a handle cached at construction would send the
    // message to kMainWnd instead.
    g_hMainWnd = other;
    sink->Event(TE_CALLSTATE, event->dispatch());
    auto posts = posted::Take();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].hwnd, other);
    // No ProcessTapiEvent runs here, so the test itself drops the reference that travelled with
    // the message.
    event->Release();
    sink->Release();
}

TEST_F(EventSinkTest, LostPostGivesBackItsReferenceAndStillSucceeds) {
    auto* sink = new CTapiEventSink;
    auto* event = world.NewCallState("event", nullptr, CS_CONNECTED);
    posted::FailPosts(true);
    EXPECT_EQ(sink->Event(TE_CALLSTATE, event->dispatch()), S_OK);
    EXPECT_EQ(event->refs(), 0);
    EXPECT_EQ(posted::Count(), 0u);
    sink->Release();
}

TEST_F(EventSinkTest, LivesOnTheConnectionPointsReferenceAfterItsCreatorLetsGo) {
    auto* tapi = world.NewTapi("tapi");
    auto* sink = new CTapiEventSink;
    DWORD cookie = 0;
    ASSERT_EQ(tapi->connectionPoint()->Advise(sink, &cookie), S_OK);
    EXPECT_EQ(sink->Release(), 1u);  // the point's reference remains

    auto* event = world.NewCallState("event", nullptr, CS_CONNECTED);
    tapi->Fire(TE_CALLSTATE, event->dispatch());
    EXPECT_EQ(TakePosts().size(), 1u);
    event->Release();

    // A failed connection leaves the creator's one release to free it.
    world.Fail("tapi.cp", "Advise", E_FAIL);
    auto* orphan = new CTapiEventSink;
    EXPECT_EQ(tapi->connectionPoint()->Advise(orphan, &cookie), E_FAIL);
    EXPECT_EQ(orphan->Release(), 0u);

    tapi->Shutdown();  // lets the advised sink go
    EXPECT_TRUE(tapi->connectionPoint()->Sinks().empty());
}

TEST_F(EventSinkTest, EventsFromManyThreadsArriveOnceEachInEachThreadsOrder) {
    constexpr int kThreads = 8;
    constexpr int kEventsPerThread = 500;
    auto* sink = new CTapiEventSink;
    std::vector<FakeCallStateEvent*> events;
    for (int t = 0; t < kThreads; ++t) events.push_back(world.NewCallState("event" + std::to_string(t), nullptr, CS_CONNECTED));

    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Taken on the main thread, before the worker exists, so a worker never runs without its
        // reference. The main thread keeps the first one, and the final Release returns 0 only if
        // all eight workers gave theirs back.
        sink->AddRef();  // each delivering thread holds its own reference, as a service would
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < kEventsPerThread; ++i)
                sink->Event(static_cast<TAPI_EVENT>((t << 16) | i), events[t]->dispatch());
            sink->Release();
        });
    }
    for (auto& th : threads) th.join();

    auto posts = posted::Take();
    ASSERT_EQ(posts.size(), static_cast<std::size_t>(kThreads * kEventsPerThread));
    std::vector<int> next(kThreads, 0);
    for (const auto& p : posts) {
        EXPECT_EQ(p.msg, WM_TAPI_EVENT);
        // Undoes the packing (t << 16) | i: thread 3, event 7 is posted as 0x30007 and splits back
        // into 3 and 7. The index stays below 500, so it cannot spill into the thread bits.
        int t = static_cast<int>(p.wParam >> 16);
        int i = static_cast<int>(p.wParam & 0xFFFF);
        ASSERT_GE(t, 0);
        ASSERT_LT(t, kThreads);
        EXPECT_EQ(i, next[t]) << "thread " << t << " out of order";
        // Continues from the index just seen, so one lost message gives one order failure instead
        // of failing the rest of that thread's messages.
        next[t] = i + 1;
        EXPECT_EQ(p.lParam, reinterpret_cast<LPARAM>(events[t]->dispatch()));
        ProcessTapiEvent(static_cast<TAPI_EVENT>(p.wParam), reinterpret_cast<IDispatch*>(p.lParam));
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kEventsPerThread);
    EXPECT_EQ(sink->Release(), 0u);
}

TEST_F(EventSinkTest, ConcurrentReleasesDestroyItExactlyOnce) {
    constexpr int kRounds = 200;
    constexpr int kThreads = 8;
    for (int round = 0; round < kRounds; ++round) {
        auto* sink = new CTapiEventSink;
        // With the reference from new this makes eight, one per thread. Exactly one Release may
        // return 0: a decrement that is not atomic could let two threads see zero, or none.
        for (int i = 1; i < kThreads; ++i) sink->AddRef();
        std::atomic<int> zeros{0};
        std::latch start(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&] {
                start.arrive_and_wait();
                if (sink->Release() == 0) ++zeros;
            });
        for (auto& th : threads) th.join();
        ASSERT_EQ(zeros.load(), 1) << "round " << round;
    }
}

}  // namespace
}  // namespace tapi_double
