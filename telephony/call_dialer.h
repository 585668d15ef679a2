// Places outgoing calls: a TAPI object of its own per call, the first address
// that has the requested address type and audio, terminals selected, connect.
#pragma once

#include "tapi.h"
#include "win32.h"

class CTapiEventSink;

class CCallDialer {
public:
    CCallDialer();
    ~CCallDialer();

    HRESULT PlaceCall(LONG lAddressType, const wchar_t* pszDestination);
    void Shutdown();

    // Terminal selection with terminals of the chosen address m_pAddress.
    HRESULT CreateVideoRenderTerminal(ITTerminal** ppTerminal);
    HRESULT GetTerminalForStream(ITStream* pStream, ITTerminal** ppTerminal);
    HRESULT AddPreviewTerminal(ITStream* pStream);
    HRESULT SelectTerminalsOnCall(ITBasicCallControl* pCall);

    HWND m_hWndOwner;
    ITTAPI* m_pTapi;
    ITAddress* m_pAddress;
    ITBasicCallControl* m_pCall;
    DWORD m_dwAdviseCookie;

private:
    HRESULT InitializeTapi();
    HRESULT RegisterEventSink(CTapiEventSink* pSink);
    HRESULT FindAddress(LONG lAddressType, BSTR* pbstrAddressName);
    HRESULT MakeCall(LONG lAddressType, const wchar_t* pszDestination);
    HRESULT DisconnectCall();
    void ReleaseAll();
    void ShowMessage(const wchar_t* pszMessage);
};
