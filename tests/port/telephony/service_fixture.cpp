#include "service_fixture.h"

#include <cstdlib>

#include "port/media/video/video_window_terminal.h"
#include "port/telephony/service.h"
#include "tests/doubles/manual_clock.h"
#include "tests/support/call_terminals.h"

namespace korvane::telephony::testing {

namespace {

// One service per process: configured once, shut down when the suite ends.
class ServiceEnvironment : public ::testing::Environment {
public:
    // The variables must be in place before the service starts, because it reads them once. The
    // final 1 overwrites an existing value; only the port keeps one set earlier, so a preset of
    // any other name here is lost.
    void SetUp() override {
        setenv("KORVANE_TELEPHONY_CONFIG", "/nonexistent/telephony.conf", 1);
        setenv("KORVANE_TELEPHONY_BIND_ADDRESS", "127.0.0.1", 1);
        if (std::getenv("KORVANE_TELEPHONY_SIP_PORT") == nullptr) setenv("KORVANE_TELEPHONY_SIP_PORT", "0", 1);
        setenv("KORVANE_TELEPHONY_USER", "tester", 1);
        setenv("KORVANE_TELEPHONY_AUDIO", "test", 1);
        setenv("KORVANE_TELEPHONY_VIDEO_SOURCE", "test", 1);
        RegisterTapiClass();
        CoInitialize(nullptr);
    }
    void TearDown() override {
        ShutdownService();
        CoUninitialize();
    }
};

// Registration happens during static initialisation, before RUN_ALL_TESTS. GoogleTest owns the
// environment and deletes it, so nothing here may.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new ServiceEnvironment);

// Made at first use, from other files' initialisers too; never destroyed: the service
// thread may read it to the process's end.
test_doubles::ManualClock& StoppedClock() {
    static auto& clock = *new test_doubles::ManualClock;
    return clock;
}

}  // namespace

HRESULT RecordingSink::QueryInterface(REFIID riid, void** ppv) {
    if (riid == IID_IUnknown || riid == IID_ITTAPIEventNotification) {
        *ppv = static_cast<ITTAPIEventNotification*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

// The record is filled from the event's own interfaces before the mutex is taken, so the lock
// covers only the append.
HRESULT RecordingSink::Event(TAPI_EVENT type, IDispatch* event) {
    // Fields that don't belong to this event type keep their defaults: a TE_CALLSTATE record still
    // says CNE_OWNER. Check the type before reading any of them.
    RecordedEvent r{type};
    // Keeps the event past this callback; the sink's destructor gives the reference back.
    event->AddRef();
    r.event = event;
    ITCallInfo* info = nullptr;
    if (type == TE_CALLNOTIFICATION) {
        ITCallNotificationEvent* e = nullptr;
        if (SUCCEEDED(event->QueryInterface(IID_ITCallNotificationEvent, reinterpret_cast<void**>(&e)))) {
            e->get_Event(&r.notification);
            e->get_Call(&info);
            e->Release();
        }
    } else if (type == TE_CALLSTATE) {
        ITCallStateEvent* e = nullptr;
        if (SUCCEEDED(event->QueryInterface(IID_ITCallStateEvent, reinterpret_cast<void**>(&e)))) {
            e->get_State(&r.state);
            e->get_Cause(&r.cause);
            e->get_Call(&info);
            e->Release();
        }
    } else if (type == TE_CALLMEDIA) {
        ITCallMediaEvent* e = nullptr;
        if (SUCCEEDED(event->QueryInterface(IID_ITCallMediaEvent, reinterpret_cast<void**>(&e)))) {
            e->get_Event(&r.media);
            ITStream* stream = nullptr;
            // Without a stream the record keeps TD_CAPTURE and media 0.
            if (SUCCEEDED(e->get_Stream(&stream))) {
                stream->get_Direction(&r.streamDirection);
                stream->get_MediaType(&r.streamMedia);
                stream->Release();
            }
            e->get_Call(&info);
            e->Release();
        }
    }
    if (info != nullptr) {
        info->get_Privilege(&r.privilege);
        if (SUCCEEDED(info->QueryInterface(IID_ITBasicCallControl, reinterpret_cast<void**>(&r.call))))
            r.call->Release();  // identity only
        info->Release();
    }
    {
        // The scope ends before notify_all, so a woken waiter doesn't run straight into a held
        // mutex.
        std::lock_guard lock(m_mutex);
        m_events.push_back(r);
    }
    m_changed.notify_all();
    return S_OK;
}

// Copies from Events() share these pointers without references of their own, so they must not be
// used once the sink is gone.
RecordingSink::~RecordingSink() {
    for (RecordedEvent& e : m_events) e.event->Release();
}

bool RecordingSink::WaitFor(const std::function<bool(const std::vector<RecordedEvent>&)>& pred,
                            std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    // The predicate runs with m_mutex held, first at once and again after wake-ups. It must not
    // call Events() or another wait on the same sink, which would lock the mutex twice.
    return m_changed.wait_for(lock, timeout, [&] { return pred(m_events); });
}

// Tells whether the state was ever reported, not whether it still holds: CS_OFFERING is found even
// after the call has disconnected. StateOf gives the present state.
bool RecordingSink::WaitForState(ITBasicCallControl* call, CALL_STATE state, std::chrono::milliseconds timeout) {
    return WaitFor(
        [&](const std::vector<RecordedEvent>& events) {
            for (const RecordedEvent& e : events)
                if (e.type == TE_CALLSTATE && e.call == call && e.state == state) return true;
            return false;
        },
        timeout);
}

std::vector<RecordedEvent> RecordingSink::Events() {
    std::lock_guard lock(m_mutex);
    return m_events;
}

// The search starts at the oldest event, so a second wait on the same sink returns the first call
// again, with another reference.
ITBasicCallControl* RecordingSink::WaitForNewCall(std::chrono::milliseconds timeout) {
    ITBasicCallControl* call = nullptr;
    WaitFor(
        [&](const std::vector<RecordedEvent>& events) {
            for (const RecordedEvent& e : events)
                if (e.type == TE_CALLNOTIFICATION) {
                    call = e.call;
                    return true;
                }
            return false;
        },
        timeout);
    // Taken after the lock is dropped; the recorded event still keeps the call alive here.
    if (call != nullptr) call->AddRef();
    return call;
}

Client::Client() { EXPECT_EQ("", line.Error()); }

Client::~Client() {
    line.Close();  // while the sink is still there for the last events
    sink.Release();
}

void Client::Listen(bool owner, bool monitor) {
    LONG registration = 0;
    // ASSERT leaves only Listen, so the test itself carries on after a failure. The monitor flag
    // goes before the owner flag here, the reverse of Listen's own parameters.
    ASSERT_EQ(S_OK, tapi->RegisterCallNotifications(address, monitor ? VARIANT_TRUE : VARIANT_FALSE,
                                                    owner ? VARIANT_TRUE : VARIANT_FALSE, TAPIMEDIATYPE_AUDIO, 0,
                                                    &registration));
    EXPECT_NE(0, registration);
}

// Creates the call without connecting it. A refusal is not recorded as a test failure but passed
// back through result, so a test can expect one.
ITBasicCallControl* Client::Call(const wchar_t* destination, HRESULT* result, LONG mediaTypes) {
    BSTR text = SysAllocString(destination);
    ITBasicCallControl* call = nullptr;
    HRESULT hr = address->CreateCall(text, LINEADDRESSTYPE_EMAILNAME, mediaTypes, &call);
    SysFreeString(text);
    if (result != nullptr) *result = hr;
    return call;
}

// Returns a value so that it can initialise a namespace-scope constant, which runs before SetUp. A
// preset KORVANE_TELEPHONY_SIP_PORT of 5070 thus survives the check there.
bool PresetForTheService(const char* name, int value) {
    return setenv(name, std::to_string(value).c_str(), 1) == 0;
}

bool StopTheServiceClock() {
    UseServiceClock(StoppedClock());
    return true;
}

void PassTime(std::chrono::milliseconds by) {
    StoppedClock().Advance(by);
    // The sweep runs every 200 ms.
    if (!StoppedClock().WaitForReads(2, std::chrono::seconds(5))) ADD_FAILURE() << "the service's clock is not being read";
}

std::optional<std::chrono::seconds> PassTimeUntilDisconnected(RecordingSink& sink, ITBasicCallControl* call,
                                                              std::chrono::seconds limit) {
    for (std::chrono::seconds passed{1}; passed <= limit; ++passed) {
        PassTime(std::chrono::seconds(1));
        // The sweep that ended it told the sink before it finished.
        if (sink.WaitForState(call, CS_DISCONNECTED, std::chrono::milliseconds(0))) return passed;
    }
    return std::nullopt;
}

std::wstring OwnLine() {
    Client client;
    const std::string name = client.line.Name();
    if (name.rfind("sip:", 0) != 0) {
        ADD_FAILURE() << "the line is named \"" << name << "\"";
        return {};
    }
    return std::wstring(name.begin() + 4, name.end());
}

// The two waits each have their own timeout, so with the defaults this can take up to 20 seconds
// to fail.
ITBasicCallControl* WaitUntilOffered(Client& listener) {
    ITBasicCallControl* call = listener.sink.WaitForNewCall();
    if (call == nullptr) {
        ADD_FAILURE() << "no call was offered";
    } else if (!listener.sink.WaitForState(call, CS_OFFERING)) {
        ADD_FAILURE() << "the call never became offering";
        call->Release();
        call = nullptr;
    }
    return call;
}

ITBasicCallControl* Dial(Client& dialer, const std::wstring& destination, LONG mediaTypes, Terminals terminals) {
    ITBasicCallControl* call = dialer.Call(destination.c_str(), nullptr, mediaTypes);
    if (call == nullptr) {
        ADD_FAILURE() << "no call was made";
        return nullptr;
    }
    // Streams exist before Connect, so terminals can be selected.
    if (terminals == Terminals::AsTheProgram) SelectTerminals(dialer.address, call);
    // VARIANT_FALSE asks for an asynchronous connect, so the call may still be in progress on
    // return. Any result but S_OK, even another success code, counts as a failure.
    const HRESULT connected = call->Connect(VARIANT_FALSE);
    if (connected != S_OK) {
        ADD_FAILURE() << "Connect returned " << connected;
        call->Release();
        return nullptr;
    }
    return call;
}

CallSides DialUntilOffered(Client& dialer, Client& listener, const std::wstring& destination, LONG mediaTypes,
                           Terminals terminals) {
    CallSides call;
    call.out = Dial(dialer, destination, mediaTypes, terminals);
    if (call.out == nullptr) return call;
    // If this fails, out still holds its reference and the caller must release it.
    call.in = WaitUntilOffered(listener);
    return call;
}

void HangUp(ITBasicCallControl* call, Client& listener, ITBasicCallControl* heard) {
    call->Disconnect(DC_NORMAL);
    // Waits before either reference is released. After DialUntilOffered, HangUp(c.out, listener,
    // c.in) waits for c.in and releases both, while HangUp(c.in, listener) waits for c.in and
    // leaves c.out to the caller.
    EXPECT_TRUE(listener.sink.WaitForState(heard != nullptr ? heard : call, CS_DISCONNECTED));
    call->Release();
    if (heard != nullptr) heard->Release();
}

void RejectOffered(Client& listener) {
    // Walks a copy of the list, so Disconnect runs without the sink's mutex and the events it
    // causes can be recorded meanwhile.
    for (const RecordedEvent& e : listener.sink.Events())
        if (e.type == TE_CALLNOTIFICATION) e.call->Disconnect(DC_REJECTED);
}

CALL_STATE StateOf(ITBasicCallControl* call) {
    // Also the result when the query fails, so CS_IDLE counts only if no failure was recorded.
    CALL_STATE state = CS_IDLE;
    ITCallInfo* info = nullptr;
    if (FAILED(call->QueryInterface(IID_ITCallInfo, reinterpret_cast<void**>(&info)))) {
        ADD_FAILURE() << "the call has no ITCallInfo";
        return state;
    }
    info->get_CallState(&state);
    info->Release();
    return state;
}

std::vector<CALL_STATE> StatesOf(const std::vector<RecordedEvent>& events, ITBasicCallControl* call) {
    std::vector<CALL_STATE> states;
    for (const RecordedEvent& e : events)
        if (e.type == TE_CALLSTATE && e.call == call) states.push_back(e.state);
    return states;
}

CALL_STATE_EVENT_CAUSE CauseOf(const std::vector<RecordedEvent>& events, ITBasicCallControl* call, CALL_STATE state) {
    for (const RecordedEvent& e : events)
        if (e.type == TE_CALLSTATE && e.call == call && e.state == state) return e.cause;
    // Lies outside the causes, so a missing event can't pass for CEC_NONE.
    return static_cast<CALL_STATE_EVENT_CAUSE>(-1);
}

void SelectTerminals(ITAddress* address, ITBasicCallControl* call) {
    EXPECT_EQ("", test_support::SelectProgramTerminals(address, call));
}

std::vector<StreamSet> StreamsOf(ITBasicCallControl* call) {
    std::vector<StreamSet> sets;
    EXPECT_EQ(S_OK, test_support::ForEachStream(call, [&](ITStream* stream, LONG media, TERMINAL_DIRECTION direction) {
        StreamSet set{media, direction, {}, 0};
        EXPECT_EQ(S_OK, test_support::ForEachTerminal(stream, [&](ITTerminal* t) {
            TERMINAL_DIRECTION d = TD_CAPTURE;
            t->get_Direction(&d);
            set.terminals.push_back(d);
            // Adds 1 for a video window and 0 for any other terminal, so a video render stream
            // with just its window gives terminals {TD_RENDER} and windows 1.
            set.windows += media::video::AsVideoWindowTerminal(t) != nullptr;
        }));
        sets.push_back(set);
    }));
    return sets;
}

// The stream's direction and the terminal's can differ: a preview window is a TD_RENDER terminal
// on the TD_CAPTURE video stream.
ITTerminal* TerminalOn(ITBasicCallControl* call, LONG media, TERMINAL_DIRECTION streamDirection,
                       TERMINAL_DIRECTION terminalDirection) {
    ITTerminal* found = nullptr;
    EXPECT_EQ(S_OK, test_support::ForEachStream(call, [&](ITStream* stream, LONG m, TERMINAL_DIRECTION d) {
        // The callback returns nothing that could end the walk, so checking found keeps the first
        // match and prevents a second AddRef.
        if (m != media || d != streamDirection || found != nullptr) return;
        EXPECT_EQ(S_OK, test_support::ForEachTerminal(stream, [&](ITTerminal* t) {
            TERMINAL_DIRECTION td = TD_CAPTURE;
            t->get_Direction(&td);
            if (found == nullptr && td == terminalDirection) {
                t->AddRef();
                found = t;
            }
        }));
    }));
    return found;
}

// Looks once without waiting; call it from a WaitFor predicate to wait for the event.
bool HasMedia(const std::vector<RecordedEvent>& events, ITBasicCallControl* call, CALL_MEDIA_EVENT media,
              LONG mediaType, TERMINAL_DIRECTION direction) {
    for (const RecordedEvent& e : events)
        if (e.type == TE_CALLMEDIA && e.call == call && e.media == media && e.streamMedia == mediaType &&
            e.streamDirection == direction)
            return true;
    return false;
}

}  // namespace korvane::telephony::testing
