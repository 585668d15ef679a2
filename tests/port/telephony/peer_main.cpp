// A second Korvane line for the end-to-end suite: it answers or places one call
// through the contract and reports, one line at a time on stdout, what it hears.
//   service_peer answer [COUNT]         answer calls one after another, exit when the
//                                       COUNTth (the first by default) ends
// With video, it reports how many decoded pictures reached its video window once the
// far end's video is active ("FRAMES n").
//   service_peer call DEST connected    call, shut the service down once connected
//   service_peer call DEST ringing      call, shut the service down while it rings
// KORVANE_TEST_HIDE_ELEMENTS (comma-separated GStreamer factory names) hides those
// elements from the line, as on a machine without their package.
#include <gst/gst.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "port/media/video/video_window_terminal.h"
#include "port/telephony/service.h"
#include "tapi.h"
#include "tests/support/call_terminals.h"
#include "tests/support/event_queue.h"
#include "tests/support/tapi_line.h"
#include "tests/support/uncounted_sink.h"

namespace {

struct Note {
    TAPI_EVENT type;
    CALL_STATE state;
    ITBasicCallControl* call;  // one reference, for notifications
    ITBasicCallControl* about = nullptr;  // identity only, for states
};

korvane::test_support::EventQueue<Note> g_notes;

// Pictures handed to the video window on the stream.
unsigned long long FramesShown(ITStream* stream) {
    unsigned long long frames = 0;
    IEnumTerminal* terminals = nullptr;
    if (FAILED(stream->EnumerateTerminals(&terminals))) return 0;
    ITTerminal* t = nullptr;
    while (terminals->Next(1, &t, nullptr) == S_OK) {
        if (auto* window = korvane::media::video::AsVideoWindowTerminal(t)) frames += window->FramesPushed();
        t->Release();
    }
    terminals->Release();
    return frames;
}

class Sink final : public korvane::test_support::UncountedSink {
public:
    HRESULT Event(TAPI_EVENT type, IDispatch* event) override {
        Note note{type, CS_IDLE, nullptr};
        if (type == TE_CALLNOTIFICATION) {
            ITCallNotificationEvent* e = nullptr;
            event->QueryInterface(IID_ITCallNotificationEvent, reinterpret_cast<void**>(&e));
            ITCallInfo* info = nullptr;
            e->get_Call(&info);
            info->QueryInterface(IID_ITBasicCallControl, reinterpret_cast<void**>(&note.call));
            info->Release();
            e->Release();
            std::printf("NEW\n");
        } else if (type == TE_CALLSTATE) {
            ITCallStateEvent* e = nullptr;
            event->QueryInterface(IID_ITCallStateEvent, reinterpret_cast<void**>(&e));
            CALL_STATE_EVENT_CAUSE cause = CEC_NONE;
            e->get_State(&note.state);
            e->get_Cause(&cause);
            ITCallInfo* info = nullptr;
            if (SUCCEEDED(e->get_Call(&info))) {
                // One object answers every call interface: the pointer is the call's identity.
                info->QueryInterface(IID_ITBasicCallControl, reinterpret_cast<void**>(&note.about));
                if (note.about != nullptr) note.about->Release();
                info->Release();
            }
            e->Release();
            std::printf("STATE %d %d\n", note.state, cause);
        } else if (type == TE_CALLMEDIA) {
            ITCallMediaEvent* e = nullptr;
            event->QueryInterface(IID_ITCallMediaEvent, reinterpret_cast<void**>(&e));
            CALL_MEDIA_EVENT media = CME_NEW_STREAM;
            e->get_Event(&media);
            ITStream* stream = nullptr;
            TERMINAL_DIRECTION direction = TD_CAPTURE;
            LONG mediaType = 0;
            unsigned long long frames = 0;
            if (SUCCEEDED(e->get_Stream(&stream))) {
                stream->get_Direction(&direction);
                stream->get_MediaType(&mediaType);
                if (mediaType == TAPIMEDIATYPE_VIDEO && direction == TD_RENDER) frames = FramesShown(stream);
                stream->Release();
            }
            e->Release();
            std::printf("MEDIA %d %d %d\n", media, direction, mediaType);
            if (mediaType == TAPIMEDIATYPE_VIDEO && direction == TD_RENDER && media == CME_STREAM_ACTIVE)
                std::printf("FRAMES %llu\n", frames);
        }
        std::fflush(stdout);
        g_notes.Push(note);
        return S_OK;
    }
} g_sink;

// Before the service starts: it asks GStreamer what it has once, at start-up.
void HideElements() {
    const char* names = std::getenv("KORVANE_TEST_HIDE_ELEMENTS");
    if (names == nullptr) return;
    gst_init(nullptr, nullptr);
    GstRegistry* registry = gst_registry_get();
    std::istringstream list(names);
    for (std::string name; std::getline(list, name, ',');) {
        if (GstPluginFeature* feature = gst_registry_lookup_feature(registry, name.c_str())) {
            gst_registry_remove_feature(registry, feature);
            gst_object_unref(feature);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::string mode = argv[1];
    HideElements();
    korvane::telephony::RegisterTapiClass();
    CoInitialize(nullptr);
    korvane::test_support::TapiLine line(g_sink, TE_CALLNOTIFICATION | TE_CALLSTATE | TE_CALLMEDIA);
    if (!line.Error().empty()) return 3;
    ITTAPI* tapi = line.Tapi();
    ITAddress* address = line.Address();
    std::printf("LINE %s\n", line.Name().c_str());
    std::fflush(stdout);

    int status = 1;
    ITBasicCallControl* call = nullptr;
    if (mode == "answer") {
        int left = argc >= 3 ? std::atoi(argv[2]) : 1;
        std::vector<ITBasicCallControl*> calls;  // one reference each
        LONG registration = 0;
        tapi->RegisterCallNotifications(address, VARIANT_TRUE, VARIANT_TRUE, TAPIMEDIATYPE_AUDIO, 0, &registration);
        while (auto note = g_notes.Pop(std::chrono::seconds(30))) {
            if (note->type == TE_CALLNOTIFICATION) calls.push_back(note->call);
            if (note->type != TE_CALLSTATE) continue;
            // A call's end may be told after the next call's notification.
            auto it = std::find(calls.begin(), calls.end(), note->about);
            if (it == calls.end()) continue;
            if (note->state == CS_OFFERING) {
                // As the program selects them; what cannot be selected goes unused, as there.
                korvane::test_support::SelectProgramTerminals(address, *it);
                (*it)->Answer();
            } else if (note->state == CS_DISCONNECTED) {
                (*it)->Release();
                calls.erase(it);
                if (--left <= 0) {
                    status = 0;
                    break;
                }
            }
        }
        for (ITBasicCallControl* c : calls) c->Release();
    } else if (mode == "call" && argc >= 4) {
        std::string when = argv[3];
        std::wstring dest(argv[2], argv[2] + std::strlen(argv[2]));
        BSTR text = SysAllocString(dest.c_str());
        address->CreateCall(text, LINEADDRESSTYPE_EMAILNAME, TAPIMEDIATYPE_AUDIO, &call);
        SysFreeString(text);
        if (call == nullptr) return 4;
        korvane::test_support::SelectProgramTerminals(address, call);
        call->Connect(VARIANT_FALSE);
        while (auto note = g_notes.Pop(std::chrono::seconds(30))) {
            bool now = note->type == TE_CALLSTATE &&
                       ((when == "connected" && note->state == CS_CONNECTED) ||
                        (when == "ringing" && note->state == CS_INPROGRESS));
            if (now) {
                // As the port's main does when the program returns with a call up.
                if (when == "ringing") std::this_thread::sleep_for(std::chrono::milliseconds(200));
                korvane::telephony::ShutdownService();
                std::printf("SHUTDOWN\n");
                std::fflush(stdout);
                status = 0;
                break;
            }
            if (note->type == TE_CALLSTATE && note->state == CS_DISCONNECTED) break;
        }
    }
    korvane::telephony::ShutdownService();
    if (call != nullptr) call->Release();
    line.Close();
    CoUninitialize();
    return status;
}
