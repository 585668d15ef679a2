/*
 * Chooses a terminal for each stream of a call and attaches it. SelectTerminalsOnCall walks the
 * streams, GetTerminalForStream decides by media type and direction, and CreateVideoRenderTerminal
 * makes the window for incoming video. A camera stream gets a preview window as well. No state is
 * kept between calls.
 */
#include "terminal_selection.h"

bool AddressSupportsMediaType(ITAddress* pAddress, LONG lMediaType) {
    VARIANT_BOOL bSupport = VARIANT_FALSE;
    ITMediaSupport* pMediaSupport = nullptr;
    if (FAILED(pAddress->QueryInterface(IID_ITMediaSupport, reinterpret_cast<void**>(&pMediaSupport))) ||
        !pMediaSupport)
        return false;
    pMediaSupport->QueryMediaType(lMediaType, &bSupport);  // an unwritten answer stays false
    pMediaSupport->Release();
    return bSupport == VARIANT_TRUE;
}

// A direction or media type that cannot be read counts as no, so such a stream gets no preview.
bool IsVideoCaptureStream(ITStream* pStream) {
    TERMINAL_DIRECTION direction = TD_RENDER;
    if (FAILED(pStream->get_Direction(&direction))) return false;
    LONG mediaType = 0;
    if (FAILED(pStream->get_MediaType(&mediaType))) return false;
    return direction == TD_CAPTURE && mediaType == TAPIMEDIATYPE_VIDEO;
}

HRESULT CreateVideoRenderTerminal(ITAddress* pAddress, ITTerminal** ppTerminal) {
    LPOLESTR pszClass = nullptr;
    // CreateTerminal wants the class as a BSTR, so the id passes through two strings with
    // different owners: task memory, freed right after the copy, and the BSTR, freed on both later
    // exits.
    HRESULT hr = StringFromIID(CLSID_VideoWindowTerm, &pszClass);
    if (FAILED(hr)) return hr;

    BSTR bstrClass = SysAllocString(pszClass);
    CoTaskMemFree(pszClass);
    if (!bstrClass) return E_OUTOFMEMORY;

    ITTerminalSupport* pTerminalSupport = nullptr;
    hr = pAddress->QueryInterface(IID_ITTerminalSupport, reinterpret_cast<void**>(&pTerminalSupport));
    if (FAILED(hr) || !pTerminalSupport) {
        SysFreeString(bstrClass);
        // Success without an interface becomes E_NOINTERFACE, so this exit does not report
        // success.
        return FAILED(hr) ? hr : E_NOINTERFACE;
    }

    hr = pTerminalSupport->CreateTerminal(bstrClass, TAPIMEDIATYPE_VIDEO, TD_RENDER, ppTerminal);
    pTerminalSupport->Release();
    SysFreeString(bstrClass);
    return hr;
}

HRESULT GetTerminalForStream(ITAddress* pAddress, ITStream* pStream, ITTerminal** ppTerminal) {
    LONG mediaType = 0;
    HRESULT hr = pStream->get_MediaType(&mediaType);
    if (FAILED(hr)) return hr;
    TERMINAL_DIRECTION direction = TD_CAPTURE;
    hr = pStream->get_Direction(&direction);
    if (FAILED(hr)) return hr;

    // Video windows are dynamic terminals that have to be created; microphone, speaker and camera
    // are existing devices and come from the static lookup below.
    if (mediaType == TAPIMEDIATYPE_VIDEO && direction == TD_RENDER) return CreateVideoRenderTerminal(pAddress, ppTerminal);

    ITTerminalSupport* pTerminalSupport = nullptr;
    hr = pAddress->QueryInterface(IID_ITTerminalSupport, reinterpret_cast<void**>(&pTerminalSupport));
    if (FAILED(hr) || !pTerminalSupport) return FAILED(hr) ? hr : E_NOINTERFACE;
    hr = pTerminalSupport->GetDefaultStaticTerminal(mediaType, direction, ppTerminal);
    pTerminalSupport->Release();
    return hr;
}

HRESULT AddPreviewTerminal(ITAddress* pAddress, ITStream* pStream) {
    ITTerminal* pTerminal = nullptr;
    HRESULT hr = CreateVideoRenderTerminal(pAddress, &pTerminal);
    if (FAILED(hr)) return hr;
    if (!pTerminal) return E_FAIL;
    hr = pStream->SelectTerminal(pTerminal);
    pTerminal->Release();
    return hr;
}

// A call with audio both ways and video both ways ends with five selections: microphone, speaker,
// camera, preview window and remote picture window. With no streams, the success code of
// EnumerateStreams is returned.
HRESULT SelectTerminalsOnCall(ITAddress* pAddress, ITBasicCallControl* pCall) {
    ITStreamControl* pStreamControl = nullptr;
    HRESULT hr = pCall->QueryInterface(IID_ITStreamControl, reinterpret_cast<void**>(&pStreamControl));
    if (FAILED(hr)) return hr;
    if (!pStreamControl) return E_NOINTERFACE;

    IEnumStream* pEnumStreams = nullptr;
    hr = pStreamControl->EnumerateStreams(&pEnumStreams);
    pStreamControl->Release();
    if (FAILED(hr)) return hr;
    if (!pEnumStreams) return E_FAIL;

    ITStream* pStream = nullptr;
    while (pEnumStreams->Next(1, &pStream, nullptr) == S_OK) {
        if (!pStream) continue;
        ITTerminal* pTerminal = nullptr;
        hr = GetTerminalForStream(pAddress, pStream, &pTerminal);
        if (SUCCEEDED(hr) && pTerminal) {
            hr = pStream->SelectTerminal(pTerminal);
            // The preview follows only after the camera itself was accepted on the stream.
            if (SUCCEEDED(hr) && IsVideoCaptureStream(pStream)) AddPreviewTerminal(pAddress, pStream);
            pTerminal->Release();
        }
        pStream->Release();
        pStream = nullptr;
    }
    pEnumStreams->Release();
    return hr;
}
