/*
 * Places an outgoing call through TAPI's COM objects and takes them down again. PlaceCall clears
 * leftovers, starts COM, sets up TAPI with its event sink, and lets MakeCall find an address,
 * create the call, select terminals and connect. The TAPI object, the address and the call are
 * references owned by the members, while g_pCurrentCall copies the call pointer without adding a
 * reference. Shutdown works in the opposite direction: call, address, TAPI object, then COM.
 */
#include "call_dialer.h"

#include <new>

#include "shared.h"
#include "show_message.h"
#include "tapi_event_sink.h"
#include "tapi_session.h"
#include "terminal_selection.h"

CCallDialer::CCallDialer()
    : m_hWndOwner(nullptr), m_pTapi(nullptr), m_pAddress(nullptr), m_pCall(nullptr), m_dwAdviseCookie(0) {}

// Whatever the dialer holds at the end is left to the end of the process.
CCallDialer::~CCallDialer() = default;

HRESULT CCallDialer::PlaceCall(LONG lAddressType, const wchar_t* pszDestination) {
    m_hWndOwner = g_hMainWnd;

    // An earlier PlaceCall that failed past InitializeTapi left its TAPI object
    // (and maybe its address) here, and nobody shut it down: do it now.
    if (m_pTapi || m_pAddress || m_pCall) {
        // Must come before Shutdown, which releases the call and would leave the global pointing
        // at it. The comparison spares a current call that is not this dialer's.
        if (m_pCall && g_pCurrentCall == m_pCall) g_pCurrentCall = nullptr;
        Shutdown();
    }

    HRESULT hr = CoInitialize(nullptr);
    if (FAILED(hr)) return hr;

    hr = InitializeTapi();
    // Tests for S_OK rather than FAILED because InitializeTapi passes on what Initialize returned.
    // An S_FALSE from there also stops here, with the TAPI object already released.
    if (hr != S_OK) return hr;

    return MakeCall(lAddressType, pszDestination);
}

HRESULT CCallDialer::InitializeTapi() {
    HRESULT hr = CoCreateInstance(CLSID_TAPI, nullptr, CLSCTX_INPROC_SERVER, IID_ITTAPI,
                                  reinterpret_cast<void**>(&m_pTapi));
    if (FAILED(hr)) {
        m_pTapi = nullptr;
        ShowMessage(L"CoCreateInstance on TAPI failed");
        return hr;
    }

    hr = m_pTapi->Initialize();
    if (hr != S_OK) {
        ShowMessage(L"TAPI failed to initialize");
        // Initialize did not succeed, so a plain Release is enough; the failure further down goes
        // through ShutdownTapiObject instead.
        m_pTapi->Release();
        m_pTapi = nullptr;
        return hr;
    }

    CTapiEventSink* pSink = new (std::nothrow) CTapiEventSink;
    if (!pSink) {
        ShutdownTapiObject(m_pTapi);
        return E_OUTOFMEMORY;
    }
    // The result is not tested, so setup goes on even when the sink could not be registered.
    RegisterEventSink(pSink);
    pSink->Release();  // from here on the connection point holds it, if anyone does

    m_pTapi->put_EventFilter(TE_CALLNOTIFICATION | TE_CALLSTATE | TE_CALLMEDIA);
    return S_OK;
}

HRESULT CCallDialer::RegisterEventSink(CTapiEventSink* pSink) {
    return AdviseEventSink(m_pTapi, pSink, &m_dwAdviseCookie);
}

HRESULT CCallDialer::FindAddress(LONG lAddressType, BSTR* pbstrAddressName) {
    // Drops the address of an earlier search. The return value below is judged by m_pAddress, so
    // an old one would pass for a match.
    if (m_pAddress) {
        m_pAddress->Release();
        m_pAddress = nullptr;
    }

    IEnumAddress* pEnum = nullptr;
    HRESULT hr = m_pTapi->EnumerateAddresses(&pEnum);
    if (FAILED(hr)) return hr;
    if (!pEnum) return E_FAIL;

    ITAddress* pAddress = nullptr;
    while (pEnum->Next(1, &pAddress, nullptr) == S_OK) {
        if (!pAddress) continue;
        bool qualifies = false;
        ITAddressCapabilities* pCaps = nullptr;
        if (SUCCEEDED(pAddress->QueryInterface(IID_ITAddressCapabilities, reinterpret_cast<void**>(&pCaps))) &&
            pCaps) {
            LONG lTypes = 0;
            HRESULT hrCaps = pCaps->get_AddressCapability(AC_ADDRESSTYPES, &lTypes);
            pCaps->Release();
            // The address types are bit flags: 5 & 4 is non-zero and qualifies, 5 & 2 is zero and
            // does not. The name is fetched last, so a string is allocated only for an address
            // that passed the other tests; the caller frees it.
            qualifies = SUCCEEDED(hrCaps) && (lTypes & lAddressType) != 0 &&
                        AddressSupportsMediaType(pAddress, TAPIMEDIATYPE_AUDIO) &&
                        SUCCEEDED(pAddress->get_AddressName(pbstrAddressName));
        }
        if (qualifies) {
            m_pAddress = pAddress;  // keeps the enumerator's reference
            // Leaves before the Release below, which is for addresses that were turned down.
            break;
        }
        pAddress->Release();
        pAddress = nullptr;
    }
    pEnum->Release();
    return m_pAddress ? S_OK : E_FAIL;
}

HRESULT CCallDialer::MakeCall(LONG lAddressType, const wchar_t* pszDestination) {
    BSTR bstrAddressName = nullptr;
    HRESULT hr = FindAddress(lAddressType, &bstrAddressName);
    if (FAILED(hr)) {
        ShowMessage(L"Could not find a TAPI address for making calls.");
        return hr;
    }
    // The name served only as a test in FindAddress and is not needed for the call.
    SysFreeString(bstrAddressName);

    LONG lMediaTypes = 0;
    if (AddressSupportsMediaType(m_pAddress, TAPIMEDIATYPE_AUDIO)) lMediaTypes |= TAPIMEDIATYPE_AUDIO;
    // Audio was already a condition in FindAddress; video is added only where the address supports
    // it.
    if (AddressSupportsMediaType(m_pAddress, TAPIMEDIATYPE_VIDEO)) lMediaTypes |= TAPIMEDIATYPE_VIDEO;

    BSTR bstrDestination = SysAllocString(pszDestination);
    hr = m_pAddress->CreateCall(bstrDestination, lAddressType, lMediaTypes, &m_pCall);
    if (FAILED(hr)) m_pCall = nullptr;
    // Also runs after a failure, when m_pCall is null, so the global then holds null rather than
    // the previous call.
    g_pCurrentCall = m_pCall;  // the new call replaces whatever was current
    SysFreeString(bstrDestination);
    if (FAILED(hr) || !m_pCall) {
        ShowMessage(L"Could not create a call.");
        // A success code without a call object becomes E_UNEXPECTED, so the caller still sees a
        // failure.
        return FAILED(hr) ? hr : E_UNEXPECTED;
    }

    SelectTerminalsOnCall(m_pCall);  // connected even when no terminal could be selected

    // VARIANT_FALSE asks for an asynchronous connect: S_OK means that dialing has begun, not that
    // the far end has answered.
    hr = m_pCall->Connect(VARIANT_FALSE);
    if (FAILED(hr)) {
        // Only the call is dropped here. The address and the TAPI object stay until Shutdown,
        // which the next PlaceCall runs if nobody else has.
        m_pCall->Release();
        m_pCall = nullptr;
        g_pCurrentCall = nullptr;
        ShowMessage(L"Could not connect the call.");
        return hr;
    }
    return S_OK;
}

// Returns S_FALSE when there is no call. Otherwise the reference is released whatever Disconnect
// reports, so a second call does nothing.
HRESULT CCallDialer::DisconnectCall() {
    if (!m_pCall) return S_FALSE;
    HRESULT hr = m_pCall->Disconnect(DC_NORMAL);
    m_pCall->Release();
    m_pCall = nullptr;
    return hr;
}

void CCallDialer::ReleaseAll() {
    if (m_pCall) {
        m_pCall->Release();
        m_pCall = nullptr;
    }
    if (m_pAddress) {
        m_pAddress->Release();
        m_pAddress = nullptr;
    }
    ShutdownTapiObject(m_pTapi);
}

void CCallDialer::Shutdown() {
    DisconnectCall();  // a call the far end already ended is released all the same
    ReleaseAll();
    // Comes last because the releases above still need COM, and balances the CoInitialize in
    // PlaceCall.
    CoUninitialize();
}

void CCallDialer::ShowMessage(const wchar_t* pszMessage) { ShowTapiMessage(m_hWndOwner, pszMessage); }

HRESULT CCallDialer::CreateVideoRenderTerminal(ITTerminal** ppTerminal) {
    // The leading :: reaches the free function, which the member of the same name would otherwise
    // hide; the same goes for the methods below.
    return ::CreateVideoRenderTerminal(m_pAddress, ppTerminal);
}

HRESULT CCallDialer::GetTerminalForStream(ITStream* pStream, ITTerminal** ppTerminal) {
    return ::GetTerminalForStream(m_pAddress, pStream, ppTerminal);
}

HRESULT CCallDialer::AddPreviewTerminal(ITStream* pStream) { return ::AddPreviewTerminal(m_pAddress, pStream); }

HRESULT CCallDialer::SelectTerminalsOnCall(ITBasicCallControl* pCall) {
    return ::SelectTerminalsOnCall(m_pAddress, pCall);
}
