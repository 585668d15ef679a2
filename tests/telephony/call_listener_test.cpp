/*
 * Drives CCallListener through Start, AnswerCall and Shutdown on telephony doubles. Start creates
 * the TAPI object, connects the event sink and registers for calls on the addresses that support
 * audio; a table shows which failing steps end it and which are passed over. The answering tests
 * then give the listener a call that is already adopted, as its m_pCall, and check terminals,
 * Answer and who still owns the call. Start must come before AnswerCall, and Shutdown returns the
 * TAPI object and the COM count, since destruction releases nothing.
 */
#include "allocation_faults.h"
#include "call_control_fixture.h"
#include "call_listener.h"

namespace tapi_double {
namespace {

// A code of its own, so a result equal to it must have come from the scripted step.
const HRESULT kBroken = MakeHResult(0x80045678u);

// Adds nothing to the fixture but gives these tests their own suite name and AnswerTest a base.
class ListenerTest : public CallControlTest {};

TEST_F(ListenerTest, StartsListeningOnEveryAudioAddressAndShutsDown) {
    auto* audio = world.NewAddress("audio", kEmail, kAudio);
    auto* both = world.NewAddress("both", kEmail, kAudio | kVideo);
    auto* videoOnly = world.NewAddress("videoOnly", kEmail, kVideo);
    // The video-only address sits in the middle, which shows that skipping it does not end the
    // loop.
    auto* tapi = NextTapi("tapi", {audio, videoOnly, both});
    CCallListener listener;

    EXPECT_EQ(listener.Start(), S_OK);

    EXPECT_EQ(listener.m_pTapi, static_cast<ITTAPI*>(tapi));
    EXPECT_EQ(listener.m_hWndOwner, kMainWnd);
    EXPECT_EQ(ComCount(), 1);
    // The sink and filter are in place before the first registration, so a call arriving at once
    // already has a receiver. In RegisterCallNotifications the two -1 values are VARIANT_TRUE for
    // monitor and owner; the media value is 8 for audio alone and 32776 (32768 + 8) where the
    // address also has video.
    EXPECT_EQ(world.Trace({"COM.Co", "tapi.Initialize", "tapi.cp.Advise", "tapi.put_", "tapi.Enumerate", "tapi.Register"}),
              (std::vector<std::string>{"COM.CoInitialize()", "COM.CoCreateInstance(ITTAPI,1)", "tapi.Initialize()",
                                        "tapi.cp.Advise(foreign)", "tapi.put_EventFilter(28)", "tapi.EnumerateAddresses()",
                                        "tapi.RegisterCallNotifications(audio,-1,-1,8,0)",
                                        "tapi.RegisterCallNotifications(both,-1,-1,32776,0)"}));
    EXPECT_EQ(tapi->connectionPoint()->Sinks().size(), 1u);
    EXPECT_TRUE(TakeBoxTexts().empty());
    world.ExpectRefs(tapi, 1);
    EXPECT_TRUE(world.AtBaseline()) << "only the TAPI object is held while listening";

    listener.Shutdown();
    world.ExpectRefs(tapi, 0);
    EXPECT_EQ(listener.m_pTapi, nullptr);
    EXPECT_EQ(world.CountCalls("tapi", "Shutdown"), 1);
    EXPECT_EQ(ComCount(), 0);
    // Shutdown also empties the connection point, so no sink outlives the listener's use of it.
    EXPECT_TRUE(tapi->connectionPoint()->Sinks().empty());
}

// One row of the Start table: the steps that fail, then the result, the boxes and what is left
// behind.
struct StartCase {
    const char* name;
    std::vector<Script> scripts;
    HRESULT result;
    std::vector<std::string> boxes;
    bool holdsTapi;
    bool tapiShutDown;  // the object was told to shut down before its release
    bool sinkConnected;
    int comCount;
    // Removes the class registration altogether, unlike a scripted CoCreateInstance failure, so
    // the error comes from the lookup itself.
    bool classMissing = false;
    bool sinkAllocationFails = false;
};
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class ListenerStartTest : public CallControlTestWithParam<StartCase> {};

TEST_P(ListenerStartTest, ReportsItsOwnFailures) {
    const auto& c = GetParam();
    auto* a1 = world.NewAddress("a1", kEmail, kAudio);
    auto* a2 = world.NewAddress("a2", kEmail, kAudio);
    auto* tapi = NextTapi("tapi", {a1, a2});
    // Done after the object is queued, so the queued object exists but must stay unused.
    if (c.classMissing) korvane::com::RevokeClassFactory(CLSID_TAPI);
    Apply(world, c.scripts);
    if (c.sinkAllocationFails) FailNextNothrowNew();
    CCallListener listener;

    EXPECT_EQ(listener.Start(), c.result);

    EXPECT_EQ(TakeBoxTexts(), c.boxes);
    EXPECT_EQ(listener.m_pTapi != nullptr, c.holdsTapi);
    EXPECT_EQ(tapi->refs(), c.holdsTapi ? 1 : 0);
    // Separates two ways of giving up: an object that failed to initialise is just released, an
    // initialised one is shut down first.
    EXPECT_EQ(world.CountCalls("tapi", "Shutdown"), c.tapiShutDown ? 1 : 0);
    EXPECT_EQ(tapi->connectionPoint()->Sinks().size(), c.sinkConnected ? 1u : 0u);
    EXPECT_EQ(ComCount(), c.comCount);
    // A failed Start keeps no TAPI object; its remaining COM count is returned by the fixture.
    if (c.holdsTapi) listener.Shutdown();
}

// Creating, initialising, allocating the sink and listing addresses are fatal; connecting the
// sink, setting the filter and registering are not. Unlike the dialer, Start accepts any success
// from Initialize, so S_FALSE there still gives S_OK. AddressesUnlisted ends with no sink because
// Shutdown drops the one already connected. EnumerationBreaksOff fails at the second Next and
// keeps listening on what came before.
INSTANTIATE_TEST_SUITE_P(
    Table, ListenerStartTest,
    ::testing::Values(
        StartCase{"ComRefuses", {{"COM.CoInitialize", kBroken}}, kBroken, {}, false, false, false, 0},
        StartCase{"NoTapiClass", {}, REGDB_E_CLASSNOTREG, {"CoCreateInstance on TAPI failed"}, false, false, false, 1,
                  true},
        StartCase{"TapiNotCreated", {{"COM.CoCreateInstance", kBroken}}, kBroken, {"CoCreateInstance on TAPI failed"},
                  false, false, false, 1},
        StartCase{"InitializeFails", {{"tapi.Initialize", kBroken}}, kBroken, {"TAPI failed to initialize"}, false,
                  false, false, 1},
        StartCase{"InitializeSucceedsOtherwise", {{"tapi.Initialize", S_FALSE}}, S_OK, {}, true, false, true, 1},
        StartCase{"NoConnectionPointContainer", {{"tapi.QI:IConnectionPointContainer", E_NOINTERFACE}}, S_OK, {}, true,
                  false, false, 1},
        StartCase{"NoConnectionPoint", {{"tapi.FindConnectionPoint", kBroken}}, S_OK, {}, true, false, false, 1},
        StartCase{"AdviseFails", {{"tapi.cp.Advise", kBroken}}, S_OK, {}, true, false, false, 1},
        StartCase{"EventFilterFails", {{"tapi.put_EventFilter", kBroken}}, S_OK, {}, true, false, true, 1},
        StartCase{"AddressesUnlisted", {{"tapi.EnumerateAddresses", kBroken}}, kBroken,
                  {"Could not find any addresses to listen on"}, false, true, false, 1},
        StartCase{"EnumerationBreaksOff", {{"tapi.addresses.Next", kBroken, 2}}, S_OK, {}, true, false, true, 1},
        StartCase{"RegistrationFails", {{"tapi.RegisterCallNotifications", kBroken}}, S_OK, {}, true, false, true, 1},
        StartCase{"SinkCannotBeAllocated", {}, E_OUTOFMEMORY, {}, false, true, false, 1, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ListenerTest, RegistersWhatIsLeftWhenSomeAddressesFailOrLackAudio) {
    auto* first = world.NewAddress("first", kEmail, kAudio);
    auto* mute = world.NewAddress("mute", kEmail, kVideo);
    auto* noSupport = world.NewAddress("noSupport", kEmail, kAudio);
    auto* last = world.NewAddress("last", kEmail, kAudio | kVideo);
    auto* tapi = NextTapi("tapi", {first, mute, noSupport, last});
    world.Fail("noSupport", "QI:ITMediaSupport", E_NOINTERFACE);
    // Only the first registration fails, which is the one for the address called first.
    world.Fail("tapi", "RegisterCallNotifications", kBroken, 1);
    CCallListener listener;

    EXPECT_EQ(listener.Start(), S_OK);

    ASSERT_EQ(tapi->registrations.size(), 1u);
    EXPECT_EQ(tapi->registrations[0].address, "last");
    // Two attempts, for first and last: mute has no audio and noSupport cannot be asked, so
    // neither gets that far.
    EXPECT_EQ(world.CountCalls("tapi", "RegisterCallNotifications"), 2);
    listener.Shutdown();
}

TEST_F(ListenerTest, NoAudioAddressIsNoFailure) {
    NextTapi("tapi", {world.NewAddress("v", kEmail, kVideo)});
    CCallListener listener;
    EXPECT_EQ(listener.Start(), S_OK);
    EXPECT_TRUE(TakeBoxTexts().empty());
    // With no audio address there is nothing to register, yet Start succeeds and keeps its TAPI
    // object.
    EXPECT_EQ(world.CountCalls("tapi", "RegisterCallNotifications"), 0);
    listener.Shutdown();
}

// A listener holding an adopted, offered call with audio and video streams.
class AnswerTest : public ListenerTest {
protected:
    void SetUp() override {
        ListenerTest::SetUp();
        address = world.NewAddress("addr", kEmail, kAudio | kVideo);
        address->AddDevices();
        tapi = NextTapi("tapi", {address});
        call = world.NewCall("call", address);
        call->streams = {world.NewStream("audioOut", kAudio, TD_CAPTURE), world.NewStream("videoIn", kVideo, TD_RENDER)};
        // A fatal failure here keeps the test body from running with a listener that never
        // started.
        ASSERT_EQ(listener.Start(), S_OK);
        call->AddRef();  // the dispatcher's adoption
        g_pCurrentCall = call->control();
        // The adoption's single reference passes to the listener; no second one is added, so
        // releasing m_pCall once must bring the count to 0.
        listener.m_pCall = g_pCurrentCall;  // the ANSWER handler hands it over
        world.ClearJournal();
    }
    void TearDown() override {
        // Comes before the base TearDown, which returns any COM count still raised; the other way
        // round, Shutdown would return the same count a second time.
        if (listener.m_pTapi) listener.Shutdown();
        ListenerTest::TearDown();
    }

    FakeAddress* address = nullptr;
    FakeTapi* tapi = nullptr;
    FakeCall* call = nullptr;
    CCallListener listener;
};

TEST_F(AnswerTest, SelectsTerminalsThenAnswersAndKeepsTheCall) {
    EXPECT_EQ(listener.AnswerCall(), S_OK);
    // A capture stream gets the microphone and a render stream gets the video window, both before
    // Answer. Disconnect is among the prefixes to prove that it is absent.
    EXPECT_EQ(world.Trace({"audioOut.SelectTerminal", "videoIn.SelectTerminal", "call.Answer", "call.Disconnect"}),
              (std::vector<std::string>{"audioOut.SelectTerminal(addr.microphone)", "videoIn.SelectTerminal(addr.window1)",
                                        "call.Answer()"}));
    EXPECT_EQ(listener.m_pCall, call->control());
    EXPECT_EQ(call->refs(), 1);
    EXPECT_TRUE(TakeBoxTexts().empty());

    listener.Shutdown();
    g_pCurrentCall = nullptr;  // as the dialog does right after
    // The 0 is DC_NORMAL, an ordinary hang-up, as opposed to the rejection code 2.
    EXPECT_EQ(world.Trace({"call.Disconnect"}), std::vector<std::string>{"call.Disconnect(0)"});
    EXPECT_EQ(listener.m_pCall, nullptr);
    EXPECT_EQ(ComCount(), 0);
}

TEST_F(AnswerTest, AnswersEvenWhenNoTerminalCanBeSelected) {
    // Takes away the interface through which streams are reached; the call is still answered, just
    // without terminals.
    world.Fail("call", "QI:ITStreamControl", E_NOINTERFACE);
    EXPECT_EQ(listener.AnswerCall(), S_OK);
    EXPECT_EQ(world.CountCalls("call", "Answer"), 1);
}

// Runs once for each step that AnswerCall needs to find the call's address.
class AnswerGivesUpTest : public AnswerTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(AnswerGivesUpTest, ReleasesTheCallQuietly) {
    world.Fail("call", GetParam(), kBroken);
    EXPECT_EQ(listener.AnswerCall(), kBroken);
    EXPECT_EQ(listener.m_pCall, nullptr);
    // The global shares the released reference, so it has to be cleared together with m_pCall.
    EXPECT_EQ(g_pCurrentCall, nullptr);
    EXPECT_EQ(call->refs(), 0);
    EXPECT_EQ(world.CountCalls("call", "Answer"), 0);
    EXPECT_TRUE(TakeBoxTexts().empty());
    EXPECT_NE(listener.m_pTapi, nullptr) << "still listening";
}

// GoogleTest allows only letters, digits and underscores in these names, so "QI:ITCallInfo" loses
// its first three characters and becomes "ITCallInfo", while "get_Address" stays whole.
INSTANTIATE_TEST_SUITE_P(Steps, AnswerGivesUpTest, ::testing::Values("QI:ITCallInfo", "get_Address"),
                         [](const auto& info) { return std::string(info.param).substr(info.param[0] == 'Q' ? 3 : 0); });

TEST_F(AnswerTest, FailedAnswerKeepsTheCallForTheNextEnd) {
    world.Fail("call", "Answer", kBroken);
    EXPECT_EQ(listener.AnswerCall(), kBroken);
    // Unlike a failure before Answer, a failed Answer leaves both pointers and the reference in
    // place, and Shutdown releases the call later.
    EXPECT_EQ(listener.m_pCall, call->control());
    EXPECT_EQ(g_pCurrentCall, call->control());
    EXPECT_TRUE(TakeBoxTexts().empty());
    world.Fail("call", "Disconnect", kBroken);  // already gone at the far end: released all the same
    listener.Shutdown();
    EXPECT_EQ(call->refs(), 0);
}

TEST_F(ListenerTest, AnswerWithoutACallDoesNothing) {
    NextTapi("tapi", {});
    CCallListener listener;
    ASSERT_EQ(listener.Start(), S_OK);
    world.ClearJournal();
    // The missing call is noticed before any TAPI call is made, as the empty journal shows.
    EXPECT_EQ(listener.AnswerCall(), E_UNEXPECTED);
    EXPECT_TRUE(world.Calls().empty());

    listener.Shutdown();  // no call: no Disconnect, the rest goes on
    EXPECT_EQ(world.Trace(), (std::vector<std::string>{"tapi.Shutdown()", "COM.CoUninitialize()"}));
}

TEST_F(ListenerTest, EveryRestartIsAFreshTapiObjectAndTheComCountComesBack) {
    // Nothing is queued here, so the double makes a TAPI object by itself for each Start.
    CCallListener listener;
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(listener.Start(), S_OK);
        EXPECT_EQ(ComCount(), 1);
        listener.Shutdown();
        EXPECT_EQ(ComCount(), 0);
    }
    auto tapis = world.CreatedTapis();
    ASSERT_EQ(tapis.size(), 3u);
    // Three rounds must give three objects, each initialised once and shut down once, with no sink
    // left.
    for (auto* t : tapis) {
        EXPECT_EQ(world.CountCalls(t->name(), "Initialize"), 1);
        EXPECT_EQ(world.CountCalls(t->name(), "Shutdown"), 1);
        EXPECT_TRUE(t->connectionPoint()->Sinks().empty());
    }
}

TEST_F(ListenerTest, DestructionForgetsTheCallWithoutReleasingIt) {
    auto* call = world.NewCall("call");
    call->AddRef();
    {
        CCallListener listener;
        // Assigned without Start, so the listener has a call but no TAPI object when it is
        // destroyed.
        listener.m_pCall = call->control();
    }
    EXPECT_EQ(call->refs(), 1);
    EXPECT_TRUE(world.Calls().empty());
    call->Release();
}

}  // namespace
}  // namespace tapi_double
