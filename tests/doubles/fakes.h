// The fake telephony objects. Public fields are the test's knobs; every
// operation records itself in the World's journal and honours its scripts.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tapi.h"
#include "video_window.h"
#include "world.h"

namespace tapi_double {

// Gives a class the three IUnknown methods on top of the shared FakeObject ones. One override
// serves each interface base that declares the method, so all interfaces of a fake share one
// reference count. The macro is variadic because the {iid, pointer} entries contain commas; the
// inner braces turn them back into a single list.
#define TAPI_DOUBLE_IUNKNOWN(...)                                               \
    HRESULT QueryInterface(REFIID riid, void** ppv) override {                 \
        return DoQueryInterface(riid, ppv, {__VA_ARGS__});                     \
    }                                                                          \
    ULONG AddRef() override { return DoAddRef(); }                             \
    ULONG Release() override { return DoRelease(); }

// An enumerator over a snapshot of items; hands out one reference per item.
template <class Enum, class Item>
class FakeEnum final : public FakeObject, public Enum {
public:
    // Takes no references on the items, so an open enumerator does not disturb the counts that
    // World::AtBaseline compares.
    FakeEnum(World& world, std::string name, const IID& iid, std::vector<Item*> items)
        : FakeObject(world, std::move(name)), iid_(iid), items_(std::move(items)) {}

    TAPI_DOUBLE_IUNKNOWN({&IID_IUnknown, static_cast<Enum*>(this)}, {&iid_, static_cast<Enum*>(this)})

    HRESULT Next(ULONG celt, Item** out, ULONG* fetched) override {
        // Enter records the call and picks the scripted outcome before anything is touched, so a
        // scripted failure leaves the cursor, out and fetched as they were.
        Outcome o = Enter("Next", std::to_string(celt));
        if (o.Failed()) return o.hr;
        ULONG n = 0;
        while (n < celt && next_ < items_.size()) {
            Item* item = items_[next_++];
            // A null item takes no reference, but it still fills a slot and counts toward n.
            if (item) item->AddRef();
            out[n++] = item;
        }
        if (fetched) *fetched = n;
        // A scripted success code other than S_OK replaces the usual result, though the items have
        // already been handed out.
        if (o.hr != S_OK) return o.hr;
        // With three items, Next(2) gives two and S_OK, a second Next(2) gives one and S_FALSE,
        // and a third gives none and S_FALSE.
        return n == celt ? S_OK : S_FALSE;
    }

private:
    // A copy, because QueryInterface passes its address to DoQueryInterface on each later call,
    // when the constructor's argument may be long gone.
    IID iid_;
    std::vector<Item*> items_;
    // Moves forward only, so a spent enumerator stays at items_.size().
    std::size_t next_ = 0;
};

// Keeps the advised sinks by cookie. The map holds raw pointers that each carry a reference, so an
// entry dropped without a Release would leak the sink.
class FakeConnectionPoint final : public FakeObject, public IConnectionPoint {
public:
    FakeConnectionPoint(World& world, std::string name, const IID& iid)
        : FakeObject(world, std::move(name)), iid_(iid) {}
    // World's destructor has already called ReleaseSinks on the points it owns, so this second
    // call has to cope with sinks that are gone.
    ~FakeConnectionPoint() override { ReleaseSinks(); }

    TAPI_DOUBLE_IUNKNOWN({&IID_IUnknown, static_cast<IConnectionPoint*>(this)},
                         {&IID_IConnectionPoint, static_cast<IConnectionPoint*>(this)})

    HRESULT Advise(IUnknown* sink, DWORD* cookie) override;
    HRESULT Unadvise(DWORD cookie) override;

    // The sinks now advised, each still holding the point's reference.
    std::vector<IUnknown*> Sinks() const;
    void ReleaseSinks();

private:
    IID iid_;
    // Mutable so that the const Sinks() can lock it.
    mutable std::mutex mutex_;
    std::map<DWORD, IUnknown*> sinks_;
    // Starts at 1, which leaves 0 free to mean "not advised".
    DWORD nextCookie_ = 1;
};

// One set of arguments in the shape RegisterCallNotifications takes them. The address is kept as
// text rather than as a pointer, so a record holds no reference.
struct Registration {
    std::string address;
    VARIANT_BOOL monitor;
    VARIANT_BOOL owner;
    LONG mediaTypes;
    LONG callbackInstance;
};

class FakeTapi final : public FakeObject, public ITTAPI, public IConnectionPointContainer {
public:
    FakeTapi(World& world, std::string name);

    TAPI_DOUBLE_IUNKNOWN({&IID_IUnknown, static_cast<ITTAPI*>(this)}, {&IID_ITTAPI, static_cast<ITTAPI*>(this)},
                         {&IID_IConnectionPointContainer, static_cast<IConnectionPointContainer*>(this)})

    HRESULT Initialize() override;
    HRESULT Shutdown() override;
    HRESULT EnumerateAddresses(IEnumAddress** out) override;
    HRESULT RegisterCallNotifications(ITAddress* address, VARIANT_BOOL monitor, VARIANT_BOOL owner,
                                      LONG mediaTypes, LONG callbackInstance, LONG* reg) override;
    HRESULT put_EventFilter(LONG filter) override;
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** out) override;

    // Delivers an event to every advised sink, as the service would.
    void Fire(TAPI_EVENT type, IDispatch* event);
    // Adds no reference, so the caller must not release the result.
    FakeConnectionPoint* connectionPoint() { return cp_; }

    std::vector<FakeAddress*> addresses;
    std::vector<Registration> registrations;
    LONG eventFilter = 0;
    bool initialized = false;
    bool shutDown = false;

private:
    FakeConnectionPoint* cp_;
    LONG nextRegistration_ = 1;
};

// One object plays the address and its three side interfaces, which callers reach through
// QueryInterface. A test can take away just one of them with a script whose op is, for example,
// "QI:ITMediaSupport".
class FakeAddress final : public FakeObject,
                          public ITAddress,
                          public ITAddressCapabilities,
                          public ITMediaSupport,
                          public ITTerminalSupport {
public:
    FakeAddress(World& world, std::string name, LONG addressTypes, LONG mediaTypes);

    // Each entry casts to its own base, because the address can differ from base to base and
    // DoQueryInterface stores the void* unadjusted. IUnknown maps to one fixed base: COM tells
    // objects apart by that pointer, so it must be the same on each query.
    TAPI_DOUBLE_IUNKNOWN({&IID_IUnknown, static_cast<ITAddress*>(this)}, {&IID_ITAddress, static_cast<ITAddress*>(this)},
                         {&IID_ITAddressCapabilities, static_cast<ITAddressCapabilities*>(this)},
                         {&IID_ITMediaSupport, static_cast<ITMediaSupport*>(this)},
                         {&IID_ITTerminalSupport, static_cast<ITTerminalSupport*>(this)})

    HRESULT get_AddressName(BSTR* name) override;
    HRESULT CreateCall(BSTR dest, LONG addressType, LONG mediaTypes, ITBasicCallControl** call) override;
    HRESULT get_AddressCapability(ADDRESS_CAPABILITY cap, LONG* value) override;
    HRESULT QueryMediaType(LONG mediaType, VARIANT_BOOL* support) override;
    HRESULT CreateTerminal(BSTR terminalClass, LONG mediaType, TERMINAL_DIRECTION dir,
                           ITTerminal** out) override;
    HRESULT GetDefaultStaticTerminal(LONG mediaType, TERMINAL_DIRECTION dir, ITTerminal** out) override;

    // Adds the default static terminals a machine with devices has:
    // microphone, speaker and camera.
    void AddDevices();
    // Looks up by media type and direction and returns a borrowed pointer, with no promise of a
    // reference for the caller.
    FakeTerminal* staticTerminal(LONG mediaType, LONG dir) const;

    std::wstring addressName;
    LONG addressTypes;
    LONG mediaTypes;
    // When set, QueryMediaType writes this instead of the truth.
    bool overrideAnswer = false;
    // VARIANT_TRUE is -1, not 1, so use the constant when a test wants a yes.
    VARIANT_BOOL answer = VARIANT_FALSE;
    // CreateCall hands out this call (its destination etc. are recorded on it).
    FakeCall* nextCall = nullptr;
    // Holds at most one terminal per key pair; storing another under the same pair replaces the
    // first.
    std::map<std::pair<LONG, LONG>, FakeTerminal*> staticTerminals;
    std::vector<FakeTerminal*> createdTerminals;
};

class FakeCall final : public FakeObject, public ITBasicCallControl, public ITCallInfo, public ITStreamControl {
public:
    FakeCall(World& world, std::string name, FakeAddress* address);

    TAPI_DOUBLE_IUNKNOWN({&IID_IUnknown, static_cast<ITBasicCallControl*>(this)},
                         {&IID_ITBasicCallControl, static_cast<ITBasicCallControl*>(this)},
                         {&IID_ITCallInfo, static_cast<ITCallInfo*>(this)},
                         {&IID_ITStreamControl, static_cast<ITStreamControl*>(this)})

    HRESULT Connect(VARIANT_BOOL sync) override;
    HRESULT Answer() override;
    HRESULT Disconnect(DISCONNECT_CODE code) override;
    HRESULT get_Address(ITAddress** out) override;
    HRESULT get_Privilege(CALL_PRIVILEGE* out) override;
    HRESULT get_CallState(CALL_STATE* out) override;
    HRESULT EnumerateStreams(IEnumStream** out) override;

    // The cast names one base because FakeCall reaches IUnknown through several, which makes a
    // direct conversion to IUnknown* ambiguous. It adds no reference.
    ITBasicCallControl* control() { return static_cast<ITBasicCallControl*>(this); }
    ITCallInfo* info() { return static_cast<ITCallInfo*>(this); }

    FakeAddress* address;
    // A new call starts out owned and idle. Both fields are plain LONGs, so a test can also store
    // a number that the enum does not name.
    LONG privilege = CP_OWNER;
    LONG state = CS_IDLE;
    std::vector<FakeStream*> streams;
    // What CreateCall was asked for, when this call came from CreateCall.
    std::wstring destination;
    LONG addressType = 0;
    LONG mediaTypes = 0;
};

class FakeStream final : public FakeObject, public ITStream {
public:
    FakeStream(World& world, std::string name, LONG mediaType, LONG direction);

    TAPI_DOUBLE_IUNKNOWN({&IID_IUnknown, static_cast<ITStream*>(this)}, {&IID_ITStream, static_cast<ITStream*>(this)})

    HRESULT get_MediaType(LONG* out) override;
    HRESULT get_Direction(TERMINAL_DIRECTION* out) override;
    HRESULT SelectTerminal(ITTerminal* terminal) override;
    HRESULT EnumerateTerminals(IEnumTerminal** out) override;

    LONG mediaType;
    LONG direction;
    // Selected terminals, in order; EnumerateTerminals walks these.
    std::vector<FakeTerminal*> terminals;
};

// Derives from IVideoWindow whether or not the terminal has a window, so the videoWindow flag, not
// a C++ cast, tells the two kinds apart.
class FakeTerminal final : public FakeObject, public ITTerminal, public IVideoWindow {
public:
    FakeTerminal(World& world, std::string name, LONG mediaType, LONG direction, bool videoWindow);

    // Written out instead of generated, since the macro's interface list is the same for each
    // object of a class. AddRef and Release still use the one shared count.
    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override { return DoAddRef(); }
    ULONG Release() override { return DoRelease(); }

    HRESULT get_Direction(TERMINAL_DIRECTION* out) override;
    HRESULT get_MediaType(LONG* out) override;
    HRESULT get_Name(BSTR* out) override;

    HRESULT put_Owner(OAHWND owner) override;
    HRESULT put_WindowStyle(LONG style) override;
    HRESULT get_Width(LONG* out) override;
    HRESULT get_Height(LONG* out) override;
    HRESULT SetWindowPosition(LONG left, LONG top, LONG width, LONG height) override;
    HRESULT put_Visible(LONG visible) override;

    ITTerminal* terminal() { return static_cast<ITTerminal*>(this); }

    LONG mediaType;
    LONG direction;
    bool videoWindow;
    // Video window state; a new window is 176 x 144.
    OAHWND owner = 0;
    LONG style = 0;
    LONG left = 0, top = 0, width = 176, height = 144;
    LONG visible = OAFALSE;
};

class FakeCallNotificationEvent final : public FakeObject, public ITCallNotificationEvent {
public:
    FakeCallNotificationEvent(World& world, std::string name, FakeCall* call, LONG event);

    // IDispatch is answered with the same pointer as the full event interface, so a sink that is
    // handed an IDispatch can query its way back to ITCallNotificationEvent.
    TAPI_DOUBLE_IUNKNOWN({&IID_IUnknown, static_cast<ITCallNotificationEvent*>(this)},
                         {&IID_IDispatch, static_cast<ITCallNotificationEvent*>(this)},
                         {&IID_ITCallNotificationEvent, static_cast<ITCallNotificationEvent*>(this)})

    HRESULT get_Call(ITCallInfo** out) override;
    HRESULT get_Event(CALL_NOTIFICATION_EVENT* out) override;

    // A plain upcast that adds no reference. Use HandOver when the receiver is going to release
    // the event.
    IDispatch* dispatch() { return this; }

    FakeCall* call;
    LONG event;
};

// Carries its own state beside FakeCall::state, so the two can differ, as when a call has moved on
// before its event is handled.
class FakeCallStateEvent final : public FakeObject, public ITCallStateEvent {
public:
    FakeCallStateEvent(World& world, std::string name, FakeCall* call, LONG state, LONG cause);

    TAPI_DOUBLE_IUNKNOWN({&IID_IUnknown, static_cast<ITCallStateEvent*>(this)},
                         {&IID_IDispatch, static_cast<ITCallStateEvent*>(this)},
                         {&IID_ITCallStateEvent, static_cast<ITCallStateEvent*>(this)})

    HRESULT get_Call(ITCallInfo** out) override;
    HRESULT get_State(CALL_STATE* out) override;
    HRESULT get_Cause(CALL_STATE_EVENT_CAUSE* out) override;

    IDispatch* dispatch() { return this; }

    FakeCall* call;
    LONG state;
    LONG cause;
};

class FakeCallMediaEvent final : public FakeObject, public ITCallMediaEvent {
public:
    // The event code comes before the pointers here, whereas the other two events take the call
    // first.
    FakeCallMediaEvent(World& world, std::string name, LONG event, FakeStream* stream, FakeCall* call);

    TAPI_DOUBLE_IUNKNOWN({&IID_IUnknown, static_cast<ITCallMediaEvent*>(this)},
                         {&IID_IDispatch, static_cast<ITCallMediaEvent*>(this)},
                         {&IID_ITCallMediaEvent, static_cast<ITCallMediaEvent*>(this)})

    HRESULT get_Event(CALL_MEDIA_EVENT* out) override;
    HRESULT get_Stream(ITStream** out) override;
    HRESULT get_Call(ITCallInfo** out) override;

    IDispatch* dispatch() { return this; }

    LONG event;
    FakeStream* stream;
    FakeCall* call;
};

// One reference for the receiver, as an event source hands an event over.
template <class Event>
IDispatch* HandOver(Event* event) {
    // An event at 0 goes to 1 here, and the receiver's Release brings it back to 0. If the
    // receiver forgets, AtBaseline reports 1 held, expected 0.
    event->AddRef();
    return event->dispatch();
}

}  // namespace tapi_double
