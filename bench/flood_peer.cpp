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
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "port/telephony/service.h"
#include "tapi.h"
#include "tests/support/call_terminals.h"
#include "tests/support/event_queue.h"
#include "tests/support/tapi_line.h"
#include "tests/support/uncounted_sink.h"

namespace {

struct Note {
    enum { Offered, State, Media, Quit } kind;
    ITBasicCallControl* call = nullptr;  // Offered: one reference; otherwise identity only
    CALL_STATE state = CS_IDLE;
    CALL_MEDIA_EVENT media = CME_NEW_STREAM;
    LONG mediaType = 0;
    TERMINAL_DIRECTION direction = TD_CAPTURE;
};

korvane::test_support::EventQueue<Note> g_notes;

ITBasicCallControl* CallOf(ITCallInfo* info) {
    ITBasicCallControl* call = nullptr;
    if (info != nullptr) {
        info->QueryInterface(IID_ITBasicCallControl, reinterpret_cast<void**>(&call));
        info->Release();
    }
    return call;
}

template <class Event>
Event* As(IDispatch* event, REFIID iid) {
    Event* e = nullptr;
    return SUCCEEDED(event->QueryInterface(iid, reinterpret_cast<void**>(&e))) ? e : nullptr;
}

class Sink final : public korvane::test_support::UncountedSink {
public:
    HRESULT Event(TAPI_EVENT type, IDispatch* event) override {
        Note note{Note::Quit};
        ITCallInfo* info = nullptr;
        if (type == TE_CALLNOTIFICATION) {
            auto* e = As<ITCallNotificationEvent>(event, IID_ITCallNotificationEvent);
            if (e == nullptr) return S_OK;
            e->get_Call(&info);
            e->Release();
            g_notes.Push({Note::Offered, CallOf(info)});
            return S_OK;
        }
        if (type == TE_CALLSTATE) {
            auto* e = As<ITCallStateEvent>(event, IID_ITCallStateEvent);
            if (e == nullptr) return S_OK;
            note.kind = Note::State;
            e->get_State(&note.state);
            e->get_Call(&info);
            e->Release();
        } else if (type == TE_CALLMEDIA) {
            auto* e = As<ITCallMediaEvent>(event, IID_ITCallMediaEvent);
            if (e == nullptr) return S_OK;
            note.kind = Note::Media;
            e->get_Event(&note.media);
            ITStream* stream = nullptr;
            if (SUCCEEDED(e->get_Stream(&stream)) && stream != nullptr) {
                stream->get_MediaType(&note.mediaType);
                stream->get_Direction(&note.direction);
                stream->Release();
            }
            e->get_Call(&info);
            e->Release();
        } else {
            return S_OK;
        }
        note.call = CallOf(info);
        if (note.call != nullptr) note.call->Release();  // identity only
        g_notes.Push(note);
        return S_OK;
    }
} g_sink;

int Serve() {
    korvane::telephony::RegisterTapiClass();
    CoInitialize(nullptr);
    korvane::test_support::TapiLine line(g_sink, TE_CALLNOTIFICATION | TE_CALLSTATE | TE_CALLMEDIA);
    if (!line.Error().empty()) {
        std::printf("ERROR %s\n", line.Error().c_str());
        std::fflush(stdout);
        return 3;
    }
    ITAddress* address = line.Address();
    std::printf("LINE %s\nREADY\n", line.Name().c_str());
    std::fflush(stdout);
    LONG registration = 0;
    line.Tapi()->RegisterCallNotifications(address, VARIANT_TRUE, VARIANT_TRUE,
                                           TAPIMEDIATYPE_AUDIO | TAPIMEDIATYPE_VIDEO, 0, &registration);
    ITBasicCallControl* current = nullptr;
    unsigned long declined = 0;
    for (;;) {
        Note note = g_notes.Pop();
        if (note.kind == Note::Quit) break;
        if (note.kind == Note::Offered) {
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
        if (note.kind == Note::Media && (note.media == CME_STREAM_ACTIVE || note.media == CME_STREAM_INACTIVE)) {
            std::printf("MEDIA %s %s %s\n", note.media == CME_STREAM_ACTIVE ? "ACTIVE" : "INACTIVE",
                        note.mediaType == TAPIMEDIATYPE_VIDEO ? "video" : "audio",
                        note.direction == TD_CAPTURE ? "capture" : "render");
        } else if (note.kind == Note::State && note.state == CS_OFFERING) {
            korvane::test_support::SelectDefaultTerminals(address, current, [] { return nullptr; });
            current->Answer();
            std::printf("ANSWERED\n");
        } else if (note.kind == Note::State && note.state == CS_DISCONNECTED) {
            current->Release();
            current = nullptr;
            std::printf("ENDED\n");
        }
        std::fflush(stdout);
    }
    korvane::telephony::ShutdownService();
    if (current != nullptr) current->Release();
    line.Close();
    CoUninitialize();
    return 0;
}

}  // namespace

int main() {
    // The benchmark ends the peer by closing its input.
    std::thread input([] {
        char c;
        while (read(0, &c, 1) > 0) {
        }
        g_notes.Push({Note::Quit});
    });
    input.detach();
    return Serve();
}
