#include "tapi_event_sink.h"

#include "shared.h"

CTapiEventSink::CTapiEventSink() : m_cRef(1) {}

HRESULT CTapiEventSink::QueryInterface(REFIID riid, void** ppvObject) {
    if (!ppvObject) return E_POINTER;
    if (!IsEqualIID(riid, IID_ITTAPIEventNotification) && !IsEqualIID(riid, IID_IUnknown)) {
        *ppvObject = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    *ppvObject = this;
    return S_OK;
}

ULONG CTapiEventSink::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&m_cRef)); }

ULONG CTapiEventSink::Release() {
    LONG count = InterlockedDecrement(&m_cRef);
    if (count == 0) delete this;
    return static_cast<ULONG>(count);
}

HRESULT CTapiEventSink::Event(TAPI_EVENT TapiEvent, IDispatch* pEvent) {
    if (!pEvent) return S_OK;  // nothing to hand on
    // The reference travels with the message; the handler of WM_TAPI_EVENT releases it.
    pEvent->AddRef();
    if (!PostMessageA(g_hMainWnd, WM_TAPI_EVENT, static_cast<WPARAM>(TapiEvent), reinterpret_cast<LPARAM>(pEvent))) {
        // No receiver will come for this reference.
        pEvent->Release();
    }
    return S_OK;
}
