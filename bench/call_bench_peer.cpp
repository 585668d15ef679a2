// The auto-answering Korvane for the call benchmark: one line, answering every call at
// once with the default terminals and a shown video window for the remote picture, as
// long as its standard input stays open. It reports on stdout, one line each:
//   LINE sip:user@host:port   the line is up
//   READY                     listening
//   ANSWERED                  an offered call was answered
//   ENDED painted=N           the call ended; N remote frames were painted in its window
// A video window is made (and shown) before each call, so answering does not wait for it.
#include <QApplication>
#include <QMetaObject>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "port/media/video/video_window_terminal.h"
#include "port/telephony/service.h"
#include "tapi.h"
#include "video_window.h"

namespace {

struct Note {
    enum { Offered, State, Quit } kind;
    ITBasicCallControl* call = nullptr;  // Offered: one reference; State: identity only
    CALL_STATE state = CS_IDLE;
};

std::mutex g_mutex;
std::condition_variable g_changed;
std::deque<Note> g_notes;

void Push(Note note) {
    {
        std::lock_guard lock(g_mutex);
        g_notes.push_back(note);
    }
    g_changed.notify_all();
}

Note Next() {
    std::unique_lock lock(g_mutex);
    g_changed.wait(lock, [] { return !g_notes.empty(); });
    Note note = g_notes.front();
    g_notes.pop_front();
    return note;
}

void Say(const char* text) {
    std::printf("%s\n", text);
    std::fflush(stdout);
}

ITBasicCallControl* CallOf(ITCallInfo* info) {
    ITBasicCallControl* call = nullptr;
    if (info != nullptr) {
        info->QueryInterface(IID_ITBasicCallControl, reinterpret_cast<void**>(&call));
        info->Release();
    }
    return call;
}

class Sink final : public ITTAPIEventNotification {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_ITTAPIEventNotification) {
            *ppv = static_cast<ITTAPIEventNotification*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 2; }  // static lifetime
    ULONG Release() override { return 1; }
    HRESULT Event(TAPI_EVENT type, IDispatch* event) override {
        if (type == TE_CALLNOTIFICATION) {
            ITCallNotificationEvent* e = nullptr;
            if (FAILED(event->QueryInterface(IID_ITCallNotificationEvent, reinterpret_cast<void**>(&e)))) return S_OK;
            ITCallInfo* info = nullptr;
            e->get_Call(&info);
            e->Release();
            Push({Note::Offered, CallOf(info)});
        } else if (type == TE_CALLSTATE) {
            ITCallStateEvent* e = nullptr;
            if (FAILED(event->QueryInterface(IID_ITCallStateEvent, reinterpret_cast<void**>(&e)))) return S_OK;
            Note note{Note::State};
            e->get_State(&note.state);
            ITCallInfo* info = nullptr;
            e->get_Call(&info);
            e->Release();
            note.call = CallOf(info);
            if (note.call != nullptr) note.call->Release();  // identity only
            Push(note);
        }
        return S_OK;
    }
} g_sink;

template <typename T>
T* Query(IUnknown* from, REFIID iid) {
    void* p = nullptr;
    return SUCCEEDED(from->QueryInterface(iid, &p)) ? static_cast<T*>(p) : nullptr;
}

ITTerminal* CreateShownWindow(ITAddress* address) {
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
    if (terminal == nullptr) return nullptr;
    if (IVideoWindow* window = Query<IVideoWindow>(terminal, IID_IVideoWindow)) {
        window->put_Visible(OATRUE);
        window->Release();
    }
    return terminal;
}

void SelectTerminals(ITAddress* address, ITBasicCallControl* call, ITTerminal* window) {
    ITTerminalSupport* support = Query<ITTerminalSupport>(address, IID_ITTerminalSupport);
    ITStreamControl* control = Query<ITStreamControl>(call, IID_ITStreamControl);
    IEnumStream* streams = nullptr;
    if (support != nullptr && control != nullptr && SUCCEEDED(control->EnumerateStreams(&streams))) {
        ITStream* stream = nullptr;
        while (streams->Next(1, &stream, nullptr) == S_OK) {
            LONG media = 0;
            TERMINAL_DIRECTION direction = TD_CAPTURE;
            stream->get_MediaType(&media);
            stream->get_Direction(&direction);
            if (media == TAPIMEDIATYPE_VIDEO && direction == TD_RENDER) {
                if (window != nullptr) stream->SelectTerminal(window);
            } else {
                ITTerminal* terminal = nullptr;
                if (SUCCEEDED(support->GetDefaultStaticTerminal(media, direction, &terminal))) {
                    stream->SelectTerminal(terminal);
                    terminal->Release();
                }
            }
            stream->Release();
        }
        streams->Release();
    }
    if (control != nullptr) control->Release();
    if (support != nullptr) support->Release();
}

int Serve() {
    korvane::telephony::RegisterTapiClass();
    CoInitialize(nullptr);
    ITTAPI* tapi = nullptr;
    if (FAILED(CoCreateInstance(CLSID_TAPI, nullptr, CLSCTX_INPROC_SERVER, IID_ITTAPI,
                                reinterpret_cast<void**>(&tapi))) ||
        tapi->Initialize() != S_OK) {
        Say("ERROR the service did not start");
        return 3;
    }
    if (auto* container = Query<IConnectionPointContainer>(tapi, IID_IConnectionPointContainer)) {
        IConnectionPoint* point = nullptr;
        if (SUCCEEDED(container->FindConnectionPoint(IID_ITTAPIEventNotification, &point))) {
            DWORD cookie = 0;
            point->Advise(&g_sink, &cookie);
            point->Release();
        }
        container->Release();
    }
    tapi->put_EventFilter(TE_CALLNOTIFICATION | TE_CALLSTATE);
    IEnumAddress* addresses = nullptr;
    ITAddress* address = nullptr;
    if (FAILED(tapi->EnumerateAddresses(&addresses)) || addresses->Next(1, &address, nullptr) != S_OK) {
        Say("ERROR no address");
        return 3;
    }
    addresses->Release();
    BSTR name = nullptr;
    address->get_AddressName(&name);
    std::printf("LINE %ls\n", name);
    std::fflush(stdout);
    SysFreeString(name);

    bool video = false;
    if (ITMediaSupport* support = Query<ITMediaSupport>(address, IID_ITMediaSupport)) {
        VARIANT_BOOL answer = VARIANT_FALSE;
        support->QueryMediaType(TAPIMEDIATYPE_VIDEO, &answer);
        support->Release();
        video = answer == VARIANT_TRUE;
    }
    LONG registration = 0;
    tapi->RegisterCallNotifications(address, VARIANT_TRUE, VARIANT_TRUE,
                                    TAPIMEDIATYPE_AUDIO | (video ? TAPIMEDIATYPE_VIDEO : 0), 0, &registration);
    ITTerminal* window = video ? CreateShownWindow(address) : nullptr;
    Say("READY");

    ITBasicCallControl* current = nullptr;
    for (;;) {
        Note note = Next();
        if (note.kind == Note::Quit) break;
        if (note.kind == Note::Offered) {
            if (current == nullptr) current = note.call;
            else if (note.call != nullptr) note.call->Release();  // one call at a time
            continue;
        }
        if (current == nullptr || note.call != current) continue;
        if (note.state == CS_OFFERING) {
            SelectTerminals(address, current, window);
            current->Answer();
            Say("ANSWERED");
        } else if (note.state == CS_DISCONNECTED) {
            unsigned long long painted = 0;
            if (window != nullptr) {
                if (auto* terminal = korvane::media::video::AsVideoWindowTerminal(window))
                    painted = terminal->FramesPainted();
                window->Release();
            }
            current->Release();
            current = nullptr;
            window = video ? CreateShownWindow(address) : nullptr;  // ready before the next call
            std::printf("ENDED painted=%llu\n", painted);
            std::fflush(stdout);
        }
    }
    korvane::telephony::ShutdownService();
    if (current != nullptr) current->Release();
    if (window != nullptr) window->Release();
    address->Release();
    tapi->Shutdown();
    tapi->Release();
    CoUninitialize();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    // The benchmark ends the peer by closing its input.
    std::thread input([] {
        char c;
        while (read(0, &c, 1) > 0) {
        }
        Push({Note::Quit});
    });
    input.detach();
    int status = 0;
    // TAPI work on its own thread: video windows block on the UI thread, which runs below.
    std::thread control([&] {
        status = Serve();
        QMetaObject::invokeMethod(&app, [&app] { app.quit(); }, Qt::QueuedConnection);
    });
    app.exec();
    control.join();
    return status;
}
