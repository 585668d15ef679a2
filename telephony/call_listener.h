// Receives incoming calls: owns a TAPI object that listens on every audio
// address, and answers the call the dialog hands it.
#pragma once

#include "tapi.h"
#include "win32.h"

class CTapiEventSink;

class CCallListener {
public:
    CCallListener();
    ~CCallListener();

    HRESULT Start();
    HRESULT AnswerCall();
    void Shutdown();

    // Terminal selection with terminals of the given address (the answered call's).
    HRESULT CreateVideoRenderTerminal(ITAddress* pAddress, ITTerminal** ppTerminal);
    HRESULT GetTerminalForStream(ITAddress* pAddress, ITStream* pStream, ITTerminal** ppTerminal);
    HRESULT AddPreviewTerminal(ITAddress* pAddress, ITStream* pStream);
    HRESULT SelectTerminalsOnCall(ITAddress* pAddress, ITBasicCallControl* pCall);

    ITTAPI* m_pTapi;
    ITBasicCallControl* m_pCall;
    HWND m_hWndOwner;
    DWORD m_dwAdviseCookie;

private:
    HRESULT InitializeTapi();
    HRESULT RegisterEventSink(CTapiEventSink* pSink);
    HRESULT ListenOnAddresses();
    HRESULT ListenOnAddress(ITAddress* pAddress);
    HRESULT DisconnectCall();
    void ReleaseTapi();
    void ShowMessage(const wchar_t* pszMessage);
};
