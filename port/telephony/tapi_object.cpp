// The TAPI object and its address: views of the process's one SIP line.
#include <cwchar>
#include <new>

#include "port/base/log.h"
#include "port/com/class_registry.h"
#include "port/media/video/video_window_terminal.h"
#include "port/telephony/call_object.h"
#include "port/telephony/call_session.h"
#include "port/telephony/destination.h"
#include "port/telephony/telephony_service.h"
#include "port/telephony/service.h"

namespace korvane::telephony {

// The connection point for the event interface is added here, before any sink can be advised;
// Deliver later looks up that same point. A failed Add is reported as an allocation failure, so no
// core exists without it.
TapiCore::TapiCore() {
    if (FAILED(points.Add(IID_ITTAPIEventNotification))) throw std::bad_alloc();
}

// The filter starts at 0, so nothing gets through until put_EventFilter sets a mask.
void TapiCore::Deliver(TAPI_EVENT type, IDispatch* event) {
    if ((filter.load() & type) == 0) return;
    {
        // The mutex covers only the closed check and is released before the sinks run. A sink may
        // call back into Shutdown or RegisterCallNotifications, which lock the same non-recursive
        // mutex and would deadlock.
        std::lock_guard lock(mutex);
        if (closed) return;
    }
    if (com::ConnectionPoint* point = points.Point(IID_ITTAPIEventNotification))
        point->ForEachSink<ITTAPIEventNotification>(
            [&](ITTAPIEventNotification* sink) { sink->Event(type, event); });
}

// An owner registration wins at once, while a monitor one is only remembered in case an owner
// follows. With a monitor for audio and an owner for video, an audio call gives CP_MONITOR and a
// call with both media gives CP_OWNER. Without a matching registration the result is empty.
std::optional<CALL_PRIVILEGE> TapiCore::IncomingPrivilege(LONG mediaTypes) {
    std::lock_guard lock(mutex);
    if (closed) return std::nullopt;
    std::optional<CALL_PRIVILEGE> result;
    for (const Registration& r : registrations) {
        if ((r.mediaTypes & mediaTypes) == 0) continue;
        if (r.owner) return CP_OWNER;
        if (r.monitor) result = CP_MONITOR;
    }
    return result;
}

namespace {

// The program's handle on a shared TapiCore. Its life runs one way: Initialize once, then
// enumerate and register, then Shutdown. Neither initialized nor closed is ever reset, so a used
// object cannot be started again.
class TapiObject final : public ComObject<TapiObject, ITTAPI, IConnectionPointContainer> {
public:
    static HRESULT Create(REFIID riid, void** ppv) {
        // The local pointer keeps its own reference until return, so the object survives only
        // through the one QueryInterface hands out.
        ComPtr<TapiObject> object = ComPtr<TapiObject>::Adopt(new (std::nothrow) TapiObject());
        if (!object) return E_OUTOFMEMORY;
        return object->QueryInterface(riid, ppv);
    }

    void* Interface(REFIID riid) {
        // Each interface is a separate base with its own address, so the cast must come before the
        // conversion to void*.
        if (riid == IID_ITTAPI) return static_cast<ITTAPI*>(this);
        if (riid == IID_IConnectionPointContainer) return static_cast<IConnectionPointContainer*>(this);
        return nullptr;
    }

    HRESULT Initialize() override {
        // Acquired before the lock, since this may start the service. On failure nothing has
        // changed yet and the program may call Initialize again.
        std::shared_ptr<Service> service = Service::Acquire();
        if (service == nullptr) return E_FAIL;
        std::lock_guard lock(m_core->mutex);
        if (m_core->initialized) return E_UNEXPECTED;
        m_core->address = AddressObject::Create(service, m_core);
        m_core->initialized = true;
        // Done last and still under the lock: a service thread that reaches the core through
        // IncomingPrivilege waits until the address is set.
        service->AddTapi(m_core);
        return S_OK;
    }

    HRESULT Shutdown() override {
        // Declared outside the locked block so that the reference is dropped after the mutex is
        // free; it may be the last one to the address, which in turn holds the service.
        ComPtr<AddressObject> address;
        {
            std::lock_guard lock(m_core->mutex);
            if (!m_core->initialized || m_core->closed) return S_FALSE;
            m_core->closed = true;
            m_core->registrations.clear();
            address = std::move(m_core->address);
        }
        m_core->points.DisconnectAll();
        return S_OK;
    }

    HRESULT EnumerateAddresses(IEnumAddress** pp) override {
        if (pp == nullptr) return E_POINTER;
        *pp = nullptr;
        // Held while the address pointer is copied, because Shutdown moves it out under the same
        // mutex.
        std::lock_guard lock(m_core->mutex);
        if (!m_core->initialized || m_core->closed) return E_UNEXPECTED;
        *pp = AddressEnumerator::Create({ComPtr<ITAddress>(m_core->address)});
        return S_OK;
    }

    HRESULT RegisterCallNotifications(ITAddress* pAddress, VARIANT_BOOL fMonitor, VARIANT_BOOL fOwner,
                                      LONG lMediaTypes, LONG, LONG* plRegister) override {
        if (plRegister == nullptr || pAddress == nullptr) return E_POINTER;
        *plRegister = 0;
        if (fMonitor == VARIANT_FALSE && fOwner == VARIANT_FALSE) return E_INVALIDARG;
        // At least one known medium and no other bit: audio, video or both pass, while 0 or an
        // extra bit fails.
        if (lMediaTypes == 0 || (lMediaTypes & ~(TAPIMEDIATYPE_AUDIO | TAPIMEDIATYPE_VIDEO)) != 0)
            return E_INVALIDARG;
        std::lock_guard lock(m_core->mutex);
        if (!m_core->initialized || m_core->closed) return E_UNEXPECTED;
        // Compared by identity, so an address that belongs to another TAPI object is refused.
        if (pAddress != static_cast<ITAddress*>(m_core->address.get())) return E_INVALIDARG;
        // The id is taken under the lock, so two threads cannot get the same one. Ids start at 1,
        // which leaves 0 to mean no registration.
        Registration r{m_core->nextRegistration++, fOwner != VARIANT_FALSE, fMonitor != VARIANT_FALSE, lMediaTypes};
        m_core->registrations.push_back(r);
        *plRegister = r.id;
        return S_OK;
    }

    HRESULT put_EventFilter(LONG lFilterMask) override {
        constexpr LONG kKnown = TE_TAPIOBJECT | TE_ADDRESS | TE_CALLNOTIFICATION | TE_CALLSTATE | TE_CALLMEDIA;
        if ((lFilterMask & ~kKnown) != 0) return E_INVALIDARG;
        // Replaces the whole mask, and 0 silences the object. A refused mask leaves the old one in
        // force. The filter is atomic because Deliver reads it before taking the mutex.
        m_core->filter.store(lFilterMask);
        return S_OK;
    }

    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override { return m_core->points.Find(riid, ppCP); }

private:
    TapiObject() : m_core(std::make_shared<TapiCore>()) {}
    // Nobody can hear this object's events any more.
    ~TapiObject() {
        {
            // Another thread may still hold the core through a locked weak pointer, so it is
            // closed here even if Shutdown was never called.
            std::lock_guard lock(m_core->mutex);
            m_core->closed = true;
            m_core->registrations.clear();
            m_core->address = {};
        }
        m_core->points.DisconnectAll();
    }
    friend class ComObject<TapiObject, ITTAPI, IConnectionPointContainer>;

    const std::shared_ptr<TapiCore> m_core;
};

}  // namespace

// The address holds the service strongly but the core weakly: the core owns the address, and a
// strong pointer back would form a cycle.
ComPtr<AddressObject> AddressObject::Create(std::shared_ptr<Service> service, std::weak_ptr<TapiCore> tapi) {
    return ComPtr<AddressObject>::Adopt(new AddressObject(std::move(service), std::move(tapi)));
}

void* AddressObject::Interface(REFIID riid) {
    if (riid == IID_ITAddress) return static_cast<ITAddress*>(this);
    if (riid == IID_ITAddressCapabilities) return static_cast<ITAddressCapabilities*>(this);
    if (riid == IID_ITMediaSupport) return static_cast<ITMediaSupport*>(this);
    if (riid == IID_ITTerminalSupport) return static_cast<ITTerminalSupport*>(this);
    return nullptr;
}

HRESULT AddressObject::get_AddressName(BSTR* pp) {
    const std::string uri = m_service->LineUri();
    return com::CopyOutString(std::wstring(uri.begin(), uri.end()), pp);  // the URI is ASCII
}

HRESULT AddressObject::get_AddressCapability(ADDRESS_CAPABILITY cap, LONG* p) {
    if (p == nullptr) return E_POINTER;
    if (cap != AC_ADDRESSTYPES) return E_INVALIDARG;
    *p = kSupportedAddressTypes;
    return S_OK;
}

HRESULT AddressObject::QueryMediaType(LONG lMediaType, VARIANT_BOOL* p) {
    if (p == nullptr) return E_POINTER;
    // Video is always there: the test pattern stands in for a missing camera.
    *p = lMediaType == TAPIMEDIATYPE_AUDIO || lMediaType == TAPIMEDIATYPE_VIDEO ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

HRESULT AddressObject::CreateTerminal(BSTR pTerminalClass, LONG lMediaType, TERMINAL_DIRECTION Direction,
                                      ITTerminal** pp) {
    // The only dynamic terminal class is the video window.
    return media::video::CreateVideoWindowTerminal(pTerminalClass, lMediaType, Direction, pp);
}

HRESULT AddressObject::GetDefaultStaticTerminal(LONG lMediaType, TERMINAL_DIRECTION Direction, ITTerminal** pp) {
    if (pp == nullptr) return E_POINTER;
    *pp = nullptr;
    if (Direction != TD_CAPTURE && Direction != TD_RENDER) return E_INVALIDARG;
    return com::CopyOut(m_service->DefaultTerminal(lMediaType, Direction), pp);
}

// Checks the arguments, turns the destination into a Request-URI, route and target, then wraps the
// session in a call object. The address type is only validated; the text itself decides how it is
// read.
HRESULT AddressObject::CreateCall(BSTR pDestAddress, LONG lAddressType, LONG lMediaTypes, ITBasicCallControl** pp) {
    if (pp == nullptr) return E_POINTER;
    *pp = nullptr;
    if (pDestAddress == nullptr) return E_POINTER;
    if ((lAddressType & kSupportedAddressTypes) == 0 || (lAddressType & ~kSupportedAddressTypes) != 0)
        return E_INVALIDARG;
    // Audio is required and video optional, so video alone is refused.
    if ((lMediaTypes & TAPIMEDIATYPE_AUDIO) == 0 || (lMediaTypes & ~(TAPIMEDIATYPE_AUDIO | TAPIMEDIATYPE_VIDEO)) != 0)
        return E_INVALIDARG;
    std::shared_ptr<TapiCore> tapi = m_tapi.lock();
    if (!tapi) return E_UNEXPECTED;
    {
        // Released before the name lookup, which can be slow and would otherwise hold up event
        // delivery.
        std::lock_guard lock(tapi->mutex);
        if (tapi->closed) return E_UNEXPECTED;
    }

    std::wstring_view text(pDestAddress, SysStringLen(pDestAddress));
    auto session = std::make_shared<CallSession>(m_service->Calls(), false);
    session->destination = text;
    // Names are resolved here, on the caller's thread, never on the SIP loop.
    if (auto viaAccount = m_service->RouteThroughAccount(text)) {
        if (viaAccount->route.empty()) return E_INVALIDARG;  // the account's server is not found
        session->requestUri = std::move(viaAccount->requestUri);
        session->route = std::move(viaAccount->route);
        session->target = viaAccount->hop;
        session->throughAccount = true;
    } else {
        std::optional<Destination> destination = ParseDestination(text);
        if (!destination) return E_INVALIDARG;
        base::Result<sockaddr_storage> resolved = ResolveDestination(*destination, m_service->LineFamily());
        // The reason goes only to the log; the caller sees the same code as for text that does not
        // parse.
        if (!resolved) {
            base::Log(base::Level::Warning, base::kTelephony, "%s", resolved.error().c_str());
            return E_INVALIDARG;
        }
        session->requestUri = destination->Uri();
        // A named destination keeps its name in the Request-URI, and the route carries the
        // resolved address.
        if (!destination->numeric) session->route = destination->RouteUri(*resolved);
        session->target = *resolved;
    }
    // Each medium gets a capture and a render stream: two for audio, four with video.
    session->streams.push_back(Stream::Create(TAPIMEDIATYPE_AUDIO, TD_CAPTURE));
    session->streams.push_back(Stream::Create(TAPIMEDIATYPE_AUDIO, TD_RENDER));
    if ((lMediaTypes & TAPIMEDIATYPE_VIDEO) != 0) {
        session->streams.push_back(Stream::Create(TAPIMEDIATYPE_VIDEO, TD_CAPTURE));
        session->streams.push_back(Stream::Create(TAPIMEDIATYPE_VIDEO, TD_RENDER));
    }

    ComPtr<CallObject> call =
        CallObject::Create(m_service, session, tapi, ComPtr<AddressObject>::Share(this), CP_OWNER);
    *pp = static_cast<ITBasicCallControl*>(call.Detach());
    return S_OK;
}

void RegisterTapiClass() {
    media::ShareOneMallocArena();
    com::RegisterClassFactory(CLSID_TAPI, &TapiObject::Create);
}

void ShutdownService() { Service::ShutdownInstance(); }

// Must come before the Initialize that starts the service to have an effect on it.
void UseServiceClock(const base::Clock& clock) { Service::UseClock(clock); }

}  // namespace korvane::telephony
