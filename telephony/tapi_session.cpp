/*
 * Hooks an event sink onto a TAPI object through COM's connection point protocol, and tears such
 * an object down.
 */
#include "tapi_session.h"

HRESULT AdviseEventSink(ITTAPI* pTapi, ITTAPIEventNotification* pSink, DWORD* pdwCookie) {
    IConnectionPointContainer* pContainer = nullptr;
    HRESULT hr = pTapi->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&pContainer));
    if (FAILED(hr)) return hr;
    if (!pContainer) return E_NOINTERFACE;

    IConnectionPoint* pPoint = nullptr;
    hr = pContainer->FindConnectionPoint(IID_ITTAPIEventNotification, &pPoint);
    // FindConnectionPoint returned a reference of its own, so the container is not needed any
    // longer.
    pContainer->Release();
    if (FAILED(hr)) return hr;
    if (!pPoint) return E_FAIL;

    hr = pPoint->Advise(pSink, pdwCookie);
    pPoint->Release();
    return hr;
}

void ShutdownTapiObject(ITTAPI*& pTapi) {
    if (!pTapi) return;
    pTapi->Shutdown();  // result not examined: the object goes either way
    pTapi->Release();
    // Emptying the caller's pointer makes a repeated call harmless.
    pTapi = nullptr;
}
