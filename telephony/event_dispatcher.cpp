#include "event_dispatcher.h"

#include <cstdint>

#include "shared.h"

namespace {

constexpr LONG kMargin = 20;  // left margin, and the gap between two windows of one width
constexpr LONG kTop = 100;
// The size a video window has before it is first sized.
constexpr LONG kDefaultWidth = 176;
constexpr LONG kDefaultHeight = 144;

// An owned new call becomes the current one; another owned call while one is
// current is turned away. Calls we only monitor are not ours to handle.
void OnCallNotification(IDispatch* pEvent) {
    ITCallNotificationEvent* pNotify = nullptr;
    if (pEvent->QueryInterface(IID_ITCallNotificationEvent, reinterpret_cast<void**>(&pNotify)) != S_OK ||
        !pNotify) {
        // Only S_OK with an interface goes on, but an interface handed out with another
        // code is still ours to release.
        if (pNotify) pNotify->Release();
        return;
    }

    ITCallInfo* pCallInfo = nullptr;
    HRESULT hr = pNotify->get_Call(&pCallInfo);
    pNotify->Release();
    if (FAILED(hr) || !pCallInfo) return;

    CALL_PRIVILEGE privilege = CP_MONITOR;
    hr = pCallInfo->get_Privilege(&privilege);
    if (FAILED(hr) || privilege != CP_OWNER) {
        pCallInfo->Release();
        return;
    }

    ITBasicCallControl* pCall = nullptr;
    hr = pCallInfo->QueryInterface(IID_ITBasicCallControl, reinterpret_cast<void**>(&pCall));
    pCallInfo->Release();
    if (FAILED(hr) || !pCall) return;

    if (!g_pCurrentCall) {
        g_pCurrentCall = pCall;  // the adoption keeps this reference
        return;
    }
    pCall->Disconnect(DC_REJECTED);
    pCall->Release();
}

// Only the current call's offering and end reach the dialog.
void OnCallState(IDispatch* pEvent) {
    ITCallStateEvent* pState = nullptr;
    if (FAILED(pEvent->QueryInterface(IID_ITCallStateEvent, reinterpret_cast<void**>(&pState))) || !pState) return;

    ITCallInfo* pCallInfo = nullptr;
    HRESULT hr = pState->get_Call(&pCallInfo);
    if (FAILED(hr) || !pCallInfo) {
        pState->Release();
        return;
    }

    ITBasicCallControl* pCall = nullptr;
    hr = pCallInfo->QueryInterface(IID_ITBasicCallControl, reinterpret_cast<void**>(&pCall));
    pCallInfo->Release();
    if (FAILED(hr) || !pCall) {
        pState->Release();
        return;
    }

    bool isCurrent = pCall == g_pCurrentCall;
    pCall->Release();
    if (!isCurrent) {
        pState->Release();
        return;
    }

    CALL_STATE state = CS_IDLE;
    hr = pState->get_State(&state);
    pState->Release();
    if (FAILED(hr)) return;

    if (state == CS_OFFERING)
        PostMessageA(g_hMainWnd, WM_CALL_OFFERED, 0, 0);
    else if (state == CS_DISCONNECTED)
        PostMessageA(g_hMainWnd, WM_CALL_ENDED, 0, 0);
}

// An active video stream gets its window placed, whichever call it belongs to.
void OnCallMedia(IDispatch* pEvent) {
    ITCallMediaEvent* pMedia = nullptr;
    if (FAILED(pEvent->QueryInterface(IID_ITCallMediaEvent, reinterpret_cast<void**>(&pMedia))) || !pMedia) return;

    CALL_MEDIA_EVENT mediaEvent = CME_NEW_STREAM;
    HRESULT hr = pMedia->get_Event(&mediaEvent);
    if (FAILED(hr) || mediaEvent != CME_STREAM_ACTIVE) {
        pMedia->Release();
        return;
    }

    ITTerminal* pTerminal = nullptr;
    LONG bIsRender = 0;
    hr = FindVideoRenderTerminal(pMedia, &pTerminal, &bIsRender);
    if (FAILED(hr) || !pTerminal) {
        pMedia->Release();
        return;
    }

    IVideoWindow* pVideoWindow = nullptr;
    hr = pTerminal->QueryInterface(IID_IVideoWindow, reinterpret_cast<void**>(&pVideoWindow));
    pTerminal->Release();
    if (FAILED(hr) || !pVideoWindow) {
        pMedia->Release();
        return;
    }

    PlaceVideoWindow(pVideoWindow, bIsRender ? 0 : 1);
    pVideoWindow->Release();
    pMedia->Release();
}

}  // namespace

HRESULT ProcessTapiEvent(TAPI_EVENT TapiEvent, IDispatch* pEvent) {
    if (!pEvent) return S_OK;
    switch (TapiEvent) {
    case TE_CALLNOTIFICATION:
        OnCallNotification(pEvent);
        break;
    case TE_CALLSTATE:
        OnCallState(pEvent);
        break;
    case TE_CALLMEDIA:
        OnCallMedia(pEvent);
        break;
    default:
        break;
    }
    pEvent->Release();
    return S_OK;
}

HRESULT FindVideoRenderTerminal(ITCallMediaEvent* pCallMediaEvent, ITTerminal** ppTerminal, LONG* bIsRender) {
    *ppTerminal = nullptr;

    ITStream* pStream = nullptr;
    HRESULT hr = pCallMediaEvent->get_Stream(&pStream);
    if (FAILED(hr) || !pStream) return E_FAIL;

    LONG mediaType = 0;
    hr = pStream->get_MediaType(&mediaType);
    if (FAILED(hr)) {
        pStream->Release();
        return hr;
    }
    if (mediaType != TAPIMEDIATYPE_VIDEO) {
        pStream->Release();
        return E_FAIL;
    }

    TERMINAL_DIRECTION direction = TD_CAPTURE;
    hr = pStream->get_Direction(&direction);
    if (FAILED(hr)) {
        pStream->Release();
        return hr;
    }
    *bIsRender = direction == TD_RENDER ? 1 : 0;

    IEnumTerminal* pEnum = nullptr;
    hr = pStream->EnumerateTerminals(&pEnum);
    pStream->Release();
    if (FAILED(hr)) return hr;
    if (!pEnum) return E_FAIL;

    ITTerminal* pTerminal = nullptr;
    while (pEnum->Next(1, &pTerminal, nullptr) == S_OK) {
        if (!pTerminal) continue;
        TERMINAL_DIRECTION terminalDirection = TD_CAPTURE;
        if (SUCCEEDED(pTerminal->get_Direction(&terminalDirection)) && terminalDirection == TD_RENDER) {
            pEnum->Release();
            *ppTerminal = pTerminal;
            return S_OK;
        }
        pTerminal->Release();
        pTerminal = nullptr;
    }
    pEnum->Release();
    return E_FAIL;
}

HRESULT PlaceVideoWindow(IVideoWindow* pVideoWindow, LONG lSlot) {
    pVideoWindow->put_Owner(reinterpret_cast<OAHWND>(g_hMainWnd));
    pVideoWindow->put_WindowStyle(WS_CHILD | WS_BORDER);

    // A size that cannot be read is taken as the size a new window has.
    LONG width = kDefaultWidth;
    LONG height = kDefaultHeight;
    if (FAILED(pVideoWindow->get_Width(&width))) width = kDefaultWidth;
    if (FAILED(pVideoWindow->get_Height(&height))) height = kDefaultHeight;

    // In 64 bits, so an absurd width from the window cannot overflow the arithmetic.
    long long left = (static_cast<long long>(width) + kMargin) * lSlot + kMargin;
    if (left > INT32_MAX) left = INT32_MAX;
    if (left < INT32_MIN) left = INT32_MIN;
    pVideoWindow->SetWindowPosition(static_cast<LONG>(left), kTop, width, height);
    return pVideoWindow->put_Visible(OATRUE);
}
