// The call object: what a TAPI object sees of one call session.
#pragma once

#include <memory>

#include "port/com/com_object.h"
#include "port/telephony/tapi_core.h"
#include "tapi.h"

namespace korvane::telephony {

// A forward declaration is enough, as this header only holds the session through a shared_ptr;
// code that reaches into it includes call_session.h.
class CallSession;

class CallObject final : public ComObject<CallObject, ITBasicCallControl, ITCallInfo, ITStreamControl> {
public:
    static ComPtr<CallObject> Create(std::shared_ptr<Service> service, std::shared_ptr<CallSession> session,
                                     std::shared_ptr<TapiCore> tapi, ComPtr<AddressObject> address,
                                     CALL_PRIVILEGE privilege);
    void* Interface(REFIID riid);

    HRESULT Connect(VARIANT_BOOL fSync) override;
    HRESULT Answer() override;
    HRESULT Disconnect(DISCONNECT_CODE code) override;
    HRESULT get_Address(ITAddress** ppAddress) override;
    HRESULT get_Privilege(CALL_PRIVILEGE* pPrivilege) override;
    HRESULT get_CallState(CALL_STATE* pCallState) override;
    HRESULT EnumerateStreams(IEnumStream** ppEnumStream) override;

    // A reference to the member, valid only while the call object lives; copy the shared_ptr to
    // keep the session longer.
    const std::shared_ptr<CallSession>& Session() const { return m_session; }
    TapiCore& Tapi() const { return *m_tapi; }
    CALL_PRIVILEGE Privilege() const { return m_privilege; }
    // Names the ITCallInfo base explicitly, giving the same pointer as Interface does for
    // IID_ITCallInfo.
    ITCallInfo* Info() { return static_cast<ITCallInfo*>(this); }

private:
    CallObject(std::shared_ptr<Service> service, std::shared_ptr<CallSession> session, std::shared_ptr<TapiCore> tapi,
               ComPtr<AddressObject> address, CALL_PRIVILEGE privilege)
        : m_service(std::move(service)), m_session(std::move(session)), m_tapi(std::move(tapi)), m_address(std::move(address)),
          m_privilege(privilege) {}
    // Private, so the object cannot be deleted directly or put on the stack; the befriended
    // ComObject base can still destroy it.
    ~CallObject() = default;
    friend class ComObject<CallObject, ITBasicCallControl, ITCallInfo, ITStreamControl>;

    // Declared first, so that it outlives the session, which runs on the service's loop
    // and media worker.
    const std::shared_ptr<Service> m_service;
    const std::shared_ptr<CallSession> m_session;
    const std::shared_ptr<TapiCore> m_tapi;
    const ComPtr<AddressObject> m_address;
    // Fixed for the object's life. Connect, Answer and Disconnect give E_ACCESSDENIED unless it is
    // CP_OWNER, while the getters and EnumerateStreams do not check it.
    const CALL_PRIVILEGE m_privilege;
};

}  // namespace korvane::telephony
