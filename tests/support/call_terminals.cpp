#include "call_terminals.h"

#include "com_query.h"
#include "video_window.h"

namespace korvane::test_support {

ITTerminal* CreateVideoWindow(ITAddress* address, bool shown) {
    LPOLESTR text = nullptr;
    if (FAILED(StringFromIID(CLSID_VideoWindowTerm, &text))) return nullptr;
    BSTR terminalClass = SysAllocString(text);
    CoTaskMemFree(text);
    ITTerminal* terminal = nullptr;
    if (ITTerminalSupport* support = Query<ITTerminalSupport>(address, IID_ITTerminalSupport)) {
        support->CreateTerminal(terminalClass, TAPIMEDIATYPE_VIDEO, TD_RENDER, &terminal);
        support->Release();
    }
    SysFreeString(terminalClass);
    if (terminal == nullptr || !shown) return terminal;
    if (IVideoWindow* window = Query<IVideoWindow>(terminal, IID_IVideoWindow)) {
        window->put_Visible(OATRUE);
        window->Release();
    }
    return terminal;
}

void ForEachStream(ITBasicCallControl* call,
                   const std::function<void(ITStream* stream, LONG media, TERMINAL_DIRECTION direction)>& each) {
    ITStreamControl* control = Query<ITStreamControl>(call, IID_ITStreamControl);
    if (control == nullptr) return;
    IEnumStream* streams = nullptr;
    if (SUCCEEDED(control->EnumerateStreams(&streams)) && streams != nullptr) {
        ITStream* stream = nullptr;
        while (streams->Next(1, &stream, nullptr) == S_OK) {
            LONG media = 0;
            TERMINAL_DIRECTION direction = TD_CAPTURE;
            stream->get_MediaType(&media);
            stream->get_Direction(&direction);
            each(stream, media, direction);
            stream->Release();
        }
        streams->Release();
    }
    control->Release();
}

bool SelectDefaultTerminals(ITAddress* address, ITBasicCallControl* call,
                            const std::function<ITTerminal*()>& videoWindow) {
    ITTerminalSupport* support = Query<ITTerminalSupport>(address, IID_ITTerminalSupport);
    if (support == nullptr) return false;
    bool video = false;
    ForEachStream(call, [&](ITStream* stream, LONG media, TERMINAL_DIRECTION direction) {
        if (media == TAPIMEDIATYPE_VIDEO) video = true;
        if (media == TAPIMEDIATYPE_VIDEO && direction == TD_RENDER) {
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
