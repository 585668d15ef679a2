// Calls from the line to itself: one TAPI object dials, another listens, both in
// this process, through the real SIP stack on loopback.
#include <gtest/gtest.h>

#include <string>

#include "service_fixture.h"
#include "video_window.h"

namespace korvane::telephony::testing {
namespace {

using std::chrono::seconds;

TEST(Line, AddressIsNamedByItsSipUri) {
    Client client;
    BSTR name = nullptr;
    ASSERT_EQ(S_OK, client.address->get_AddressName(&name));
    // The text is copied so that the BSTR can be freed before the check, whether or not the check
    // passes.
    std::wstring text(name);
    SysFreeString(name);
    // A result of 0 means the name starts with this text. The port after the last colon is left
    // open.
    EXPECT_EQ(0u, text.find(L"sip:tester@127.0.0.1:")) << std::string(text.begin(), text.end());
}

TEST(Line, AddressTakesEmailIpDomainAndSdpAddresses) {
    Client client;
    ITAddressCapabilities* caps = nullptr;
    ASSERT_EQ(S_OK, client.address->QueryInterface(IID_ITAddressCapabilities, reinterpret_cast<void**>(&caps)));
    LONG types = 0;
    EXPECT_EQ(S_OK, caps->get_AddressCapability(AC_ADDRESSTYPES, &types));
    caps->Release();
    // The whole mask is compared, so an added type fails as well as a missing one.
    // LINEADDRESSTYPE_PHONENUMBER is absent here, and CreateCall refuses it further down.
    EXPECT_EQ(LINEADDRESSTYPE_EMAILNAME | LINEADDRESSTYPE_IPADDRESS | LINEADDRESSTYPE_DOMAINNAME | LINEADDRESSTYPE_SDP,
              types);
}

TEST(Line, AddressCarriesAudioAndVideo) {
    Client client;
    ITMediaSupport* media = nullptr;
    ASSERT_EQ(S_OK, client.address->QueryInterface(IID_ITMediaSupport, reinterpret_cast<void**>(&media)));
    VARIANT_BOOL audio = VARIANT_FALSE, video = VARIANT_TRUE;
    media->QueryMediaType(TAPIMEDIATYPE_AUDIO, &audio);
    media->QueryMediaType(TAPIMEDIATYPE_VIDEO, &video);
    media->Release();
    EXPECT_EQ(VARIANT_TRUE, audio);
    EXPECT_EQ(VARIANT_TRUE, video);  // the test pattern stands in for a missing camera
}

// The address's terminal support: one reference, or null with a failure recorded.
ITTerminalSupport* TerminalsOf(Client& client) {
    ITTerminalSupport* terminals = nullptr;
    // This has to be an EXPECT: the ASSERT macros return without a value and cannot be used in a
    // function that returns a pointer. Callers therefore check for null themselves.
    EXPECT_EQ(S_OK, client.address->QueryInterface(IID_ITTerminalSupport, reinterpret_cast<void**>(&terminals)));
    return terminals;
}

TEST(Line, StaticTerminalsAreTheDevicesAndNoneRendersVideo) {
    Client client;
    ITTerminalSupport* terminals = TerminalsOf(client);
    ASSERT_NE(nullptr, terminals);
    for (TERMINAL_DIRECTION d : {TD_CAPTURE, TD_RENDER}) {
        ITTerminal* t = nullptr;
        ASSERT_EQ(S_OK, terminals->GetDefaultStaticTerminal(TAPIMEDIATYPE_AUDIO, d, &t));
        // Starting from TD_RENDER makes the capture round fail if get_Direction leaves the value
        // untouched.
        TERMINAL_DIRECTION got = TD_RENDER;
        t->get_Direction(&got);
        EXPECT_EQ(d, got);
        t->Release();
    }
    ITTerminal* camera = nullptr;
    ASSERT_EQ(S_OK, terminals->GetDefaultStaticTerminal(TAPIMEDIATYPE_VIDEO, TD_CAPTURE, &camera));
    LONG cameraMedia = 0;
    camera->get_MediaType(&cameraMedia);
    EXPECT_EQ(TAPIMEDIATYPE_VIDEO, cameraMedia);
    camera->Release();
    // Video is shown only in video windows: there is no static video renderer.
    ITTerminal* none = nullptr;
    EXPECT_TRUE(FAILED(terminals->GetDefaultStaticTerminal(TAPIMEDIATYPE_VIDEO, TD_RENDER, &none)));
    // A refused request must also leave the out pointer null, so that a caller has nothing to
    // release.
    EXPECT_EQ(nullptr, none);
    terminals->Release();
}

// Each of the three refused calls differs from the accepted one in a single argument: the class,
// then the direction, then the media type. That ties each E_INVALIDARG to one rule.
TEST(Line, CreateTerminalMakesOnlyVideoWindowsThatRenderVideo) {
    Client client;
    ITTerminalSupport* terminals = TerminalsOf(client);
    ASSERT_NE(nullptr, terminals);
    LPOLESTR classText = nullptr;
    ASSERT_EQ(S_OK, StringFromIID(CLSID_VideoWindowTerm, &classText));
    // StringFromIID returns COM task memory, while CreateTerminal takes a BSTR. The text is copied
    // into one, and each buffer goes back to its own allocator.
    BSTR windowClass = SysAllocString(classText);
    CoTaskMemFree(classText);
    BSTR otherClass = SysAllocString(L"{00000000-0000-0000-0000-000000000000}");
    ITTerminal* window = nullptr;
    EXPECT_EQ(E_INVALIDARG, terminals->CreateTerminal(otherClass, TAPIMEDIATYPE_VIDEO, TD_RENDER, &window));
    EXPECT_EQ(E_INVALIDARG, terminals->CreateTerminal(windowClass, TAPIMEDIATYPE_VIDEO, TD_CAPTURE, &window));
    EXPECT_EQ(E_INVALIDARG, terminals->CreateTerminal(windowClass, TAPIMEDIATYPE_AUDIO, TD_RENDER, &window));
    // One check covers all three refusals, because they share this pointer and none of them may
    // have set it.
    EXPECT_EQ(nullptr, window);
    ASSERT_EQ(S_OK, terminals->CreateTerminal(windowClass, TAPIMEDIATYPE_VIDEO, TD_RENDER, &window));
    IVideoWindow* videoWindow = nullptr;
    EXPECT_EQ(S_OK, window->QueryInterface(IID_IVideoWindow, reinterpret_cast<void**>(&videoWindow)));
    if (videoWindow != nullptr) videoWindow->Release();
    window->Release();
    SysFreeString(windowClass);
    SysFreeString(otherClass);
    terminals->Release();
}

// The first call asks for both privileges but names the address of another TAPI object. The second
// names the right address but asks for neither monitoring nor ownership.
TEST(Line, RegistrationsNeedTheObjectsOwnAddressAndAPrivilege) {
    Client client;
    Client other;
    LONG reg = 0;
    EXPECT_EQ(E_INVALIDARG, client.tapi->RegisterCallNotifications(other.address, VARIANT_TRUE, VARIANT_TRUE,
                                                                   TAPIMEDIATYPE_AUDIO, 0, &reg));
    EXPECT_EQ(E_INVALIDARG, client.tapi->RegisterCallNotifications(client.address, VARIANT_FALSE, VARIANT_FALSE,
                                                                   TAPIMEDIATYPE_AUDIO, 0, &reg));
}

TEST(Line, ASecondInitializeIsRefused) {
    Client client;
    EXPECT_EQ(E_UNEXPECTED, client.tapi->Initialize());
}

// The texts fail for different reasons: a line break that would start a new SIP header, a blank in
// the user part, and a well-formed name that does not resolve. The resolver is thus consulted
// before a call object is handed out.
TEST(Line, CreateCallRefusesBadInput) {
    Client client;
    HRESULT hr = S_OK;
    for (const wchar_t* text : {L"bob@host\r\nX: y", L"bob bob@127.0.0.1", L"x@no-such-host.invalid"}) {
        ITBasicCallControl* call = client.Call(text, &hr);
        EXPECT_EQ(E_INVALIDARG, hr);
        EXPECT_EQ(nullptr, call);
    }
    // This destination is well formed, so the two refusals below come from the address type and
    // the media type. Video is refused on its own, though it may be asked for together with audio.
    BSTR dest = SysAllocString(L"bob@127.0.0.1");
    ITBasicCallControl* call = nullptr;
    EXPECT_EQ(E_INVALIDARG, client.address->CreateCall(dest, LINEADDRESSTYPE_PHONENUMBER, TAPIMEDIATYPE_AUDIO, &call));
    EXPECT_EQ(E_INVALIDARG, client.address->CreateCall(dest, LINEADDRESSTYPE_EMAILNAME, TAPIMEDIATYPE_VIDEO, &call));
    SysFreeString(dest);
}

TEST(Call, AnsweredCallReportsStatesMediaAndEndsOnBothSides) {
    std::wstring line = OwnLine();
    Client listener;
    listener.Listen();
    Client dialer;
    // The two pointers are the two ends of one SIP call, each held by a different TAPI object.
    // Both are references that the test must release.
    auto [out, in] = DialUntilOffered(dialer, listener, line, TAPIMEDIATYPE_AUDIO, Terminals::AsTheProgram);
    ASSERT_NE(nullptr, in);
    {
        auto events = listener.sink.Events();
        // An ASSERT is needed here, because the lines below index the first two events.
        ASSERT_GE(events.size(), 2u);
        EXPECT_EQ(TE_CALLNOTIFICATION, events[0].type);
        EXPECT_EQ(CNE_OWNER, events[0].notification);  // owner and monitor: one notification, as owner
        EXPECT_EQ(CP_OWNER, events[0].privilege);
        EXPECT_EQ(TE_CALLSTATE, events[1].type);
        EXPECT_EQ(CS_OFFERING, events[1].state);
        EXPECT_EQ(in, events[1].call);  // the same call object every time
    }
    ITCallInfo* info = nullptr;
    ASSERT_EQ(S_OK, in->QueryInterface(IID_ITCallInfo, reinterpret_cast<void**>(&info)));
    // Going from the call to ITCallInfo and back must give the same pointer. Programs compare such
    // pointers to tell which call an event belongs to.
    ITBasicCallControl* again = nullptr;
    info->QueryInterface(IID_ITBasicCallControl, reinterpret_cast<void**>(&again));
    EXPECT_EQ(in, again);
    // QueryInterface added a reference even though the pointer equals the one already held.
    again->Release();
    ITAddress* callAddress = nullptr;
    ASSERT_EQ(S_OK, info->get_Address(&callAddress));
    info->Release();
    // The callee gets its terminals before it answers because this test goes on to expect active
    // streams. The ending tests below answer without selecting any here and still connect.
    SelectTerminals(callAddress, in);
    callAddress->Release();

    ASSERT_EQ(S_OK, in->Answer());
    ASSERT_TRUE(dialer.sink.WaitForState(out, CS_CONNECTED));
    ASSERT_TRUE(listener.sink.WaitForState(in, CS_CONNECTED));
    // Test tone both ways: each side sends and receives.
    for (auto* side : {&dialer, &listener}) {
        ITBasicCallControl* call = side == &dialer ? out : in;
        // Both directions must have been reported for this side's own call, in either order.
        // TD_CAPTURE is the stream it sends and TD_RENDER the one it receives.
        EXPECT_TRUE(side->sink.WaitFor([&](const std::vector<RecordedEvent>& ev) {
            return HasMedia(ev, call, CME_STREAM_ACTIVE, TAPIMEDIATYPE_AUDIO, TD_CAPTURE) &&
                   HasMedia(ev, call, CME_STREAM_ACTIVE, TAPIMEDIATYPE_AUDIO, TD_RENDER);
        }));
    }

    ASSERT_EQ(S_OK, out->Disconnect(DC_NORMAL));
    ASSERT_TRUE(dialer.sink.WaitForState(out, CS_DISCONNECTED));
    ASSERT_TRUE(listener.sink.WaitForState(in, CS_DISCONNECTED));
    // The lists are taken only after both sides have reported CS_DISCONNECTED, so the state
    // sequences compared below are complete.
    auto outEvents = dialer.sink.Events();
    auto inEvents = listener.sink.Events();
    // The whole sequence is compared, so a repeated or extra state fails too. The dialer starts at
    // CS_INPROGRESS and the listener at CS_OFFERING; from there both go the same way.
    EXPECT_EQ((std::vector<CALL_STATE>{CS_INPROGRESS, CS_CONNECTED, CS_DISCONNECTED}), StatesOf(outEvents, out));
    EXPECT_EQ((std::vector<CALL_STATE>{CS_OFFERING, CS_CONNECTED, CS_DISCONNECTED}), StatesOf(inEvents, in));
    EXPECT_EQ(CEC_DISCONNECT_NORMAL, CauseOf(inEvents, in, CS_DISCONNECTED));
    EXPECT_TRUE(HasMedia(inEvents, in, CME_STREAM_INACTIVE, TAPIMEDIATYPE_AUDIO, TD_RENDER));
    // Neither object hears of the other's call.
    for (const RecordedEvent& e : outEvents) EXPECT_EQ(out, e.call);
    for (const RecordedEvent& e : inEvents) EXPECT_EQ(in, e.call);
    // Disconnecting a call that has already ended is not an error: S_FALSE still passes SUCCEEDED,
    // but tells the program that nothing was done.
    EXPECT_EQ(S_FALSE, out->Disconnect(DC_NORMAL));
    out->Release();
    in->Release();
}

// One way to end a call. For the first row, callerEnds is false, so the incoming call is
// disconnected with DC_REJECTED, the callee answers 603, and the dialer's sink must show
// CEC_DISCONNECT_REJECTED.
struct Ending {
    const char* name;
    bool callerEnds;  // else the callee
    bool answered;
    DISCONNECT_CODE code;
    CALL_STATE_EVENT_CAUSE farCause;  // what the other side is told
};

// The far end learns only what SIP carries, not the program's code. A callee's DC_NORMAL and
// DC_NOANSWER both arrive as 480 and read as no answer, and a caller's DC_NORMAL and DC_NOANSWER
// both arrive as CANCEL.
TEST(Call, EachWayOfEndingReachesTheFarEnd) {
    const Ending cases[] = {
        {"callee rejects (603)", false, false, DC_REJECTED, CEC_DISCONNECT_REJECTED},
        {"callee hangs up unanswered (480)", false, false, DC_NORMAL, CEC_DISCONNECT_NOANSWER},
        {"callee does not answer (480)", false, false, DC_NOANSWER, CEC_DISCONNECT_NOANSWER},
        {"caller cancels", true, false, DC_NORMAL, CEC_DISCONNECT_CANCELLED},
        {"caller gives up (CANCEL)", true, false, DC_NOANSWER, CEC_DISCONNECT_CANCELLED},
        {"callee hangs up (BYE)", false, true, DC_NORMAL, CEC_DISCONNECT_NORMAL},
    };
    std::wstring line = OwnLine();
    for (const Ending& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh clients in each round keep the events and registrations of one ending out of the
        // next. The listener must register before the dialer calls, since a call that finds no
        // owner is turned away with 480.
        Client listener;
        listener.Listen();
        Client dialer;
        auto [out, in] = DialUntilOffered(dialer, listener, line);
        ASSERT_NE(nullptr, in);
        if (c.answered) {
            ASSERT_EQ(S_OK, in->Answer());
            ASSERT_TRUE(dialer.sink.WaitForState(out, CS_CONNECTED));
            ASSERT_TRUE(listener.sink.WaitForState(in, CS_CONNECTED));
        } else {
            // The 180 has reached the caller before it cancels.
            ASSERT_TRUE(dialer.sink.WaitForState(out, CS_INPROGRESS));
            // SIP holds a CANCEL back until a provisional response has come, and reaching
            // CS_INPROGRESS does not by itself show that one has. The pause is a fixed time, not
            // tied to an event.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ITBasicCallControl* ender = c.callerEnds ? out : in;
        ITBasicCallControl* far = c.callerEnds ? in : out;
        // The sink must belong to the same side as the call in far, because each sink records only
        // its own object's calls.
        RecordingSink& farSink = c.callerEnds ? listener.sink : dialer.sink;
        ASSERT_EQ(S_OK, ender->Disconnect(c.code));
        ASSERT_TRUE(farSink.WaitForState(far, CS_DISCONNECTED));
        EXPECT_EQ(c.farCause, CauseOf(farSink.Events(), far, CS_DISCONNECTED));
        RecordingSink& nearSink = c.callerEnds ? dialer.sink : listener.sink;
        // The side that hung up must hear of the end as well. Only the state is checked here, not
        // the cause.
        EXPECT_TRUE(nearSink.WaitForState(ender, CS_DISCONNECTED));
        out->Release();
        in->Release();
    }
}

// Ownership decides whether a call is offered at all; monitoring only lets an object watch one.
// The first argument of Listen asks for ownership, the second for monitoring.
TEST(Call, PrivilegesFollowRegistrations) {
    std::wstring line = OwnLine();
    {
        // No owner anywhere: the caller is turned away with 480; a monitor hears nothing.
        Client monitor;
        monitor.Listen(false, true);
        Client dialer;
        ITBasicCallControl* out = Dial(dialer, line);
        ASSERT_NE(nullptr, out);
        ASSERT_TRUE(dialer.sink.WaitForState(out, CS_DISCONNECTED));
        EXPECT_EQ(CEC_DISCONNECT_NOANSWER, CauseOf(dialer.sink.Events(), out, CS_DISCONNECTED));
        // This is checked after the dialer has heard the end, when the line has already dealt with
        // the call. An earlier look could find the list empty merely because nothing had happened
        // yet.
        EXPECT_TRUE(monitor.sink.Events().empty());
        out->Release();
    }
    {
        Client owner;
        owner.Listen(true, false);
        Client monitor;
        monitor.Listen(false, true);
        Client shutDown;  // registered, then shut down: hears nothing
        shutDown.Listen();
        // The registration is still in place when Shutdown is called, so Shutdown itself has to
        // stop the notifications.
        shutDown.tapi->Shutdown();
        Client dialer;
        ITBasicCallControl* out = Dial(dialer, line);
        ASSERT_NE(nullptr, out);
        ITBasicCallControl* watched = monitor.sink.WaitForNewCall();
        ASSERT_NE(nullptr, watched);
        auto events = monitor.sink.Events();
        EXPECT_EQ(CNE_MONITOR, events[0].notification);
        EXPECT_EQ(CP_MONITOR, events[0].privilege);
        // 0x80070005 is E_ACCESSDENIED. The cast is needed because the literal is unsigned and
        // HRESULT is a signed type.
        EXPECT_EQ(static_cast<HRESULT>(0x80070005u), watched->Answer());
        EXPECT_EQ(static_cast<HRESULT>(0x80070005u), watched->Disconnect(DC_NORMAL));
        ITBasicCallControl* owned = owner.sink.WaitForNewCall();
        ASSERT_NE(nullptr, owned);
        // Owner and monitor each get a call object of their own for the same SIP call, so the
        // privilege belongs to the object and not to the call.
        EXPECT_NE(owned, watched);
        // One rejection by the owner must end the call for everyone: the monitor and the dialer
        // are both waited for below.
        ASSERT_EQ(S_OK, owned->Disconnect(DC_REJECTED));
        EXPECT_TRUE(monitor.sink.WaitForState(watched, CS_DISCONNECTED));
        EXPECT_TRUE(dialer.sink.WaitForState(out, CS_DISCONNECTED));
        EXPECT_TRUE(shutDown.sink.Events().empty());
        watched->Release();
        owned->Release();
        out->Release();
    }
}

TEST(Call, EventFilterBelongsToEachObject) {
    std::wstring line = OwnLine();
    Client listener;
    listener.Listen();
    listener.tapi->put_EventFilter(TE_CALLNOTIFICATION);
    // The refused mask must also leave the earlier filter in force; the loop at the end would find
    // call state events otherwise.
    EXPECT_EQ(E_INVALIDARG, listener.tapi->put_EventFilter(0x10000));
    Client dialer;  // keeps the full filter
    ITBasicCallControl* out = Dial(dialer, line);
    ASSERT_NE(nullptr, out);
    // With state events filtered out, the listener learns of the call through its notification
    // alone.
    ITBasicCallControl* in = listener.sink.WaitForNewCall();
    ASSERT_NE(nullptr, in);
    ASSERT_EQ(S_OK, in->Disconnect(DC_REJECTED));
    ASSERT_TRUE(dialer.sink.WaitForState(out, CS_DISCONNECTED));
    // The filter holds back events, not the state itself: the call can still be asked and knows
    // that it has ended.
    EXPECT_EQ(CS_DISCONNECTED, StateOf(in));
    for (const RecordedEvent& e : listener.sink.Events()) EXPECT_EQ(TE_CALLNOTIFICATION, e.type);
    out->Release();
    in->Release();
}

TEST(Call, ReleasedCallStillSendsItsBye) {
    std::wstring line = OwnLine();
    Client listener;
    listener.Listen();
    // Declared outside the block because the listener's call must outlive the dialer and is
    // checked after the dialer is gone.
    ITBasicCallControl* in = nullptr;
    {
        Client dialer;
        CallSides call = DialUntilOffered(dialer, listener, line);
        ITBasicCallControl* out = call.out;
        in = call.in;
        ASSERT_NE(nullptr, in);
        in->Answer();
        ASSERT_TRUE(dialer.sink.WaitForState(out, CS_CONNECTED));
        // The program hangs up and lets go at once; the service finishes the job.
        out->Disconnect(DC_NORMAL);
        // This drops the test's reference without waiting for CS_DISCONNECTED, and the dialer is
        // destroyed at the closing brace. The BYE must not depend on either of them.
        out->Release();
    }
    EXPECT_TRUE(listener.sink.WaitForState(in, CS_DISCONNECTED));
    in->Release();
}

}  // namespace
}  // namespace korvane::telephony::testing
