// The auto-answering Korvane for the call benchmark: one line, answering every call at
// once with the default terminals and a shown video window for the remote picture, as
// long as its standard input stays open. It reports on stdout, one line each:
//   LINE sip:user@host:port   the line is up
//   READY                     listening
//   ANSWERED                  an offered call was answered
//   ENDED painted=N           the call ended; N remote frames were painted in its window
// A video window is made (and shown, unless --hidden-window) before each call, so
// answering does not wait for it.
#include <QApplication>
#include <QMetaObject>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "port/media/video/video_window_terminal.h"
#include "port/telephony/service.h"
#include "tapi.h"
#include "tests/support/call_terminals.h"
#include "tests/support/event_queue.h"
#include "tests/support/tapi_line.h"
#include "tests/support/uncounted_sink.h"

namespace {

using korvane::test_support::CreateVideoWindow;

struct Note {
    enum { Offered, State, Quit } kind;
    ITBasicCallControl* call = nullptr;  // Offered: one reference; State: identity only
    CALL_STATE state = CS_IDLE;
};

korvane::test_support::EventQueue<Note> g_notes;
bool g_windowShown = true;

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

class Sink final : public korvane::test_support::UncountedSink {
public:
    HRESULT Event(TAPI_EVENT type, IDispatch* event) override {
        if (type == TE_CALLNOTIFICATION) {
            ITCallNotificationEvent* e = nullptr;
            if (FAILED(event->QueryInterface(IID_ITCallNotificationEvent, reinterpret_cast<void**>(&e)))) return S_OK;
            ITCallInfo* info = nullptr;
            e->get_Call(&info);
            e->Release();
            g_notes.Push({Note::Offered, CallOf(info)});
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
            g_notes.Push(note);
        }
        return S_OK;
    }
} g_sink;

int Serve() {
    korvane::telephony::RegisterTapiClass();
    CoInitialize(nullptr);
    korvane::test_support::TapiLine line(g_sink, TE_CALLNOTIFICATION | TE_CALLSTATE);
    if (!line.Error().empty()) {
        std::printf("ERROR %s\n", line.Error().c_str());
        std::fflush(stdout);
        return 3;
    }
    ITAddress* address = line.Address();
    std::printf("LINE %s\n", line.Name().c_str());
    std::fflush(stdout);

    bool video = line.OffersVideo();
    LONG registration = 0;
    line.Tapi()->RegisterCallNotifications(address, VARIANT_TRUE, VARIANT_TRUE,
                                           TAPIMEDIATYPE_AUDIO | (video ? TAPIMEDIATYPE_VIDEO : 0), 0, &registration);
    ITTerminal* window = video ? CreateVideoWindow(address, g_windowShown) : nullptr;
    Say("READY");

    ITBasicCallControl* current = nullptr;
    for (;;) {
        Note note = g_notes.Pop();
        if (note.kind == Note::Quit) break;
        if (note.kind == Note::Offered) {
            if (current == nullptr) current = note.call;
            else if (note.call != nullptr) note.call->Release();  // one call at a time
            continue;
        }
        if (current == nullptr || note.call != current) continue;
        if (note.state == CS_OFFERING) {
            korvane::test_support::SelectDefaultTerminals(address, current, [window] { return window; });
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
            window = video ? CreateVideoWindow(address, g_windowShown) : nullptr;  // ready before the next call
            std::printf("ENDED painted=%llu\n", painted);
            std::fflush(stdout);
        }
    }
    korvane::telephony::ShutdownService();
    if (current != nullptr) current->Release();
    if (window != nullptr) window->Release();
    line.Close();
    CoUninitialize();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--hidden-window") g_windowShown = false;
    QApplication app(argc, argv);
    // The benchmark ends the peer by closing its input.
    std::thread input([] {
        char c;
        while (read(0, &c, 1) > 0) {
        }
        g_notes.Push({Note::Quit});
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
