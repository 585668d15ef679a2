/*
 * Brings up COM and a TAPI object, attaches the event sink and registers for calls on the
 * addresses that report audio. Start comes first and Shutdown last, on the same thread, because
 * COM is opened and closed per thread. Incoming calls do not arrive through this class: events go
 * to the sink, and m_pCall has to be set from outside before AnswerCall has anything to work on.
 * When TAPI setup fails the object is given back, so m_pTapi is null again.
 */
#include "call_listener.h"

#include <new>

#include "shared.h"
#include "show_message.h"
#include "tapi_event_sink.h"
#include "tapi_session.h"
#include "terminal_selection.h"

CCallListener::CCallListener() : m_pTapi(nullptr), m_pCall(nullptr), m_hWndOwner(nullptr), m_dwAdviseCookie(0) {}

// The call's reference is the current call's; whoever ends the process takes it.
CCallListener::~CCallListener() { m_pCall = nullptr; }

HRESULT CCallListener::Start() {
    // Set before any TAPI work, because ShowMessage uses it as the owner of the error boxes.
    m_hWndOwner = g_hMainWnd;
    HRESULT hr = CoInitialize(nullptr);
    if (FAILED(hr)) return hr;
    return InitializeTapi();
}

HRESULT CCallListener::InitializeTapi() {
    HRESULT hr = CoCreateInstance(CLSID_TAPI, nullptr, CLSCTX_INPROC_SERVER, IID_ITTAPI,
                                  reinterpret_cast<void**>(&m_pTapi));
    if (FAILED(hr)) {
        m_pTapi = nullptr;
        ShowMessage(L"CoCreateInstance on TAPI failed");
        return hr;
    }

    hr = m_pTapi->Initialize();
    if (FAILED(hr)) {
        ShowMessage(L"TAPI failed to initialize");
        // Initialize did not succeed, so the object is released without the Shutdown call that
        // later failures make.
        m_pTapi->Release();
        m_pTapi = nullptr;
        return hr;
    }

    CTapiEventSink* pSink = new (std::nothrow) CTapiEventSink;
    if (!pSink) {
        ShutdownTapiObject(m_pTapi);
        return E_OUTOFMEMORY;
    }
    RegisterEventSink(pSink);
    pSink->Release();  // from here on the connection point holds it, if anyone does

    // These are the three kinds ProcessTapiEvent acts on; a kind added there must be added to this
    // mask too.
    m_pTapi->put_EventFilter(TE_CALLNOTIFICATION | TE_CALLSTATE | TE_CALLMEDIA);

    hr = ListenOnAddresses();
    if (FAILED(hr)) {
        ShowMessage(L"Could not find any addresses to listen on");
        ShutdownTapiObject(m_pTapi);  // shut down first, so the object lets its sink go
        return hr;
    }
    return S_OK;
}

HRESULT CCallListener::RegisterEventSink(CTapiEventSink* pSink) {
    return AdviseEventSink(m_pTapi, pSink, &m_dwAdviseCookie);
}

// The result reflects the enumeration alone; what happens on a single address is not carried up.
HRESULT CCallListener::ListenOnAddresses() {
    IEnumAddress* pEnum = nullptr;
    HRESULT hr = m_pTapi->EnumerateAddresses(&pEnum);
    if (FAILED(hr)) return hr;
    if (!pEnum) return E_FAIL;

    ITAddress* pAddress = nullptr;
    while (pEnum->Next(1, &pAddress, nullptr) == S_OK) {
        if (!pAddress) continue;
        if (AddressSupportsMediaType(pAddress, TAPIMEDIATYPE_AUDIO)) ListenOnAddress(pAddress);
        pAddress->Release();
        pAddress = nullptr;
    }
    pEnum->Release();
    return S_OK;
}

HRESULT CCallListener::ListenOnAddress(ITAddress* pAddress) {
    LONG lMediaTypes = TAPIMEDIATYPE_AUDIO;
    if (AddressSupportsMediaType(pAddress, TAPIMEDIATYPE_VIDEO)) lMediaTypes |= TAPIMEDIATYPE_VIDEO;
    LONG lRegister = 0;  // never unregistered: registrations end with the TAPI object
    // The two flags ask for monitored and owned calls; OnCallNotification later drops those
    // without owner privilege.
    return m_pTapi->RegisterCallNotifications(pAddress, VARIANT_TRUE, VARIANT_TRUE, lMediaTypes, 0, &lRegister);
}

HRESULT CCallListener::AnswerCall() {
    if (!m_pCall) return E_UNEXPECTED;

    ITCallInfo* pCallInfo = nullptr;
    HRESULT hr = m_pCall->QueryInterface(IID_ITCallInfo, reinterpret_cast<void**>(&pCallInfo));
    ITAddress* pAddress = nullptr;
    if (SUCCEEDED(hr) && pCallInfo) {
        hr = pCallInfo->get_Address(&pAddress);
        pCallInfo->Release();
    }
    if (FAILED(hr) || !pAddress) {
        // Give the call up; the current call pointed at it.
        if (SUCCEEDED(hr)) hr = E_FAIL;
        m_pCall->Release();
        m_pCall = nullptr;
        // While this is set, OnCallNotification rejects further calls, so clearing it lets the
        // next one be adopted.
        g_pCurrentCall = nullptr;
        return hr;
    }

    SelectTerminalsOnCall(pAddress, m_pCall);  // answered even when no terminal could be selected
    pAddress->Release();
    return m_pCall->Answer();
}

HRESULT CCallListener::DisconnectCall() {
    if (!m_pCall) return S_FALSE;
    return m_pCall->Disconnect(DC_NORMAL);
}

void CCallListener::ReleaseTapi() {
    if (m_pCall) {
        m_pCall->Release();
        m_pCall = nullptr;
    }
    ShutdownTapiObject(m_pTapi);
}

void CCallListener::Shutdown() {
    DisconnectCall();  // a call the far end already ended is released all the same
    ReleaseTapi();
    // Comes last, since the call and the TAPI object must be released while COM is still open.
    CoUninitialize();
}

void CCallListener::ShowMessage(const wchar_t* pszMessage) { ShowTapiMessage(m_hWndOwner, pszMessage); }

HRESULT CCallListener::CreateVideoRenderTerminal(ITAddress* pAddress, ITTerminal** ppTerminal) {
    // The leading :: reaches the free function; without it the name would find this method and
    // recurse without end. The three wrappers below depend on it too.
    return ::CreateVideoRenderTerminal(pAddress, ppTerminal);
}

HRESULT CCallListener::GetTerminalForStream(ITAddress* pAddress, ITStream* pStream, ITTerminal** ppTerminal) {
    return ::GetTerminalForStream(pAddress, pStream, ppTerminal);
}

HRESULT CCallListener::AddPreviewTerminal(ITAddress* pAddress, ITStream* pStream) {
    return ::AddPreviewTerminal(pAddress, pStream);
}

HRESULT CCallListener::SelectTerminalsOnCall(ITAddress* pAddress, ITBasicCallControl* pCall) {
    return ::SelectTerminalsOnCall(pAddress, pCall);
}
