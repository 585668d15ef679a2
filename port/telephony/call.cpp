// The call object: call control, call information and the call's streams, in one
// object so that every query for ITBasicCallControl gives the same pointer.
#include <chrono>

#include "port/telephony/call_object.h"
#include "port/telephony/call_session.h"
#include "port/telephony/telephony_service.h"

namespace korvane::telephony {

ComPtr<CallObject> CallObject::Create(std::shared_ptr<Service> service, std::shared_ptr<CallSession> session,
                                      std::shared_ptr<TapiCore> tapi, ComPtr<AddressObject> address,
                                      CALL_PRIVILEGE privilege) {
    return ComPtr<CallObject>::Adopt(
        new CallObject(std::move(service), std::move(session), std::move(tapi), std::move(address), privilege));
}

void* CallObject::Interface(REFIID riid) {
    if (riid == IID_ITBasicCallControl) return static_cast<ITBasicCallControl*>(this);
    if (riid == IID_ITCallInfo) return static_cast<ITCallInfo*>(this);
    if (riid == IID_ITStreamControl) return static_cast<ITStreamControl*>(this);
    return nullptr;
}

HRESULT CallObject::Connect(VARIANT_BOOL fSync) {
    if (m_privilege != CP_OWNER) return com::E_ACCESSDENIED;
    if (m_session->incoming) return E_UNEXPECTED;
    // The exchange lets a single caller through when several threads connect at once; the others
    // get E_UNEXPECTED.
    if (m_session->connectRequested.exchange(true)) return E_UNEXPECTED;
    // The raw pointer is enough in the closure, since self keeps the call alive and the call holds
    // the service.
    Service* service = m_service.get();  // kept by self
    ComPtr<CallObject> self = ComPtr<CallObject>::Share(this);
    if (!service->Post([service, self] { service->StartOutgoing(self); })) {
        // Nothing was started, so the flag is given back and Connect can be tried again.
        m_session->connectRequested = false;
        return E_UNEXPECTED;
    }
    if (fSync != VARIANT_FALSE) {
        // A synchronous connect waits for the outcome, bounded by the INVITE timeout.
        std::unique_lock lock(m_session->waitMutex);
        // The state is tested before the first wait, so an outcome that arrived before the lock
        // was taken is not missed.
        m_session->waitChange.wait_for(lock, std::chrono::seconds(40), [this] {
            CALL_STATE s = m_session->State();
            return s == CS_CONNECTED || s == CS_DISCONNECTED;
        });
        // Running out of time gives E_FAIL like a failed call does, but nothing here ends the
        // attempt; it goes on after the return.
        return m_session->State() == CS_CONNECTED ? S_OK : E_FAIL;
    }
    return S_OK;
}

HRESULT CallObject::Answer() {
    if (m_privilege != CP_OWNER) return com::E_ACCESSDENIED;
    if (!m_session->incoming || m_session->State() != CS_OFFERING) return E_UNEXPECTED;
    if (m_session->answerRequested.exchange(true)) return E_UNEXPECTED;
    // The work needs only the session, so the closure holds that and not the call object.
    std::shared_ptr<CallSession> session = m_session;
    if (!m_service->Post([session] { session->Answer(); })) return E_UNEXPECTED;
    return S_OK;
}

HRESULT CallObject::Disconnect(DISCONNECT_CODE code) {
    if (code != DC_NORMAL && code != DC_NOANSWER && code != DC_REJECTED) return E_INVALIDARG;
    if (m_privilege != CP_OWNER) return com::E_ACCESSDENIED;
    // An ended call is not an error: S_FALSE tells the caller there was nothing left to do.
    if (m_session->State() == CS_DISCONNECTED) return S_FALSE;
    // The reference keeps the call alive until the posted work has run, even if the program
    // releases its own meanwhile. S_OK means the disconnect was queued, not that the call has
    // ended.
    ComPtr<CallObject> self = ComPtr<CallObject>::Share(this);
    if (!m_service->Post([self, code] { self->Session()->Disconnect(self, code); })) return E_UNEXPECTED;
    return S_OK;
}

HRESULT CallObject::get_Address(ITAddress** pp) {
    return com::CopyOut(m_address, pp);
}

HRESULT CallObject::get_Privilege(CALL_PRIVILEGE* p) { return com::WriteOut(p, m_privilege); }

HRESULT CallObject::get_CallState(CALL_STATE* p) { return com::WriteOut(p, m_session->State()); }

HRESULT CallObject::EnumerateStreams(IEnumStream** pp) {
    if (pp == nullptr) return E_POINTER;
    // The enumerator gets its own list of references, so it does not depend on the session's
    // container afterwards.
    std::vector<ComPtr<ITStream>> items(m_session->streams.begin(), m_session->streams.end());
    *pp = StreamEnumerator::Create(std::move(items));
    return S_OK;
}

}  // namespace korvane::telephony
