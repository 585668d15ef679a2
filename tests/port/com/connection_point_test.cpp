/*
 * Checks how event sinks are connected, called and released, mostly by watching reference counts.
 * TestSink counts its deliveries and offers hooks that run during a query, an event or its last
 * release, so a test can call back into the point at the awkward moment. Advise yields a cookie,
 * ForEachSink delivers, and Unadvise, DisconnectAll or the point's own end gives the reference
 * back. SinkRef and PointRef release the test's references at scope end, and the fixture then
 * expects no sink alive.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "port/com/connection_point.h"

using korvane::com::ConnectionPoint;
using korvane::com::ConnectionPointContainer;
using testing::UnorderedElementsAre;

namespace {

inline constexpr IID IID_ITestEvents = {0xA7A4DD84, 0xD4CB, 0x461E, {0xBE, 0x24, 0xC9, 0x64, 0x33, 0x17, 0x06, 0x75}};
inline constexpr IID IID_ITestOther = {0x22E1B43D, 0x3F06, 0x464B, {0x88, 0xE5, 0xB3, 0x22, 0x51, 0xF2, 0xFE, 0x74}};

struct ITestEvents : IUnknown {
    virtual void OnEvent() = 0;

protected:
    ~ITestEvents() = default;
};

// First base of the sink, so that its IUnknown and its ITestEvents sit at different
// addresses: a point that kept the pointer it was given instead of the queried one
// would call into the wrong table.
struct ITestOther : IUnknown {
    virtual void Other() = 0;

protected:
    ~ITestOther() = default;
};

// Atomic because the threaded test creates sinks on one thread while others may perform the last
// release.
std::atomic<int> g_liveSinks{0};

class TestSink final : public ITestOther, public ITestEvents {
public:
    // With one reference, the test's. Hooks are set before the sink is advised.
    static TestSink* Create(bool answersEvents = true) { return new TestSink(answersEvents); }

    // Goes through the first base on purpose: the class inherits IUnknown twice, so a direct
    // conversion would be ambiguous, and this address differs from the one Events returns.
    IUnknown* Unknown() { return static_cast<ITestOther*>(this); }
    ITestEvents* Events() { return this; }
    ULONG Refs() const { return m_refs; }
    int Deliveries() const { return m_deliveries; }

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        // Runs before any answer is given, so a test can change the point while its Advise is
        // still waiting for the interface.
        if (onQuery) onQuery();
        if (riid == IID_IUnknown) {
            AddRef();
            *ppv = Unknown();
            return S_OK;
        }
        // A sink created with answersEvents false is still a valid object but refuses the event
        // interface, which Advise must report as unable to connect.
        if (riid == IID_ITestEvents && m_answersEvents) {
            AddRef();
            *ppv = Events();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override {
        ULONG left = --m_refs;
        if (left == 0) {
            // The hook runs before the deletion because it is itself a member of this object.
            if (onFinalRelease) onFinalRelease();
            delete this;
        }
        return left;
    }
    // ITestOther's table has this method where ITestEvents has OnEvent, so a call through an
    // unconverted pointer would end up here.
    void Other() override { ADD_FAILURE() << "delivered through the wrong interface"; }
    void OnEvent() override {
        ++m_deliveries;
        if (onEvent) onEvent();
    }

    std::function<void()> onQuery;
    std::function<void()> onEvent;
    std::function<void()> onFinalRelease;

private:
    explicit TestSink(bool answersEvents) : m_answersEvents(answersEvents) { ++g_liveSinks; }
    ~TestSink() { --g_liveSinks; }

    const bool m_answersEvents;
    // The initial reference belongs to the test; the point adds its own in Advise.
    std::atomic<ULONG> m_refs{1};
    std::atomic<int> m_deliveries{0};
};

// Lets unique_ptr give back one reference instead of deleting, which the reference-counted objects
// handle themselves.
struct Releaser {
    template <class T>
    void operator()(T* p) const {
        p->Release();
    }
};
using SinkRef = std::unique_ptr<TestSink, Releaser>;
using PointRef = std::unique_ptr<ConnectionPoint, Releaser>;

SinkRef NewSink(bool answersEvents = true) { return SinkRef(TestSink::Create(answersEvents)); }
PointRef NewPoint() { return PointRef(ConnectionPoint::Create(IID_ITestEvents)); }

void Deliver(ConnectionPoint& point) {
    EXPECT_EQ(point.ForEachSink<ITestEvents>([](ITestEvents* sink) { sink->OnEvent(); }), S_OK);
}

class ConnectionPointTest : public testing::Test {
protected:
    // The test body's SinkRef and PointRef locals are gone by now, so a sink still alive is held
    // by a reference that somebody forgot.
    void TearDown() override { EXPECT_EQ(g_liveSinks, 0) << "a sink reference was not released"; }
};

}  // namespace

// Follows the references through a whole life: each connection takes one, a delivery takes none
// for good, and Unadvise or the end of the point returns it. Advising the same sink twice makes
// two separate connections.
TEST_F(ConnectionPointTest, KeepsOneReferenceOfTheOutgoingInterfacePerConnection) {
    PointRef point = NewPoint();
    SinkRef a = NewSink(), b = NewSink();
    DWORD ca = 0, cb = 0, cb2 = 0;
    ASSERT_EQ(point->Advise(a->Unknown(), &ca), S_OK);
    ASSERT_EQ(point->Advise(b->Unknown(), &cb), S_OK);
    ASSERT_EQ(point->Advise(b->Unknown(), &cb2), S_OK);
    EXPECT_NE(ca, 0u);
    EXPECT_NE(cb, 0u);
    EXPECT_NE(cb2, 0u);
    EXPECT_NE(ca, cb);
    EXPECT_NE(cb, cb2);
    EXPECT_NE(ca, cb2);
    EXPECT_EQ(a->Refs(), 2u);
    // The test's reference plus one for each of its two connections; the queries made by Advise
    // must not leave extra ones.
    EXPECT_EQ(b->Refs(), 3u);
    EXPECT_EQ(point->SinkCount(), 3u);

    std::vector<ITestEvents*> seen;
    // The sinks are compared in any order, and b has to appear twice because it is connected
    // twice.
    point->ForEachSink<ITestEvents>([&](ITestEvents* sink) {
        seen.push_back(sink);
        sink->OnEvent();
    });
    EXPECT_THAT(seen, UnorderedElementsAre(a->Events(), b->Events(), b->Events()));
    EXPECT_EQ(a->Deliveries(), 1);
    EXPECT_EQ(b->Deliveries(), 2);
    EXPECT_EQ(a->Refs(), 2u) << "delivery kept a reference";

    EXPECT_EQ(point->Unadvise(ca), S_OK);
    EXPECT_EQ(a->Refs(), 1u);
    // Zero is no valid cookie, so a variable that was never filled by Advise cannot disconnect
    // somebody.
    EXPECT_EQ(point->Unadvise(0), CONNECT_E_NOCONNECTION);

    // A stale cookie must not reach the sink advised after it.
    SinkRef c = NewSink();
    DWORD cc = 0;
    ASSERT_EQ(point->Advise(c->Unknown(), &cc), S_OK);
    EXPECT_NE(cc, ca);
    EXPECT_EQ(point->Unadvise(ca), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(c->Refs(), 2u);
    // Two connections of b and one of c; the refused Unadvise removed nothing.
    EXPECT_EQ(point->SinkCount(), 3u);

    // The point's last reference takes the sinks still advised with it.
    point.reset();
    EXPECT_EQ(b->Refs(), 1u);
    EXPECT_EQ(c->Refs(), 1u);
}

TEST_F(ConnectionPointTest, AdviseRefusesBadArgumentsAndHoldsNothing) {
    PointRef point = NewPoint();
    SinkRef sink = NewSink(), refused = NewSink(false);
    // The nonzero preset shows that a failed Advise writes 0, so a caller is not left with a
    // number that looks like a connection.
    DWORD cookie = 77;
    EXPECT_EQ(point->Advise(nullptr, &cookie), E_POINTER);
    EXPECT_EQ(cookie, 0u);
    EXPECT_EQ(point->Advise(sink->Unknown(), nullptr), E_POINTER);
    cookie = 77;
    EXPECT_EQ(point->Advise(refused->Unknown(), &cookie), CONNECT_E_CANNOTCONNECT);
    EXPECT_EQ(cookie, 0u);
    EXPECT_EQ(sink->Refs(), 1u);
    // Back at 1 although the point had queried the sink: a refusal must not keep any reference.
    EXPECT_EQ(refused->Refs(), 1u);
    EXPECT_EQ(point->SinkCount(), 0u);
}

TEST_F(ConnectionPointTest, DisconnectAllReleasesEverySinkAndRefusesLaterAdvise) {
    PointRef point = NewPoint();
    SinkRef a = NewSink(), b = NewSink();
    DWORD ca = 0, cb = 0;
    ASSERT_EQ(point->Advise(a->Unknown(), &ca), S_OK);
    ASSERT_EQ(point->Advise(b->Unknown(), &cb), S_OK);
    point->DisconnectAll();
    EXPECT_EQ(a->Refs(), 1u);
    EXPECT_EQ(b->Refs(), 1u);
    EXPECT_EQ(point->SinkCount(), 0u);
    // Delivering with no sinks left still succeeds; Deliver expects S_OK.
    Deliver(*point);
    EXPECT_EQ(a->Deliveries(), 0);
    EXPECT_EQ(point->Unadvise(ca), CONNECT_E_NOCONNECTION);

    DWORD cookie = 77;
    // Disconnecting is final. The sink was accepted before, so only the state of the point can be
    // the reason for this refusal.
    EXPECT_EQ(point->Advise(a->Unknown(), &cookie), E_UNEXPECTED);
    EXPECT_EQ(cookie, 0u);
    EXPECT_EQ(a->Refs(), 1u);

    // The source goes away while Advise is asking the sink for its interface.
    PointRef late = NewPoint();
    SinkRef c = NewSink();
    // Advise must look at the disconnected state after the query as well as before it. Otherwise
    // this sink would be added to a point that nobody disconnects again.
    c->onQuery = [&] { late->DisconnectAll(); };
    EXPECT_EQ(late->Advise(c->Unknown(), &cookie), E_UNEXPECTED);
    EXPECT_EQ(c->Refs(), 1u);
    EXPECT_EQ(late->SinkCount(), 0u);
}

TEST_F(ConnectionPointTest, AnswersItsOwnInterfacesOnly) {
    PointRef point = NewPoint();
    IConnectionPoint* self = point.get();
    void* unknown = nullptr;
    void* cp = nullptr;
    ASSERT_EQ(point->QueryInterface(IID_IUnknown, &unknown), S_OK);
    ASSERT_EQ(point->QueryInterface(IID_IConnectionPoint, &cp), S_OK);
    EXPECT_EQ(unknown, self);
    EXPECT_EQ(cp, self);
    // One reference from creation and two from the queries make 3, and this call makes 4. The
    // three releases below leave the one that PointRef gives back.
    EXPECT_EQ(point->AddRef(), 4u);
    EXPECT_EQ(point->Release(), 3u);
    EXPECT_EQ(point->Release(), 2u);
    EXPECT_EQ(point->Release(), 1u);

    void* other = &cp;
    // The interface it delivers to is not one that it implements itself, so the point must refuse
    // it and clear the pointer.
    EXPECT_EQ(point->QueryInterface(IID_ITestEvents, &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
}

TEST_F(ConnectionPointTest, SinkMayUnadviseItselfOrDisconnectAllDuringDelivery) {
    PointRef point = NewPoint();
    SinkRef a = NewSink(), b = NewSink(), c = NewSink();
    DWORD ca = 0, cb = 0, cc = 0;
    // The cookie is captured by reference, because the Advise that fills it comes later.
    b->onEvent = [&] { EXPECT_EQ(point->Unadvise(cb), S_OK); };
    ASSERT_EQ(point->Advise(a->Unknown(), &ca), S_OK);
    ASSERT_EQ(point->Advise(b->Unknown(), &cb), S_OK);
    ASSERT_EQ(point->Advise(c->Unknown(), &cc), S_OK);

    Deliver(*point);
    // Checked once the delivery is over: the reference that kept b alive during its own callback
    // must be gone too.
    EXPECT_EQ(b->Refs(), 1u);
    Deliver(*point);
    EXPECT_EQ(a->Deliveries(), 2);
    // The second round must skip b but still reach a and c, so removal during a delivery costs no
    // other sink its event.
    EXPECT_EQ(b->Deliveries(), 1);
    EXPECT_EQ(c->Deliveries(), 2);
    EXPECT_EQ(point->SinkCount(), 2u);

    // Empties the list while it is being walked. Only after ForEachSink returns are both sinks
    // expected back at the test's single reference.
    point->ForEachSink([&](IUnknown*) { point->DisconnectAll(); });
    EXPECT_EQ(a->Refs(), 1u);
    EXPECT_EQ(c->Refs(), 1u);
    EXPECT_EQ(point->SinkCount(), 0u);
}

// A sink's last Release may call back into the point; each of these would deadlock
// if it ran under the point's lock.
TEST_F(ConnectionPointTest, ReleasesSinksOutsideItsLock) {
    // Each drop function takes away the point's last hold on the sink in a different way; those
    // that need no cookie ignore it.
    struct Case {
        const char* name;
        std::function<void(ConnectionPoint&, DWORD)> drop;
    };
    const Case cases[] = {
        {"Unadvise", [](ConnectionPoint& p, DWORD cookie) { p.Unadvise(cookie); }},
        {"DisconnectAll", [](ConnectionPoint& p, DWORD) { p.DisconnectAll(); }},
        {"end of a delivery that unadvised it",
         [](ConnectionPoint& p, DWORD cookie) { p.ForEachSink([&](IUnknown*) { p.Unadvise(cookie); }); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PointRef point = NewPoint();
        TestSink* sink = TestSink::Create();
        bool calledBack = false;
        // Asks the point for its count from inside the sink's last release. The expected 0 also
        // means that the connection is removed from the list before its reference is dropped.
        sink->onFinalRelease = [&] {
            EXPECT_EQ(point->SinkCount(), 0u);
            calledBack = true;
        };
        DWORD cookie = 0;
        ASSERT_EQ(point->Advise(sink->Unknown(), &cookie), S_OK);
        sink->Release();  // the point now holds the last reference
        c.drop(*point, cookie);
        // Without this check a leaked sink would pass unnoticed here, as its hook and the
        // expectation inside it would not run.
        EXPECT_TRUE(calledBack);
    }
}

// Four threads deliver while a fifth keeps connecting and disconnecting short-lived sinks. The
// sink that stays connected must get every event exactly once, 4 * 20000 = 80000 in all.
TEST_F(ConnectionPointTest, DeliversFromManyThreadsWhileSinksComeAndGo) {
    constexpr int kDeliverers = 4;
    constexpr int kRounds = 20000;
    PointRef point = NewPoint();
    SinkRef stable = NewSink();
    DWORD stableCookie = 0;
    ASSERT_EQ(point->Advise(stable->Unknown(), &stableCookie), S_OK);

    // Counts the deliverers still at work, which tells the churning thread when it may stop.
    std::atomic<int> delivering{kDeliverers};
    std::vector<std::thread> threads;
    for (int i = 0; i < kDeliverers; ++i) {
        threads.emplace_back([&] {
            for (int r = 0; r < kRounds; ++r)
                point->ForEachSink<ITestEvents>([](ITestEvents* sink) { sink->OnEvent(); });
            --delivering;
        });
    }
    std::atomic<int> churned{0}, failures{0};
    threads.emplace_back([&] {
        // Continues while anyone delivers and for at least 100 rounds, so the sinks also come and
        // go when the deliverers finish early.
        while (delivering > 0 || churned < 100) {
            TestSink* transient = TestSink::Create();
            DWORD cookie = 0;
            if (point->Advise(transient->Unknown(), &cookie) != S_OK) ++failures;
            // The point holds the last reference: a delivery still using the sink must
            // keep it alive on its own.
            transient->Release();
            std::this_thread::yield();
            // The transient pointer must not be used from here on: this call can drop the last
            // reference, unless a delivery still holds one. The cookie is all that is needed.
            if (point->Unadvise(cookie) != S_OK) ++failures;
            ++churned;
        }
    });
    // The checks below need all threads finished; a delivery in progress could still hold a sink
    // and raise the counts.
    for (std::thread& t : threads) t.join();

    EXPECT_EQ(failures, 0);
    EXPECT_EQ(stable->Deliveries(), kDeliverers * kRounds) << "a delivery to an advised sink was lost or doubled";
    EXPECT_EQ(stable->Refs(), 2u);
    EXPECT_EQ(point->SinkCount(), 1u);
    EXPECT_EQ(g_liveSinks, 1) << "a transient sink was not released";
    point->DisconnectAll();
    EXPECT_EQ(stable->Refs(), 1u);
}

// A container keeps one point per interface id: a second Add of the same id is refused, and Find
// hands out the point that is already there.
TEST_F(ConnectionPointTest, ContainerFindsThePointForAnOutgoingInterface) {
    ConnectionPointContainer points;
    ASSERT_EQ(points.Add(IID_ITestEvents), S_OK);
    ASSERT_EQ(points.Add(IID_IDispatch), S_OK);
    EXPECT_EQ(points.Add(IID_ITestEvents), E_INVALIDARG);

    IConnectionPoint* cp = nullptr;
    ASSERT_EQ(points.Find(IID_ITestEvents, &cp), S_OK);
    ASSERT_NE(cp, nullptr);
    EXPECT_EQ(cp, points.Point(IID_ITestEvents));
    // The container's reference, the one from Find and this one make 3.
    EXPECT_EQ(cp->AddRef(), 3u) << "Find should hand out exactly one reference";
    cp->Release();

    // Preset to a valid pointer so that the failed search must be seen to clear it.
    IConnectionPoint* none = cp;
    EXPECT_EQ(points.Find(IID_ITestOther, &none), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(points.Point(IID_ITestOther), nullptr);
    EXPECT_EQ(points.Find(IID_ITestEvents, nullptr), E_POINTER);
    cp->Release();
}

// The reference from Find keeps the point alive after the container is destroyed, so its state can
// still be examined from outside.
TEST_F(ConnectionPointTest, ContainerDisconnectsItsPointsWhenTheSourceGoes) {
    SinkRef sink = NewSink();
    IConnectionPoint* cp = nullptr;
    {
        ConnectionPointContainer points;
        ASSERT_EQ(points.Add(IID_ITestEvents), S_OK);
        ASSERT_EQ(points.Find(IID_ITestEvents, &cp), S_OK);
        DWORD cookie = 0;
        ASSERT_EQ(cp->Advise(sink->Unknown(), &cookie), S_OK);
        EXPECT_EQ(sink->Refs(), 2u);
    }
    // The client's hold on the point does not prolong the connection: the container's end must
    // release the sink even though the point lives on.
    EXPECT_EQ(sink->Refs(), 1u);
    // A client may keep the point past its source; it takes no more sinks.
    DWORD cookie = 77;
    EXPECT_EQ(cp->Advise(sink->Unknown(), &cookie), E_UNEXPECTED);
    EXPECT_EQ(sink->Refs(), 1u);
    // Gives back the reference from Find, the only one the test holds on the point.
    cp->Release();
}
