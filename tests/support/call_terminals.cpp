/*
 * Walks a call's streams and selects terminals on them through the TAPI COM interfaces.
 * ForEachStream hands each stream to a callback together with its media type and direction, and
 * both selection functions choose by that pair. SelectProgramTerminals gathers failures as text,
 * while SelectDefaultTerminals only tells whether there is a video stream. References follow the
 * COM rule that whoever receives one releases it, so the helpers differ mainly in who owns the
 * terminal.
 */
#include "call_terminals.h"

#include <cstdio>

#include "com_query.h"
#include "video_window.h"

namespace korvane::test_support {

ITTerminal* CreateVideoWindow(ITAddress* address, bool shown) {
    LPOLESTR text = nullptr;
    if (FAILED(StringFromIID(CLSID_VideoWindowTerm, &text))) return nullptr;
    // The class identifier is passed on as a BSTR, while StringFromIID gives task memory, hence
    // the copy and a different free function for each.
    BSTR terminalClass = SysAllocString(text);
    CoTaskMemFree(text);
    ITTerminal* terminal = nullptr;
    if (ITTerminalSupport* support = Query<ITTerminalSupport>(address, IID_ITTerminalSupport)) {
        support->CreateTerminal(terminalClass, TAPIMEDIATYPE_VIDEO, TD_RENDER, &terminal);
        support->Release();
    }
    SysFreeString(terminalClass);
    // A failed CreateTerminal or an address without terminal support both show up here as null.
    if (terminal == nullptr || !shown) return terminal;
    // Showing is an extra step: a terminal without IVideoWindow is still returned, with its
    // reference intact.
    if (IVideoWindow* window = Query<IVideoWindow>(terminal, IID_IVideoWindow)) {
        window->put_Visible(OATRUE);
        window->Release();
    }
    return terminal;
}

HRESULT ForEachStream(ITBasicCallControl* call,
                      const std::function<void(ITStream* stream, LONG media, TERMINAL_DIRECTION direction)>& each) {
    ITStreamControl* control = Query<ITStreamControl>(call, IID_ITStreamControl);
    if (control == nullptr) return E_NOINTERFACE;
    IEnumStream* streams = nullptr;
    HRESULT hr = control->EnumerateStreams(&streams);
    // The enumerator has a reference of its own, so the control can go before the result is
    // judged.
    control->Release();
    // A success code other than S_OK, or a null enumerator, becomes E_POINTER, so callers never
    // take it for a finished walk.
    if (hr != S_OK || streams == nullptr) return FAILED(hr) ? hr : E_POINTER;
    ITStream* stream = nullptr;
    // Next may take null for the fetched count because one element is asked for at a time.
    while (streams->Next(1, &stream, nullptr) == S_OK) {
        LONG media = 0;
        TERMINAL_DIRECTION direction = TD_CAPTURE;
        stream->get_MediaType(&media);
        stream->get_Direction(&direction);
        // The stream is lent for the length of the callback; one that keeps it must add a
        // reference.
        each(stream, media, direction);
        stream->Release();
    }
    streams->Release();
    return S_OK;
}

HRESULT ForEachTerminal(ITStream* stream, const std::function<void(ITTerminal* terminal)>& each) {
    IEnumTerminal* terminals = nullptr;
    HRESULT hr = stream->EnumerateTerminals(&terminals);
    if (hr != S_OK || terminals == nullptr) return FAILED(hr) ? hr : E_POINTER;
    ITTerminal* terminal = nullptr;
    // As with streams, the loop owns each terminal and releases it after the callback.
    while (terminals->Next(1, &terminal, nullptr) == S_OK) {
        each(terminal);
        terminal->Release();
    }
    terminals->Release();
    return S_OK;
}

namespace {

// What one step of a selection returned, when it is not S_OK.
void Note(std::string& failures, const char* step, LONG media, TERMINAL_DIRECTION direction, HRESULT hr) {
    char line[128];
    // Media other than video is called audio. A failed selection reads "SelectTerminal on the
    // audio capture stream: 0x80004005", and snprintf cuts anything beyond the buffer.
    std::snprintf(line, sizeof line, "%s on the %s %s stream: 0x%08lx\n", step,
                  media == TAPIMEDIATYPE_VIDEO ? "video" : "audio", direction == TD_CAPTURE ? "capture" : "render",
                  static_cast<unsigned long>(hr));
    failures += line;
}

// Selects the terminal on the stream and lets go of it; null counts as a failure.
void SelectOn(ITStream* stream, ITTerminal* terminal, const char* what, LONG media, TERMINAL_DIRECTION direction,
              std::string& failures) {
    // There is no result code to pass on for a terminal that was never made, so E_FAIL stands in.
    if (terminal == nullptr) return Note(failures, what, media, direction, E_FAIL);
    HRESULT hr = stream->SelectTerminal(terminal);
    if (hr != S_OK) Note(failures, "SelectTerminal", media, direction, hr);
    // Released whether or not the selection worked: the caller's reference ends here, and a
    // selected terminal lives on by the stream's own.
    terminal->Release();
}

}  // namespace

std::string SelectProgramTerminals(ITAddress* address, ITBasicCallControl* call) {
    ITTerminalSupport* support = Query<ITTerminalSupport>(address, IID_ITTerminalSupport);
    if (support == nullptr) return "the address has no terminal support\n";
    std::string failures;
    HRESULT listed = ForEachStream(call, [&](ITStream* stream, LONG media, TERMINAL_DIRECTION direction) {
        if (media == TAPIMEDIATYPE_VIDEO && direction == TD_RENDER) {
            // SelectOn takes over the new window's reference and also reports a null one, so the
            // result needs no check here.
            SelectOn(stream, CreateVideoWindow(address, false), "a video window", media, direction, failures);
            return;
        }
        ITTerminal* terminal = nullptr;
        HRESULT hr = support->GetDefaultStaticTerminal(media, direction, &terminal);
        if (hr != S_OK) Note(failures, "GetDefaultStaticTerminal", media, direction, hr);
        if (terminal == nullptr) return;
        SelectOn(stream, terminal, "the default terminal", media, direction, failures);
        // The preview follows the camera on the same capture stream, so it comes second in
        // selection order.
        if (media == TAPIMEDIATYPE_VIDEO && direction == TD_CAPTURE)
            SelectOn(stream, CreateVideoWindow(address, false), "a preview window", media, direction, failures);
    });
    support->Release();
    if (listed != S_OK) failures += "the call's streams could not be listed\n";
    return failures;
}

bool SelectDefaultTerminals(ITAddress* address, ITBasicCallControl* call,
                            const std::function<ITTerminal*()>& videoWindow) {
    ITTerminalSupport* support = Query<ITTerminalSupport>(address, IID_ITTerminalSupport);
    if (support == nullptr) return false;
    bool video = false;
    ForEachStream(call, [&](ITStream* stream, LONG media, TERMINAL_DIRECTION direction) {
        // A video stream in either direction counts, whether or not a terminal could be selected
        // on it.
        if (media == TAPIMEDIATYPE_VIDEO) video = true;
        if (media == TAPIMEDIATYPE_VIDEO && direction == TD_RENDER) {
            // Not released, unlike the default terminal below, because the window belongs to
            // whoever supplied it.
            if (ITTerminal* window = videoWindow()) stream->SelectTerminal(window);
            return;
        }
        ITTerminal* terminal = nullptr;
        if (SUCCEEDED(support->GetDefaultStaticTerminal(media, direction, &terminal)) && terminal != nullptr) {
            stream->SelectTerminal(terminal);
            terminal->Release();
        }
    });
    support->Release();
    return video;
}

}  // namespace korvane::test_support
