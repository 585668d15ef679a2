/*
 * Runs the telephony service inside the test process and drives it through the TAPI COM
 * interfaces, as an application would. An environment configures the service before the first test
 * and shuts it down after the last. A Client creates the TAPI object, connects its RecordingSink
 * to it and takes the first address; the sink then stores each event under a mutex and wakes the
 * waiting test, which looks for what it expects in the whole recorded history. The free functions
 * select terminals on a call's streams and report what a call carries.
 */
#include "service_fixture.h"

#include <cstdlib>

#include "port/media/video/video_window_terminal.h"
#include "port/telephony/service.h"

namespace korvane::telephony::testing {

namespace {

// One service per process: configured once, shut down when the suite ends.
class ServiceEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        setenv("KORVANE_TELEPHONY_CONFIG", "/nonexistent/telephony.conf", 1);
        setenv("KORVANE_TELEPHONY_BIND_ADDRESS", "127.0.0.1", 1);
        // Port 0 lets the system choose a free one; a port already set in the environment is kept.
        if (std::getenv("KORVANE_TELEPHONY_SIP_PORT") == nullptr) setenv("KORVANE_TELEPHONY_SIP_PORT", "0", 1);
        setenv("KORVANE_TELEPHONY_USER", "tester", 1);
        setenv("KORVANE_TELEPHONY_AUDIO", "test", 1);
        setenv("KORVANE_TELEPHONY_VIDEO_SOURCE", "test", 1);
        // The class must be registered before a Client asks CoCreateInstance for it.
        RegisterTapiClass();
        CoInitialize(nullptr);
    }
    void TearDown() override {
        // The service goes down while COM is still initialized.
        ShutdownService();
        CoUninitialize();
    }
};

// Registered during static initialization, thus before the tests run. GoogleTest owns the object
// and deletes it.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new ServiceEnvironment);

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

// Turns an event into a plain record by asking for the interface that matches its type. Call
// events yield an ITCallInfo, from which the privilege and the call's identity are read at the
// end; an event of another type is recorded with its type and object only.
HRESULT RecordingSink::Event(TAPI_EVENT type, IDispatch* event) {
    RecordedEvent r{type};
    // This reference is held until the sink's destructor, so the event object stays valid for as
    // long as the record is in the list.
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
        // Tests compare this pointer with the ITBasicCallControl they hold, so it has to be
        // queried as that same interface. The record does not own it.
        if (SUCCEEDED(info->QueryInterface(IID_ITBasicCallControl, reinterpret_cast<void**>(&r.call))))
            r.call->Release();  // identity only
        info->Release();
    }
    {
        // Only the append is locked. The COM calls above run without the mutex, and the waiters
        // are notified after it is released, so they can take it at once.
        std::lock_guard lock(m_mutex);
        m_events.push_back(r);
    }
    m_changed.notify_all();
    return S_OK;
}

RecordingSink::~RecordingSink() {
    for (RecordedEvent& e : m_events) e.event->Release();
}

// Checks the events recorded so far first, then again after each new one, so an event that came
// before the wait still counts. Returns false if the predicate does not hold by the timeout. The
// predicate runs with the mutex held and must not call Events(), which takes the same mutex.
bool RecordingSink::WaitFor(const std::function<bool(const std::vector<RecordedEvent>&)>& pred,
                            std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return pred(m_events); });
}

// True if the call has ever reported the state, even if it has since moved on to another.
bool RecordingSink::WaitForState(ITBasicCallControl* call, CALL_STATE state, std::chrono::milliseconds timeout) {
    return WaitFor(
        [&](const std::vector<RecordedEvent>& events) {
            for (const RecordedEvent& e : events)
                if (e.type == TE_CALLSTATE && e.call == call && e.state == state) return true;
            return false;
        },
        timeout);
}

// The copied records share the sink's references to the event objects, so those pointers must not
// be used after the sink is gone.
std::vector<RecordedEvent> RecordingSink::Events() {
    std::lock_guard lock(m_mutex);
    return m_events;
}

// Finds the first call notification in the history, not the latest: a second wait on the same sink
// gives the same call again. Returns null on timeout; otherwise the caller must release the call.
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
    if (call != nullptr) call->AddRef();
    return call;
}

// Sets up in the order TAPI needs: Initialize before the other calls, then the sink and the event
// filter, then the address. If the object cannot be created, both the TAPI and the address
// pointers are left for the destructor to check.
Client::Client() {
    EXPECT_EQ(S_OK, CoCreateInstance(CLSID_TAPI, nullptr, CLSCTX_INPROC_SERVER, IID_ITTAPI,
                                     reinterpret_cast<void**>(&tapi)));
    if (tapi == nullptr) return;
    EXPECT_EQ(S_OK, tapi->Initialize());
    IConnectionPointContainer* container = nullptr;
    tapi->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container));
    IConnectionPoint* point = nullptr;
    container->FindConnectionPoint(IID_ITTAPIEventNotification, &point);
    container->Release();
    DWORD cookie = 0;
    EXPECT_EQ(S_OK, point->Advise(&sink, &cookie));
    point->Release();
    tapi->put_EventFilter(TE_CALLNOTIFICATION | TE_CALLSTATE | TE_CALLMEDIA);
    IEnumAddress* addresses = nullptr;
    EXPECT_EQ(S_OK, tapi->EnumerateAddresses(&addresses));
    // The reference that Next hands out is kept for the client's lifetime and released in the
    // destructor.
    EXPECT_EQ(S_OK, addresses->Next(1, &address, nullptr));
    addresses->Release();
}

Client::~Client() {
    if (address != nullptr) address->Release();
    if (tapi != nullptr) {
        tapi->Shutdown();
        tapi->Release();
    }
    sink.Release();
}

// Owner and monitor are separate privileges, and either can be asked for alone. The ASSERT leaves
// only this function, so a failed registration does not stop the calling test by itself.
void Client::Listen(bool owner, bool monitor) {
    LONG registration = 0;
    ASSERT_EQ(S_OK, tapi->RegisterCallNotifications(address, monitor ? VARIANT_TRUE : VARIANT_FALSE,
                                                    owner ? VARIANT_TRUE : VARIANT_FALSE, TAPIMEDIATYPE_AUDIO, 0,
                                                    &registration));
    EXPECT_NE(0, registration);
}

// Creates the call but does not connect it. A test that expects a refusal reads the code through
// result, which may be null; on success the caller owns the returned call.
ITBasicCallControl* Client::Call(const wchar_t* destination, HRESULT* result, LONG mediaTypes) {
    BSTR text = SysAllocString(destination);
    ITBasicCallControl* call = nullptr;
    HRESULT hr = address->CreateCall(text, LINEADDRESSTYPE_EMAILNAME, mediaTypes, &call);
    SysFreeString(text);
    if (result != nullptr) *result = hr;
    return call;
}

std::wstring OwnLine() {
    Client client;
    BSTR name = nullptr;
    client.address->get_AddressName(&name);
    // Copied into the string before the BSTR is freed: "sip:tester" gives "tester".
    std::wstring line(name + 4);  // without "sip:"
    SysFreeString(name);
    return line;
}

// Keeps arrival order and repeats, so a test can compare the whole course of a call.
std::vector<CALL_STATE> StatesOf(const std::vector<RecordedEvent>& events, ITBasicCallControl* call) {
    std::vector<CALL_STATE> states;
    for (const RecordedEvent& e : events)
        if (e.type == TE_CALLSTATE && e.call == call) states.push_back(e.state);
    return states;
}

namespace {

// CreateTerminal takes the class as text, hence the detour through StringFromIID. The two strings
// come from different allocators and each is freed by its own function. The caller owns the
// window, which is null if creation failed.
ITTerminal* NewVideoWindow(ITTerminalSupport* support) {
    LPOLESTR text = nullptr;
    EXPECT_EQ(S_OK, StringFromIID(CLSID_VideoWindowTerm, &text));
    BSTR cls = SysAllocString(text);
    CoTaskMemFree(text);
    ITTerminal* window = nullptr;
    EXPECT_EQ(S_OK, support->CreateTerminal(cls, TAPIMEDIATYPE_VIDEO, TD_RENDER, &window));
    SysFreeString(cls);
    return window;
}

// Calls fn(stream) for each stream of the call, in enumeration order.
template <class Fn>
void ForEachStream(ITBasicCallControl* call, Fn fn) {
    // A failed ASSERT returns from this helper only, so the caller goes on as if the call had no
    // streams.
    ITStreamControl* control = nullptr;
    ASSERT_EQ(S_OK, call->QueryInterface(IID_ITStreamControl, reinterpret_cast<void**>(&control)));
    IEnumStream* streams = nullptr;
    ASSERT_EQ(S_OK, control->EnumerateStreams(&streams));
    control->Release();
    ITStream* stream = nullptr;
    while (streams->Next(1, &stream, nullptr) == S_OK) {
        // The stream is released right after fn returns; an fn that wants to keep it must add a
        // reference.
        fn(stream);
        stream->Release();
    }
    streams->Release();
}

template <class Fn>
void ForEachTerminal(ITStream* stream, Fn fn) {
    IEnumTerminal* terminals = nullptr;
    ASSERT_EQ(S_OK, stream->EnumerateTerminals(&terminals));
    ITTerminal* t = nullptr;
    while (terminals->Next(1, &t, nullptr) == S_OK) {
        fn(t);
        t->Release();
    }
    terminals->Release();
}

}  // namespace

// Gives each stream of the call a terminal: a new video window for incoming video, the default
// static terminal for the rest. Outgoing video gets a second terminal, a window that previews the
// captured picture.
void SelectTerminals(ITAddress* address, ITBasicCallControl* call) {
    ITTerminalSupport* support = nullptr;
    ASSERT_EQ(S_OK, address->QueryInterface(IID_ITTerminalSupport, reinterpret_cast<void**>(&support)));
    ForEachStream(call, [&](ITStream* stream) {
        LONG media = 0;
        TERMINAL_DIRECTION direction = TD_CAPTURE;
        stream->get_MediaType(&media);
        stream->get_Direction(&direction);
        ITTerminal* terminal = nullptr;
        if (media == TAPIMEDIATYPE_VIDEO && direction == TD_RENDER)
            terminal = NewVideoWindow(support);
        else
            EXPECT_EQ(S_OK, support->GetDefaultStaticTerminal(media, direction, &terminal));
        // Leaves the lambda only, so the remaining streams still get their terminals.
        if (terminal == nullptr) return;
        EXPECT_EQ(S_OK, stream->SelectTerminal(terminal));
        terminal->Release();
        if (media == TAPIMEDIATYPE_VIDEO && direction == TD_CAPTURE) {
            ITTerminal* preview = NewVideoWindow(support);
            if (preview == nullptr) return;
            EXPECT_EQ(S_OK, stream->SelectTerminal(preview));
            preview->Release();
        }
    });
    support->Release();
}

// Lists the streams in enumeration order with the directions of their terminals. After
// SelectTerminals, the video capture stream shows two terminals, one capture and one render, and
// one window.
std::vector<StreamSet> StreamsOf(ITBasicCallControl* call) {
    std::vector<StreamSet> sets;
    ForEachStream(call, [&](ITStream* stream) {
        StreamSet set{};
        stream->get_MediaType(&set.media);
        stream->get_Direction(&set.direction);
        ForEachTerminal(stream, [&](ITTerminal* t) {
            TERMINAL_DIRECTION d = TD_CAPTURE;
            t->get_Direction(&d);
            set.terminals.push_back(d);
            set.windows += media::video::AsVideoWindowTerminal(t) != nullptr;
        });
        sets.push_back(set);
    });
    return sets;
}

// Finds the first terminal of the given direction on the matching stream, or null. Stream and
// terminal direction differ for a preview: it renders, but sits on the capture stream.
ITTerminal* TerminalOn(ITBasicCallControl* call, LONG media, TERMINAL_DIRECTION streamDirection,
                       TERMINAL_DIRECTION terminalDirection) {
    ITTerminal* found = nullptr;
    ForEachStream(call, [&](ITStream* stream) {
        LONG m = 0;
        TERMINAL_DIRECTION d = TD_CAPTURE;
        stream->get_MediaType(&m);
        stream->get_Direction(&d);
        // The enumeration cannot be stopped from here, so once a terminal is found the later
        // streams are skipped one by one.
        if (m != media || d != streamDirection || found != nullptr) return;
        ForEachTerminal(stream, [&](ITTerminal* t) {
            TERMINAL_DIRECTION td = TD_CAPTURE;
            t->get_Direction(&td);
            if (found == nullptr && td == terminalDirection) {
                // The enumeration releases its own reference after this lambda, so the result
                // needs one more, which the caller must release.
                t->AddRef();
                found = t;
            }
        });
    });
    return found;
}

// Takes the event list rather than the sink, so it can be used inside a WaitFor predicate, where
// the mutex is already held.
bool HasMedia(const std::vector<RecordedEvent>& events, ITBasicCallControl* call, CALL_MEDIA_EVENT media,
              LONG mediaType, TERMINAL_DIRECTION direction) {
    for (const RecordedEvent& e : events)
        if (e.type == TE_CALLMEDIA && e.call == call && e.media == media && e.streamMedia == mediaType &&
            e.streamDirection == direction)
            return true;
    return false;
}

}  // namespace korvane::telephony::testing
