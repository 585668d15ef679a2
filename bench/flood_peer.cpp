// The Korvane that flood_bench attacks: one line that answers the first call with the
// default terminals (the test tone and picture go out, what arrives is played into a
// silent sink) and declines every call offered meanwhile, as the program's dispatcher
// declines a second owned call. Runs until its standard input closes. On stdout:
//   LINE sip:user@host:port   the line is up
//   READY                     listening
//   ANSWERED                  the first call was answered
//   MEDIA ACTIVE|INACTIVE audio|video capture|render   a stream of that call changed
//   DECLINED N                every 1,000th declined call
//   ENDED                     that call ended
#include <cstdio>

#include "peer_line.h"
#include "port/telephony/service.h"
#include "tapi.h"
#include "tests/support/call_terminals.h"

namespace {

using korvane::bench::PeerNote;

korvane::bench::PeerSink g_sink;

int Serve() {
    auto line = korvane::bench::OpenPeerLine(g_sink, TE_CALLNOTIFICATION | TE_CALLSTATE | TE_CALLMEDIA);
    if (!line) return 3;
    ITAddress* address = line->Address();
    std::printf("READY\n");
    std::fflush(stdout);
    korvane::bench::TakePeerCalls(*line, TAPIMEDIATYPE_AUDIO | TAPIMEDIATYPE_VIDEO);
    ITBasicCallControl* current = nullptr;
    unsigned long declined = 0;
    for (;;) {
        PeerNote note = g_sink.notes.Pop();
        if (note.kind == PeerNote::Quit) break;
        if (note.kind == PeerNote::Offered) {
            if (current == nullptr) {
                current = note.call;
            } else if (note.call != nullptr) {
                note.call->Disconnect(DC_REJECTED);
                note.call->Release();
                if (++declined % 1000 == 0) std::printf("DECLINED %lu\n", declined);
            }
            continue;
        }
        if (current == nullptr || note.call != current) continue;
        if (note.kind == PeerNote::Media && (note.media == CME_STREAM_ACTIVE || note.media == CME_STREAM_INACTIVE)) {
            std::printf("MEDIA %s %s %s\n", note.media == CME_STREAM_ACTIVE ? "ACTIVE" : "INACTIVE",
                        note.mediaType == TAPIMEDIATYPE_VIDEO ? "video" : "audio",
                        note.direction == TD_CAPTURE ? "capture" : "render");
        } else if (note.kind == PeerNote::State && note.state == CS_OFFERING) {
            korvane::test_support::SelectDefaultTerminals(address, current, [] { return nullptr; });
            current->Answer();
            std::printf("ANSWERED\n");
        } else if (note.kind == PeerNote::State && note.state == CS_DISCONNECTED) {
            current->Release();
            current = nullptr;
            std::printf("ENDED\n");
        }
        std::fflush(stdout);
    }
    korvane::telephony::ShutdownService();
    if (current != nullptr) current->Release();
    line->Close();
    CoUninitialize();
    return 0;
}

}  // namespace

int main() {
    // The benchmark ends the peer by closing its input.
    korvane::bench::QuitWhenInputCloses(g_sink);
    return Serve();
}
