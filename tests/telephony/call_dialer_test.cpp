/*
 * Drives CCallDialer against scripted telephony doubles and checks its return codes, message
 * boxes, reference counts and the order of the recorded calls. The fixture queues a TAPI object
 * whose address yields a prepared call, and PlaceCall takes that through COM start-up, address
 * search, call creation, terminal selection and Connect. A table then breaks single steps and
 * states what the dialer must still hold afterwards. The dialer and g_pCurrentCall share one
 * reference to the call, so the tests clear the global by hand once Shutdown has given that
 * reference up.
 */
#include "allocation_faults.h"
#include "call_control_fixture.h"
#include "call_dialer.h"
#include "show_message.h"

namespace tapi_double {
namespace {

// Differs from the E_FAIL and E_OUTOFMEMORY the dialer produces itself, so getting it back proves
// that the failing step's own code was passed on.
const HRESULT kBroken = MakeHResult(0x8004ABCDu);
const wchar_t* const kDestination = L"bob@example.org";

class DialerTest : public CallControlTest {
protected:
    // One usable address with devices, whose CreateCall gives `call`.
    void SetUp() override {
        // Runs first because it records the COM count that ComCount() subtracts; a count taken
        // after PlaceCall would hide a leak.
        CallControlTest::SetUp();
        address = world.NewAddress("addr", kEmail | LINEADDRESSTYPE_IPADDRESS, kAudio | kVideo);
        address->AddDevices();
        call = world.NewCall("call", address);
        // Direction decides the device: the audio render stream gets the speaker, while the video
        // capture stream gets the camera and also a preview window.
        call->streams = {world.NewStream("audioIn", kAudio, TD_RENDER), world.NewStream("videoOut", kVideo, TD_CAPTURE)};
        address->nextCall = call;
        tapi = NextTapi("tapi", {address});
    }

    FakeAddress* address = nullptr;
    FakeCall* call = nullptr;
    FakeTapi* tapi = nullptr;
};

TEST_F(DialerTest, PlacesTheCallAndShutsDown) {
    CCallDialer dialer;
    EXPECT_EQ(dialer.PlaceCall(kEmail, kDestination), S_OK);

    EXPECT_EQ(dialer.m_hWndOwner, kMainWnd);
    // m_pCall and the global hold the same interface pointer, but the call's count is expected to
    // be 1 below, so the global owns nothing.
    EXPECT_EQ(dialer.m_pCall, call->control());
    EXPECT_EQ(g_pCurrentCall, call->control());
    EXPECT_EQ(dialer.m_pAddress, static_cast<ITAddress*>(address));
    EXPECT_EQ(ComCount(), 1);
    EXPECT_TRUE(TakeBoxTexts().empty());
    // A dialer places calls and does not register for incoming ones, yet it still connects one
    // event sink.
    EXPECT_TRUE(tapi->registrations.empty());
    EXPECT_EQ(tapi->connectionPoint()->Sinks().size(), 1u);
    // Trace picks journal entries by prefix and keeps their order. The filter 28 is 4 + 8 + 16,
    // the three event kinds. In CreateCall, 4 is the e-mail address type and 32776 is 32768 + 8,
    // video plus audio, because this address supports both. Terminals have to be selected before
    // Connect.
    EXPECT_EQ(world.Trace({"COM.CoI", "COM.CoC", "tapi.Initialize", "tapi.put_", "addr.get_Addr", "addr.CreateCall",
                           "audioIn.SelectTerminal", "videoOut.SelectTerminal", "call.Connect"}),
              (std::vector<std::string>{"COM.CoInitialize()", "COM.CoCreateInstance(ITTAPI,1)", "tapi.Initialize()",
                                        "tapi.put_EventFilter(28)", "addr.get_AddressCapability(0)",
                                        "addr.get_AddressName()", "addr.CreateCall(\"bob@example.org\",4,32776)",
                                        "audioIn.SelectTerminal(addr.speaker)", "videoOut.SelectTerminal(addr.camera)",
                                        "videoOut.SelectTerminal(addr.window1)", "call.Connect(0)"}));
    // These set the counts that AtBaseline compares with: one reference for each pointer the
    // dialer keeps.
    world.ExpectRefs(tapi, 1);
    world.ExpectRefs(address, 1);
    world.ExpectRefs(call, 1);
    EXPECT_TRUE(world.AtBaseline()) << "the address name and destination strings are freed";

    dialer.Shutdown();
    // Shutdown has released the call this borrowed pointer refers to, so it is cleared before
    // anything can use it.
    g_pCurrentCall = nullptr;
    world.ExpectRefs(tapi, 0);
    world.ExpectRefs(address, 0);
    world.ExpectRefs(call, 0);
    EXPECT_EQ(world.Trace({"call.Disconnect", "tapi.Shutdown"}),
              (std::vector<std::string>{"call.Disconnect(0)", "tapi.Shutdown()"}));
    EXPECT_EQ(dialer.m_pCall, nullptr);
    EXPECT_EQ(dialer.m_pAddress, nullptr);
    EXPECT_EQ(dialer.m_pTapi, nullptr);
    EXPECT_EQ(ComCount(), 0);
}

// One row of the outcome table: which operations fail, then what PlaceCall returns, shows and
// leaves held.
struct PlaceCase {
    const char* name;
    std::vector<Script> scripts;
    HRESULT result;
    std::vector<std::string> boxes;
    bool holdsTapi, holdsAddress, holdsCall;
    // Untouched means the adopted call is still current, Empty means the global was cleared, and
    // NewCall means it points at the dialled call.
    enum { Untouched, Empty, NewCall } current;
    // COM initialisations still outstanding after PlaceCall; a failure past CoInitialize leaves 1
    // for a later Shutdown or the fixture to give back.
    int comCount;
    bool sinkAllocationFails = false;
};
// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of its raw
// bytes.
void PrintTo(const PlaceCase& c, std::ostream* os) { *os << c.name; }

// Mixes in the parameter interface directly, since CallControlTestWithParam would lack
// DialerTest's address and call.
class DialerOutcomeTest : public DialerTest, public ::testing::WithParamInterface<PlaceCase> {};

TEST_P(DialerOutcomeTest, ShowsItsMessageAndKeepsWhatItShould) {
    const auto& c = GetParam();
    // An adopted incoming call is current when the user clicks CALL.
    auto* adopted = world.NewCall("adopted");
    // No reference is taken for the adopted call, so its count must still be 0 at the end; the
    // dialer may replace this pointer but not release through it.
    g_pCurrentCall = adopted->control();
    Apply(world, c.scripts);
    // The switch works once, on the next nothrow allocation, so it is set after the doubles have
    // been built.
    if (c.sinkAllocationFails) FailNextNothrowNew();
    CCallDialer dialer;
    // A box is shown only after what it reports is done with.
    struct AtBox {
        LONG callRefs;
        bool dialerHoldsCall;
        ITBasicCallControl* current;
    };
    std::vector<AtBox> atBox;
    // Takes the snapshot while the box is being shown. Checking after PlaceCall returns could not
    // tell whether the clean-up came before or after the message.
    boxes::OnShow([&](const ShownMessageBox&) {
        atBox.push_back({call->refs(), dialer.m_pCall != nullptr, g_pCurrentCall});
    });

    EXPECT_EQ(dialer.PlaceCall(kEmail, kDestination), c.result);

    EXPECT_EQ(TakeBoxTexts(), c.boxes);
    for (const auto& at : atBox) {
        // Matters most for CallNotConnected, where a call did exist: it must already be released,
        // and both pointers cleared, when the box appears.
        EXPECT_EQ(at.callRefs, 0);
        EXPECT_FALSE(at.dialerHoldsCall);
        EXPECT_EQ(at.current, c.current == PlaceCase::Untouched ? adopted->control() : nullptr);
    }
    EXPECT_EQ(dialer.m_pCall != nullptr, c.holdsCall);
    EXPECT_EQ(dialer.m_pTapi != nullptr, c.holdsTapi);
    EXPECT_EQ(dialer.m_pAddress != nullptr, c.holdsAddress);
    // Ties each count to its member pointer: held means exactly one reference, not held means
    // none.
    EXPECT_EQ(tapi->refs(), c.holdsTapi ? 1 : 0);
    EXPECT_EQ(address->refs(), c.holdsAddress ? 1 : 0);
    EXPECT_EQ(call->refs(), c.holdsCall ? 1 : 0);
    EXPECT_EQ(ComCount(), c.comCount);
    switch (c.current) {
    case PlaceCase::Untouched:
        EXPECT_EQ(g_pCurrentCall, adopted->control());
        break;
    case PlaceCase::Empty:
        EXPECT_EQ(g_pCurrentCall, nullptr);
        break;
    case PlaceCase::NewCall:
        EXPECT_EQ(g_pCurrentCall, call->control());
        break;
    }
    EXPECT_TRUE(world.Trace({"adopted."}).empty()) << "the adopted call is never touched";
    EXPECT_EQ(adopted->refs(), 0);
    // Rows without a TAPI object skip Shutdown; the COM count they leave raised is given back by
    // the fixture's TearDown.
    if (c.holdsTapi) dialer.Shutdown();
    g_pCurrentCall = nullptr;
}

// The three flags after the box texts are TAPI object, address and call. Initialize must return
// S_OK exactly, so S_FALSE ends the attempt and is itself the result. NoSuitableAddress gives
// E_FAIL rather than kBroken because the search passes over a failing address and then runs out.
// The adopted call stays current until CreateCall is reached; from there a failure leaves the
// global empty.
INSTANTIATE_TEST_SUITE_P(
    Table, DialerOutcomeTest,
    ::testing::Values(
        PlaceCase{"ComRefuses", {{"COM.CoInitialize", kBroken}}, kBroken, {}, false, false, false, PlaceCase::Untouched,
                  0},
        PlaceCase{"TapiNotCreated", {{"COM.CoCreateInstance", kBroken}}, kBroken, {"CoCreateInstance on TAPI failed"},
                  false, false, false, PlaceCase::Untouched, 1},
        PlaceCase{"InitializeFails", {{"tapi.Initialize", kBroken}}, kBroken, {"TAPI failed to initialize"}, false,
                  false, false, PlaceCase::Untouched, 1},
        PlaceCase{"InitializeSucceedsButNotWithSOk", {{"tapi.Initialize", S_FALSE}}, S_FALSE,
                  {"TAPI failed to initialize"}, false, false, false, PlaceCase::Untouched, 1},
        PlaceCase{"SinkCannotBeAllocated", {}, E_OUTOFMEMORY, {}, false, false, false, PlaceCase::Untouched, 1, true},
        PlaceCase{"AddressesUnlisted", {{"tapi.EnumerateAddresses", kBroken}}, kBroken,
                  {"Could not find a TAPI address for making calls."}, true, false, false, PlaceCase::Untouched, 1},
        PlaceCase{"NoSuitableAddress", {{"addr.get_AddressCapability", kBroken}}, E_FAIL,
                  {"Could not find a TAPI address for making calls."}, true, false, false, PlaceCase::Untouched, 1},
        PlaceCase{"CallNotCreated", {{"addr.CreateCall", kBroken}}, kBroken, {"Could not create a call."}, true, true,
                  false, PlaceCase::Empty, 1},
        PlaceCase{"CallNotConnected", {{"call.Connect", kBroken}}, kBroken, {"Could not connect the call."}, true, true,
                  false, PlaceCase::Empty, 1},
        PlaceCase{"TerminalsNotSelected", {{"call.QI:ITStreamControl", kBroken}}, S_OK, {}, true, true, true,
                  PlaceCase::NewCall, 1},
        PlaceCase{"PlacedOverAnAdoptedCall", {}, S_OK, {}, true, true, true, PlaceCase::NewCall, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Terminals, sink and event filter are optional to placing a call: all three fail here, and
// Connect is still made without any message box.
TEST_F(DialerTest, ConnectsEvenWhenNoTerminalCanBeSelectedOrTheSinkIsNotConnected) {
    world.Fail("call", "QI:ITStreamControl", kBroken);
    world.Fail("tapi.cp", "Advise", kBroken);
    world.Fail("tapi", "put_EventFilter", kBroken);
    CCallDialer dialer;
    EXPECT_EQ(dialer.PlaceCall(kEmail, kDestination), S_OK);
    EXPECT_EQ(world.CountCalls("call", "Connect"), 1);
    EXPECT_TRUE(TakeBoxTexts().empty());
    EXPECT_TRUE(tapi->connectionPoint()->Sinks().empty());
    dialer.Shutdown();
}

// Which address the dialer picks: the first to pass five tests, in order.
TEST_F(CallControlTest, FindsTheFirstQualifyingAddressInOrder) {
    // The first five addresses each fail a different test: no capability interface, unreadable
    // capability, no matching type, no audio, no readable name.
    auto* noCaps = world.NewAddress("noCaps", kEmail, kAudio);
    world.Fail("noCaps", "QI:ITAddressCapabilities", E_NOINTERFACE);
    auto* capsFail = world.NewAddress("capsFail", kEmail, kAudio);
    world.Fail("capsFail", "get_AddressCapability", kBroken);
    auto* wrongType = world.NewAddress("wrongType", LINEADDRESSTYPE_IPADDRESS | LINEADDRESSTYPE_DOMAINNAME, kAudio);
    auto* videoOnly = world.NewAddress("videoOnly", kEmail, kVideo);
    auto* nameless = world.NewAddress("nameless", kEmail, kAudio);
    world.Fail("nameless", "get_AddressName", kBroken);
    // Qualifies through the e-mail bit alone among its three types, and it stands before
    // withVideo, which therefore must not be asked anything.
    auto* audioOnly = world.NewAddress("audioOnly", LINEADDRESSTYPE_SDP | kEmail | LINEADDRESSTYPE_IPADDRESS, kAudio);
    auto* withVideo = world.NewAddress("withVideo", kEmail, kAudio | kVideo);
    auto* call = world.NewCall("call");
    audioOnly->nextCall = call;
    auto* tapi = NextTapi("tapi", {noCaps, capsFail, wrongType, videoOnly, nameless, audioOnly, withVideo});

    CCallDialer dialer;
    EXPECT_EQ(dialer.PlaceCall(kEmail, kDestination), S_OK);

    EXPECT_EQ(dialer.m_pAddress, static_cast<ITAddress*>(audioOnly));
    // The trace shows where each address drops out. noCaps has no get_ entry, wrongType is not
    // asked about media, and videoOnly is asked for audio (8) but not for its name.
    EXPECT_EQ(world.Trace({"noCaps.get_", "capsFail.get_", "wrongType.", "videoOnly.", "nameless.get_", "withVideo."}),
              (std::vector<std::string>{
                  "capsFail.get_AddressCapability(0)", "wrongType.QueryInterface(ITAddressCapabilities)",
                  "wrongType.get_AddressCapability(0)", "videoOnly.QueryInterface(ITAddressCapabilities)",
                  "videoOnly.get_AddressCapability(0)", "videoOnly.QueryInterface(ITMediaSupport)",
                  "videoOnly.QueryMediaType(8)", "nameless.get_AddressCapability(0)", "nameless.get_AddressName()"}));
    // The media argument is 8, audio alone, since the chosen address has no video.
    EXPECT_EQ(world.Trace({"audioOnly.CreateCall"}),
              std::vector<std::string>{"audioOnly.CreateCall(\"bob@example.org\",4,8)"});
    EXPECT_EQ(tapi->refs(), 1);
    dialer.Shutdown();
    g_pCurrentCall = nullptr;
}

TEST_F(CallControlTest, OneAddressTypeBitInCommonIsEnough) {
    auto* address = world.NewAddress("addr", kEmail, kAudio);
    address->nextCall = world.NewCall("call");
    NextTapi("tapi", {address});
    CCallDialer dialer;
    // Two types are requested and the address offers just one of them; a test for all requested
    // bits would turn it down.
    EXPECT_EQ(dialer.PlaceCall(kEmail | LINEADDRESSTYPE_IPADDRESS, kDestination), S_OK);
    dialer.Shutdown();
    g_pCurrentCall = nullptr;
}

TEST_F(CallControlTest, AFailedPlaceCallIsCleanedUpByTheNext) {
    auto* address = world.NewAddress("addr", kEmail, kAudio);
    auto* call = world.NewCall("call");
    address->nextCall = call;
    // Each PlaceCall creates a new TAPI object, so three attempts need three in the queue.
    auto* first = NextTapi("first", {address});
    auto* second = NextTapi("second", {address});
    auto* third = NextTapi("third", {address});
    CCallDialer dialer;

    // The last argument limits the failure to the first CreateCall, so the third attempt can
    // succeed on the same address.
    world.Fail("addr", "CreateCall", kBroken, 1);  // leaves TAPI object and address behind
    EXPECT_EQ(dialer.PlaceCall(kEmail, kDestination), kBroken);
    EXPECT_EQ(ComCount(), 1);
    world.Fail("second", "EnumerateAddresses", kBroken);  // leaves a TAPI object behind
    EXPECT_EQ(dialer.PlaceCall(kEmail, kDestination), kBroken);
    EXPECT_EQ(first->refs(), 0);
    EXPECT_EQ(address->refs(), 0);
    EXPECT_EQ(world.CountCalls("first", "Shutdown"), 1);
    // Still 1: the second attempt gave back the first one's count before keeping its own.
    EXPECT_EQ(ComCount(), 1);

    EXPECT_EQ(dialer.PlaceCall(kEmail, kDestination), S_OK);
    EXPECT_EQ(second->refs(), 0);
    EXPECT_EQ(world.CountCalls("second", "Shutdown"), 1);
    EXPECT_EQ(dialer.m_pTapi, static_cast<ITTAPI*>(third));
    dialer.Shutdown();
    g_pCurrentCall = nullptr;
    EXPECT_EQ(ComCount(), 0);
    // Empties the box list and checks owner, caption and flags of the boxes from the two failed
    // attempts.
    TakeBoxTexts();
}

TEST_F(DialerTest, ShutdownWithoutACallStillReleasesEverything) {
    CCallDialer dialer;
    ASSERT_EQ(dialer.PlaceCall(kEmail, kDestination), S_OK);
    // The count goes from 1 to 2 here, back to 1 when the dialer's reference is dropped, and to 0
    // at the end.
    call->AddRef();  // keep the call for the check below
    dialer.m_pCall->Release();
    dialer.m_pCall = nullptr;  // as after the far end's end was handled elsewhere
    g_pCurrentCall = nullptr;
    world.ClearJournal();

    dialer.Shutdown();
    // Without a call there is no Disconnect, and TAPI is shut down before COM is uninitialised.
    EXPECT_EQ(world.Trace(), (std::vector<std::string>{"tapi.Shutdown()", "COM.CoUninitialize()"}));
    EXPECT_EQ(ComCount(), 0);
    call->Release();
}

TEST_F(DialerTest, DisconnectFailureDuringShutdownStillReleases) {
    CCallDialer dialer;
    ASSERT_EQ(dialer.PlaceCall(kEmail, kDestination), S_OK);
    // Set after the call is up, so that only Shutdown meets the failure.
    world.Fail("call", "Disconnect", kBroken);
    dialer.Shutdown();
    g_pCurrentCall = nullptr;
    EXPECT_EQ(dialer.m_pCall, nullptr);
    EXPECT_EQ(ComCount(), 0);
}

TEST_F(CallControlTest, PlaceAndShutdownCyclesLeaveNothingBehind) {
    auto* address = world.NewAddress("addr", kEmail, kAudio | kVideo);
    address->AddDevices();
    CCallDialer dialer;
    // Reuses one dialer, so a member left over from one round would disturb the next.
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        auto* call = world.NewCall("call" + std::to_string(round), address);
        call->streams = {world.NewStream("s" + std::to_string(round), kVideo, TD_RENDER)};
        address->nextCall = call;
        NextTapi("tapi" + std::to_string(round), {address});
        ASSERT_EQ(dialer.PlaceCall(kEmail, kDestination), S_OK);
        dialer.Shutdown();
        g_pCurrentCall = nullptr;
        EXPECT_EQ(ComCount(), 0);
        EXPECT_TRUE(world.AtBaseline());
    }
}

TEST_F(DialerTest, DestructionReleasesNothing) {
    {
        CCallDialer dialer;
        ASSERT_EQ(dialer.PlaceCall(kEmail, kDestination), S_OK);
        world.ClearJournal();
    }
    // The destructor makes no recorded call; cleaning up is Shutdown's job, and a dialer that is
    // merely destroyed keeps its references.
    EXPECT_TRUE(world.Calls().empty());
    EXPECT_EQ(call->refs(), 1);
    // What process end would take: give it back by hand.
    call->Release();
    static_cast<ITAddress*>(address)->Release();
    static_cast<ITTAPI*>(tapi)->Release();
    // The connection point holds its own references to the sinks, apart from the TAPI object's
    // count.
    tapi->connectionPoint()->ReleaseSinks();
    g_pCurrentCall = nullptr;
}

TEST(ShowTapiMessage, CutsTextThatWouldNotFitAndKeepsItTerminated) {
    // This test uses no fixture, so it sets up the main window and empties the box list itself.
    MainWindowGuard mainWindow;
    boxes::Reset();
    std::wstring longText(300, L'x');
    ShowTapiMessage(kMainWnd, longText.c_str());
    ShowTapiMessage(nullptr, L"Could not create a call.");
    auto shown = boxes::Take();
    ASSERT_EQ(shown.size(), 2u);
    // Of 300 characters 254 arrive, while the short text below passes unchanged.
    EXPECT_EQ(shown[0].text, std::string(254, 'x'));
    EXPECT_EQ(shown[1].text, "Could not create a call.");
    EXPECT_EQ(shown[1].owner, nullptr);
    EXPECT_EQ(shown[1].caption, "gszTapi30");
    EXPECT_EQ(shown[1].type, MB_OK);
}

}  // namespace
}  // namespace tapi_double
