/*
 * Plays the TAPI side for tests. A faked method usually begins with Enter, which journals the call
 * and its arguments and returns a scripted Outcome: a failure leaves the fake's state as it was,
 * and o.writes decides whether an out parameter is filled. Objects made here belong to the World,
 * and the fakes point to one another without counting references, while interfaces given to
 * callers are counted. A test wires up addresses, calls and streams; Advise stores the sinks, Fire
 * sends events to them, and Shutdown lets them go.
 */
#include "fakes.h"

#include <cwchar>

#include "com_faults.h"

namespace tapi_double {

namespace {

std::string Num(LONG v) { return std::to_string(v); }

// The video window terminal class as a caller must spell it.
constexpr const wchar_t* kVideoWindowClass = L"{F7438990-D6EB-11D0-82A6-00AA00B5CA1B}";

// Follows the COM rule that the receiver gets a reference of its own. A null object is written as
// null, which lets a test present success without an interface. Callers name T explicitly, so a
// fake is converted to the right interface pointer before it is stored.
template <class T>
void HandOut(T* object, T** out) {
    if (object) object->AddRef();
    *out = object;
}

}  // namespace

// ---- connection point ----

HRESULT FakeConnectionPoint::Advise(IUnknown* sink, DWORD* cookie) {
    Outcome o = Enter("Advise", world().NameOf(sink));
    if (o.Failed()) return o.hr;
    if (!sink || !cookie) return E_POINTER;
    void* typed = nullptr;
    // The reference gained by this query is the one sinks_ keeps; Unadvise or ReleaseSinks gives
    // it back.
    if (FAILED(sink->QueryInterface(iid_, &typed)) || !typed) return CONNECT_E_CANNOTCONNECT;
    // Locked only after the query, so that the sink's own code does not run while the mutex is
    // held.
    std::lock_guard lock(mutex_);
    DWORD c = nextCookie_++;
    sinks_[c] = static_cast<IUnknown*>(typed);
    // The sink stays registered even when the script withholds the cookie.
    if (o.writes) *cookie = c;
    return o.hr;
}

HRESULT FakeConnectionPoint::Unadvise(DWORD cookie) {
    Outcome o = Enter("Unadvise", std::to_string(cookie));
    if (o.Failed()) return o.hr;
    IUnknown* sink = nullptr;
    {
        std::lock_guard lock(mutex_);
        auto it = sinks_.find(cookie);
        if (it == sinks_.end()) return CONNECT_E_NOCONNECTION;
        sink = it->second;
        sinks_.erase(it);
    }
    // Released outside the lock, because the last Release runs the sink's destructor.
    sink->Release();
    return o.hr;
}

// Returns a copy, so Fire can deliver events without holding the lock. The pointers carry no
// reference of their own.
std::vector<IUnknown*> FakeConnectionPoint::Sinks() const {
    std::lock_guard lock(mutex_);
    std::vector<IUnknown*> out;
    for (const auto& [cookie, sink] : sinks_) out.push_back(sink);
    return out;
}

void FakeConnectionPoint::ReleaseSinks() {
    std::map<DWORD, IUnknown*> gone;
    {
        std::lock_guard lock(mutex_);
        // Swapping empties the map in one step under the lock; the releases then run without it,
        // and a second call finds nothing to release.
        gone.swap(sinks_);
    }
    for (auto& [cookie, sink] : gone) sink->Release();
}

// ---- TAPI object ----

FakeTapi::FakeTapi(World& world, std::string name)
    : FakeObject(world, name),
      cp_(world.Own(std::make_unique<FakeConnectionPoint>(world, name + ".cp", IID_ITTAPIEventNotification))) {}

HRESULT FakeTapi::Initialize() {
    Outcome o = Enter("Initialize");
    if (SUCCEEDED(o.hr)) initialized = true;
    return o.hr;
}

HRESULT FakeTapi::Shutdown() {
    Outcome o = Enter("Shutdown");
    // On a scripted failure the registrations and sinks stay, so a sink keeps the connection
    // point's reference.
    if (o.Failed()) return o.hr;
    shutDown = true;
    registrations.clear();
    cp_->ReleaseSinks();
    return o.hr;
}

HRESULT FakeTapi::EnumerateAddresses(IEnumAddress** out) {
    Outcome o = Enter("EnumerateAddresses");
    if (o.Failed()) return o.hr;
    if (o.writes) {
        // The enumerator works on the list as it is now; an address added later does not appear in
        // it.
        std::vector<ITAddress*> items;
        for (auto* a : addresses) items.push_back(a);
        auto* e = world().Own(std::make_unique<FakeEnum<IEnumAddress, ITAddress>>(world(), name() + ".addresses",
                                                                                  IID_IEnumAddress, items));
        HandOut<IEnumAddress>(e, out);
    }
    return o.hr;
}

HRESULT FakeTapi::RegisterCallNotifications(ITAddress* address, VARIANT_BOOL monitor, VARIANT_BOOL owner,
                                            LONG mediaTypes, LONG callbackInstance, LONG* reg) {
    std::string addr = world().NameOf(address);
    // VARIANT_TRUE prints as -1, so an address named line1 registered for both privileges is
    // journalled starting with "line1,-1,-1,".
    Outcome o = Enter("RegisterCallNotifications", addr + "," + Num(monitor) + "," + Num(owner) + "," +
                                                       Num(mediaTypes) + "," + Num(callbackInstance));
    if (o.Failed()) return o.hr;
    registrations.push_back({addr, monitor, owner, mediaTypes, callbackInstance});
    // The registration is recorded even if no number is written; numbers advance only when one is
    // handed out.
    if (o.writes && reg) *reg = nextRegistration_++;
    return o.hr;
}

HRESULT FakeTapi::put_EventFilter(LONG filter) {
    Outcome o = Enter("put_EventFilter", Num(filter));
    if (SUCCEEDED(o.hr)) eventFilter = filter;
    return o.hr;
}

HRESULT FakeTapi::FindConnectionPoint(REFIID riid, IConnectionPoint** out) {
    Outcome o = Enter("FindConnectionPoint", IidName(riid));
    if (!out) return E_POINTER;
    *out = nullptr;
    if (o.Failed()) return o.hr;
    if (!IsEqualIID(riid, IID_ITTAPIEventNotification)) return CONNECT_E_NOCONNECTION;
    if (o.writes) HandOut<IConnectionPoint>(cp_, out);
    return o.hr;
}

// Delivers synchronously on the calling thread and ignores the sinks' results. No reference is
// passed along, so a sink that keeps the event must add its own, as CTapiEventSink does before
// posting. The cast holds because this connection point was built for IID_ITTAPIEventNotification.
void FakeTapi::Fire(TAPI_EVENT type, IDispatch* event) {
    for (IUnknown* sink : cp_->Sinks()) static_cast<ITTAPIEventNotification*>(sink)->Event(type, event);
}

// ---- address ----

FakeAddress::FakeAddress(World& world, std::string name, LONG addressTypes, LONG mediaTypes)
    : FakeObject(world, std::move(name)), addressTypes(addressTypes), mediaTypes(mediaTypes) {
    // Widens character by character, which is right for plain ASCII names.
    addressName = std::wstring(this->name().begin(), this->name().end());
}

HRESULT FakeAddress::get_AddressName(BSTR* out) {
    Outcome o = Enter("get_AddressName");
    if (o.writes) *out = AllocTrackedBstr(addressName.c_str());
    return o.hr;
}

HRESULT FakeAddress::CreateCall(BSTR dest, LONG addressType, LONG media, ITBasicCallControl** out) {
    Outcome o = Enter("CreateCall", "\"" + Narrow(dest) + "\"," + Num(addressType) + "," + Num(media));
    if (o.Failed()) return o.hr;
    // The call is prepared by the test beforehand and takes on the dialled arguments here. An
    // address the test already gave it is kept. With no call prepared, the caller gets success and
    // a null pointer.
    if (nextCall) {
        nextCall->destination = dest ? dest : L"";
        nextCall->addressType = addressType;
        nextCall->mediaTypes = media;
        if (!nextCall->address) nextCall->address = this;
    }
    if (o.writes) HandOut<ITBasicCallControl>(nextCall ? nextCall->control() : nullptr, out);
    return o.hr;
}

HRESULT FakeAddress::get_AddressCapability(ADDRESS_CAPABILITY cap, LONG* value) {
    Outcome o = Enter("get_AddressCapability", Num(cap));
    // Any capability other than the address types reads as 0.
    if (o.writes) *value = cap == AC_ADDRESSTYPES ? addressTypes : 0;
    return o.hr;
}

HRESULT FakeAddress::QueryMediaType(LONG mediaType, VARIANT_BOOL* support) {
    Outcome o = Enter("QueryMediaType", Num(mediaType));
    if (o.writes) {
        // The override lets a test write an arbitrary answer, for instance a nonzero value other
        // than VARIANT_TRUE, which AddressSupportsMediaType treats as no.
        if (overrideAnswer)
            *support = answer;
        else
            *support = mediaType != 0 && (mediaTypes & mediaType) == mediaType ? VARIANT_TRUE : VARIANT_FALSE;
    }
    return o.hr;
}

HRESULT FakeAddress::CreateTerminal(BSTR terminalClass, LONG mediaType, TERMINAL_DIRECTION dir, ITTerminal** out) {
    Outcome o = Enter("CreateTerminal", Narrow(terminalClass) + "," + Num(mediaType) + "," + Num(dir));
    if (o.Failed()) return o.hr;
    // The comparison is exact, including braces and upper case, so a differently spelled class is
    // refused.
    if (!terminalClass || std::wcscmp(terminalClass, kVideoWindowClass) != 0) return E_INVALIDARG;
    // Numbered from the count before the new one is added: the first window of line1 is
    // line1.window1, the second line1.window2. The final true makes the terminal answer for
    // IID_IVideoWindow.
    auto* t = world().NewTerminal(name() + ".window" + std::to_string(createdTerminals.size() + 1), mediaType, dir,
                                  true);
    createdTerminals.push_back(t);
    if (o.writes) HandOut<ITTerminal>(t, out);
    return o.hr;
}

HRESULT FakeAddress::GetDefaultStaticTerminal(LONG mediaType, TERMINAL_DIRECTION dir, ITTerminal** out) {
    Outcome o = Enter("GetDefaultStaticTerminal", Num(mediaType) + "," + Num(dir));
    if (o.Failed()) return o.hr;
    FakeTerminal* t = staticTerminal(mediaType, dir);
    if (!t) return E_FAIL;
    if (o.writes) HandOut<ITTerminal>(t, out);
    return o.hr;
}

// There is no entry for rendering video, so GetDefaultStaticTerminal fails for that pair; the
// window has to come from CreateTerminal.
void FakeAddress::AddDevices() {
    staticTerminals[{TAPIMEDIATYPE_AUDIO, TD_CAPTURE}] =
        world().NewTerminal(name() + ".microphone", TAPIMEDIATYPE_AUDIO, TD_CAPTURE);
    staticTerminals[{TAPIMEDIATYPE_AUDIO, TD_RENDER}] =
        world().NewTerminal(name() + ".speaker", TAPIMEDIATYPE_AUDIO, TD_RENDER);
    staticTerminals[{TAPIMEDIATYPE_VIDEO, TD_CAPTURE}] =
        world().NewTerminal(name() + ".camera", TAPIMEDIATYPE_VIDEO, TD_CAPTURE);
}

FakeTerminal* FakeAddress::staticTerminal(LONG mediaType, LONG dir) const {
    // Uses find because operator[] would insert an empty entry and is not available on a const
    // map.
    auto it = staticTerminals.find({mediaType, dir});
    return it == staticTerminals.end() ? nullptr : it->second;
}

// ---- call ----

FakeCall::FakeCall(World& world, std::string name, FakeAddress* address)
    : FakeObject(world, std::move(name)), address(address) {}

// These three only journal and return the scripted result. The state field does not move, so a
// test that needs a state change has to set it or fire an event itself.
HRESULT FakeCall::Connect(VARIANT_BOOL sync) { return Enter("Connect", Num(sync)).hr; }
HRESULT FakeCall::Answer() { return Enter("Answer").hr; }
HRESULT FakeCall::Disconnect(DISCONNECT_CODE code) { return Enter("Disconnect", Num(code)).hr; }

HRESULT FakeCall::get_Address(ITAddress** out) { return GetInterface<ITAddress>("get_Address", out, address); }

HRESULT FakeCall::get_Privilege(CALL_PRIVILEGE* out) { return Get("get_Privilege", out, privilege); }

HRESULT FakeCall::get_CallState(CALL_STATE* out) { return Get("get_CallState", out, state); }

HRESULT FakeCall::EnumerateStreams(IEnumStream** out) {
    Outcome o = Enter("EnumerateStreams");
    if (o.Failed()) return o.hr;
    if (o.writes) {
        // Copied at this moment, so streams added afterwards are not seen by this enumerator.
        std::vector<ITStream*> items(streams.begin(), streams.end());
        auto* e = world().Own(
            std::make_unique<FakeEnum<IEnumStream, ITStream>>(world(), name() + ".streams", IID_IEnumStream, items));
        HandOut<IEnumStream>(e, out);
    }
    return o.hr;
}

// ---- stream ----

FakeStream::FakeStream(World& world, std::string name, LONG mediaType, LONG direction)
    : FakeObject(world, std::move(name)), mediaType(mediaType), direction(direction) {}

HRESULT FakeStream::get_MediaType(LONG* out) { return Get("get_MediaType", out, mediaType); }

HRESULT FakeStream::get_Direction(TERMINAL_DIRECTION* out) { return Get("get_Direction", out, direction); }

HRESULT FakeStream::SelectTerminal(ITTerminal* terminal) {
    Outcome o = Enter("SelectTerminal", world().NameOf(terminal));
    if (o.Failed()) return o.hr;
    if (!terminal) return E_POINTER;
    // A terminal that is not one of these fakes is refused, because the list holds FakeTerminal
    // pointers.
    auto* fake = dynamic_cast<FakeTerminal*>(terminal);
    if (!fake) return E_INVALIDARG;
    // Kept in selection order, without a reference and without a check for duplicates. A camera
    // stream given a preview holds the camera, then the window, so FindVideoRenderTerminal passes
    // over the first and returns the second.
    terminals.push_back(fake);
    return o.hr;
}

HRESULT FakeStream::EnumerateTerminals(IEnumTerminal** out) {
    Outcome o = Enter("EnumerateTerminals");
    if (o.Failed()) return o.hr;
    if (o.writes) {
        std::vector<ITTerminal*> items;
        for (auto* t : terminals) items.push_back(t->terminal());
        auto* e = world().Own(std::make_unique<FakeEnum<IEnumTerminal, ITTerminal>>(world(), name() + ".terminals",
                                                                                    IID_IEnumTerminal, items));
        HandOut<IEnumTerminal>(e, out);
    }
    return o.hr;
}

// ---- terminal and video window ----

FakeTerminal::FakeTerminal(World& world, std::string name, LONG mediaType, LONG direction, bool videoWindow)
    : FakeObject(world, std::move(name)), mediaType(mediaType), direction(direction), videoWindow(videoWindow) {}

HRESULT FakeTerminal::QueryInterface(REFIID riid, void** ppv) {
    // A terminal without a window does not offer IVideoWindow, so OnCallMedia gives up at its
    // query. In both cases IUnknown is answered with the ITTerminal pointer, which keeps the
    // object's COM identity the same.
    if (videoWindow)
        return DoQueryInterface(riid, ppv,
                                {{&IID_IUnknown, static_cast<ITTerminal*>(this)},
                                 {&IID_ITTerminal, static_cast<ITTerminal*>(this)},
                                 {&IID_IVideoWindow, static_cast<IVideoWindow*>(this)}});
    return DoQueryInterface(riid, ppv,
                            {{&IID_IUnknown, static_cast<ITTerminal*>(this)},
                             {&IID_ITTerminal, static_cast<ITTerminal*>(this)}});
}

HRESULT FakeTerminal::get_Direction(TERMINAL_DIRECTION* out) { return Get("get_Direction", out, direction); }

HRESULT FakeTerminal::get_MediaType(LONG* out) { return Get("get_MediaType", out, mediaType); }

HRESULT FakeTerminal::get_Name(BSTR* out) {
    Outcome o = Enter("get_Name");
    if (o.writes) {
        std::wstring w(name().begin(), name().end());
        *out = AllocTrackedBstr(w.c_str());
    }
    return o.hr;
}

HRESULT FakeTerminal::put_Owner(OAHWND value) { return Put("put_Owner", std::to_string(value), owner, value); }

// Journalled in hexadecimal, since a style is a set of bits.
HRESULT FakeTerminal::put_WindowStyle(LONG value) { return Put("put_WindowStyle", HexHr(value), style, value); }

HRESULT FakeTerminal::get_Width(LONG* out) { return Get("get_Width", out, width); }

HRESULT FakeTerminal::get_Height(LONG* out) { return Get("get_Height", out, height); }

HRESULT FakeTerminal::SetWindowPosition(LONG l, LONG t, LONG w, LONG h) {
    Outcome o = Enter("SetWindowPosition", Num(l) + "," + Num(t) + "," + Num(w) + "," + Num(h));
    // Position and size change together or not at all, and get_Width and get_Height report the new
    // size afterwards. A window 176 by 144 placed in slot 1 gets left (176 + 20) * 1 + 20 = 216
    // and is journalled as "216,100,176,144".
    if (o.writes) {
        left = l;
        top = t;
        width = w;
        height = h;
    }
    return o.hr;
}

HRESULT FakeTerminal::put_Visible(LONG value) { return Put("put_Visible", Num(value), visible, value); }

// ---- events ----

FakeCallNotificationEvent::FakeCallNotificationEvent(World& world, std::string name, FakeCall* call, LONG event)
    : FakeObject(world, std::move(name)), call(call), event(event) {}

HRESULT FakeCallNotificationEvent::get_Call(ITCallInfo** out) {
    // An event may be built without a call; null is then passed on instead of asking a missing
    // call for its interface. The state and media events do the same.
    return GetInterface<ITCallInfo>("get_Call", out, call ? call->info() : nullptr);
}

HRESULT FakeCallNotificationEvent::get_Event(CALL_NOTIFICATION_EVENT* out) { return Get("get_Event", out, event); }

FakeCallStateEvent::FakeCallStateEvent(World& world, std::string name, FakeCall* call, LONG state, LONG cause)
    : FakeObject(world, std::move(name)), call(call), state(state), cause(cause) {}

HRESULT FakeCallStateEvent::get_Call(ITCallInfo** out) {
    return GetInterface<ITCallInfo>("get_Call", out, call ? call->info() : nullptr);
}

HRESULT FakeCallStateEvent::get_State(CALL_STATE* out) { return Get("get_State", out, state); }

HRESULT FakeCallStateEvent::get_Cause(CALL_STATE_EVENT_CAUSE* out) { return Get("get_Cause", out, cause); }

FakeCallMediaEvent::FakeCallMediaEvent(World& world, std::string name, LONG event, FakeStream* stream, FakeCall* call)
    : FakeObject(world, std::move(name)), event(event), stream(stream), call(call) {}

HRESULT FakeCallMediaEvent::get_Event(CALL_MEDIA_EVENT* out) { return Get("get_Event", out, event); }

HRESULT FakeCallMediaEvent::get_Stream(ITStream** out) { return GetInterface<ITStream>("get_Stream", out, stream); }

HRESULT FakeCallMediaEvent::get_Call(ITCallInfo** out) {
    return GetInterface<ITCallInfo>("get_Call", out, call ? call->info() : nullptr);
}

}  // namespace tapi_double
