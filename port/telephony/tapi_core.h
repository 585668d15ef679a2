// What one TAPI object shares with its address and calls, and the address object: a
// view of the process's one SIP line.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "port/com/com_object.h"
#include "port/com/connection_point.h"
#include "tapi.h"

namespace korvane::telephony {

using com::ComObject;
using com::ComPtr;

class AddressObject;
class Service;

constexpr LONG kSupportedAddressTypes =
    LINEADDRESSTYPE_SDP | LINEADDRESSTYPE_EMAILNAME | LINEADDRESSTYPE_DOMAINNAME | LINEADDRESSTYPE_IPADDRESS;

struct Registration {
    LONG id;
    bool owner;
    bool monitor;
    LONG mediaTypes;
};

// A TAPI object's sinks, filter and registrations.
class TapiCore {
public:
    TapiCore();

    // Hands the event to every advised sink if the filter lets it through.
    void Deliver(TAPI_EVENT type, IDispatch* event);

    // The privilege this object gets on an incoming call of these media, if any.
    std::optional<CALL_PRIVILEGE> IncomingPrivilege(LONG mediaTypes);

    com::ConnectionPointContainer points;
    std::atomic<LONG> filter{0};

    std::mutex mutex;
    std::vector<Registration> registrations;
    LONG nextRegistration = 1;
    bool initialized = false;
    bool closed = false;
    ComPtr<AddressObject> address;  // set by Initialize, dropped by Shutdown
};

class AddressObject final
    : public ComObject<AddressObject, ITAddress, ITAddressCapabilities, ITMediaSupport, ITTerminalSupport> {
public:
    static ComPtr<AddressObject> Create(std::shared_ptr<Service> service, std::weak_ptr<TapiCore> tapi);
    void* Interface(REFIID riid);

    HRESULT get_AddressName(BSTR* ppName) override;
    HRESULT CreateCall(BSTR pDestAddress, LONG lAddressType, LONG lMediaTypes, ITBasicCallControl** ppCall) override;
    HRESULT get_AddressCapability(ADDRESS_CAPABILITY cap, LONG* plCapability) override;
    HRESULT QueryMediaType(LONG lMediaType, VARIANT_BOOL* pfSupport) override;
    HRESULT CreateTerminal(BSTR pTerminalClass, LONG lMediaType, TERMINAL_DIRECTION Direction,
                           ITTerminal** ppTerminal) override;
    HRESULT GetDefaultStaticTerminal(LONG lMediaType, TERMINAL_DIRECTION Direction, ITTerminal** ppTerminal) override;

private:
    AddressObject(std::shared_ptr<Service> service, std::weak_ptr<TapiCore> tapi)
        : m_service(std::move(service)), m_tapi(std::move(tapi)) {}
    ~AddressObject() = default;
    friend class ComObject<AddressObject, ITAddress, ITAddressCapabilities, ITMediaSupport, ITTerminalSupport>;

    const std::shared_ptr<Service> m_service;
    const std::weak_ptr<TapiCore> m_tapi;
};

}  // namespace korvane::telephony
