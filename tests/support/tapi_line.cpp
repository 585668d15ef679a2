/*
 * Opens a TAPI object in fixed steps: create, initialise, advise the sink, set the filter, take
 * the first address. A failing step stores its reason in m_error and leaves the address null,
 * which the queries check. What was obtained by then stays held until Close.
 */
#include "tapi_line.h"

#include "com_query.h"

namespace korvane::test_support {

TapiLine::TapiLine(ITTAPIEventNotification& sink, long eventFilter) {
    if (FAILED(CoCreateInstance(CLSID_TAPI, nullptr, CLSCTX_INPROC_SERVER, IID_ITTAPI,
                                reinterpret_cast<void**>(&m_tapi))) ||
        m_tapi == nullptr) {
        m_tapi = nullptr;
        m_error = "CoCreateInstance(CLSID_TAPI) failed";
        return;
    }
    if (m_tapi->Initialize() != S_OK) {
        m_error = "ITTAPI::Initialize failed (the service did not start)";
        return;
    }
    bool advised = false;
    if (auto* container = Query<IConnectionPointContainer>(m_tapi, IID_IConnectionPointContainer)) {
        IConnectionPoint* point = nullptr;
        if (SUCCEEDED(container->FindConnectionPoint(IID_ITTAPIEventNotification, &point))) {
            DWORD cookie = 0;
            // The connection point and its container are needed only for this call, so both
            // references are dropped right after.
            advised = point->Advise(&sink, &cookie) == S_OK;
            point->Release();
        }
        container->Release();
    }
    if (!advised) {
        m_error = "the sink could not be advised of the TAPI object's events";
        return;
    }
    m_tapi->put_EventFilter(eventFilter);
    IEnumAddress* addresses = nullptr;
    if (FAILED(m_tapi->EnumerateAddresses(&addresses)) || addresses == nullptr ||
        addresses->Next(1, &m_address, nullptr) != S_OK) {
        m_address = nullptr;
        m_error = "no address";
    }
    if (addresses != nullptr) addresses->Release();
}

std::string TapiLine::Name() const {
    if (m_address == nullptr) return {};
    BSTR name = nullptr;
    if (FAILED(m_address->get_AddressName(&name)) || name == nullptr) return {};
    // Copied first, because the BSTR is freed on the next line.
    std::wstring wide(name);
    SysFreeString(name);
    // Cuts each wide character to one char, which keeps ASCII names intact.
    return std::string(wide.begin(), wide.end());
}

bool TapiLine::OffersVideo() const {
    if (m_address == nullptr) return false;
    ITMediaSupport* support = Query<ITMediaSupport>(m_address, IID_ITMediaSupport);
    if (support == nullptr) return false;
    VARIANT_BOOL video = VARIANT_FALSE;
    support->QueryMediaType(TAPIMEDIATYPE_VIDEO, &video);
    support->Release();
    return video == VARIANT_TRUE;
}

// The address goes before the object it came from is shut down. Nulling both pointers makes a
// second call, such as the destructor's, do nothing.
void TapiLine::Close() {
    if (m_address != nullptr) m_address->Release();
    m_address = nullptr;
    if (m_tapi != nullptr) {
        m_tapi->Shutdown();
        m_tapi->Release();
    }
    m_tapi = nullptr;
}

}  // namespace korvane::test_support
