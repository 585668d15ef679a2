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

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "peer_line.h"
#include "port/media/video/video_window_terminal.h"
#include "port/telephony/service.h"
#include "tapi.h"
#include "tests/support/call_terminals.h"

namespace {

using korvane::bench::PeerNote;
using korvane::test_support::CreateVideoWindow;

korvane::bench::PeerSink g_sink;
bool g_windowShown = true;

void Say(const char* text) {
    std::printf("%s\n", text);
    std::fflush(stdout);
}

int Serve() {
    auto line = korvane::bench::OpenPeerLine(g_sink, TE_CALLNOTIFICATION | TE_CALLSTATE);
    if (!line) return 3;
    ITAddress* address = line->Address();
    bool video = line->OffersVideo();
    korvane::bench::TakePeerCalls(*line, TAPIMEDIATYPE_AUDIO | (video ? TAPIMEDIATYPE_VIDEO : 0));
    ITTerminal* window = video ? CreateVideoWindow(address, g_windowShown) : nullptr;
    Say("READY");

    ITBasicCallControl* current = nullptr;
    for (;;) {
        PeerNote note = g_sink.notes.Pop();
        if (note.kind == PeerNote::Quit) break;
        if (note.kind == PeerNote::Offered) {
            if (current == nullptr) current = note.call;
            else if (note.call != nullptr) note.call->Release();  // one call at a time
            continue;
        }
        if (current == nullptr || note.call != current || note.kind != PeerNote::State) continue;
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
    line->Close();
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
    korvane::bench::QuitWhenInputCloses(g_sink);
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
