/*
 * Turns telephony events into plain notes, so that the code reading the queue needs no event
 * interfaces. OpenPeerLine brings up the line that reports to the sink, TakePeerCalls then asks
 * for its calls, and the end of standard input arrives as a note on the same queue.
 */
#include "peer_line.h"

#include <unistd.h>

#include <cstdio>
#include <thread>

#include "port/telephony/service.h"

namespace korvane::bench {

namespace {

// Consumes the caller's reference to info. The call returned carries a reference of its own, and
// is null when info is null or lacks the interface.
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

}  // namespace

HRESULT PeerSink::Event(TAPI_EVENT type, IDispatch* event) {
    PeerNote note{PeerNote::Quit};
    ITCallInfo* info = nullptr;
    if (type == TE_CALLNOTIFICATION) {
        auto* e = As<ITCallNotificationEvent>(event, IID_ITCallNotificationEvent);
        if (e == nullptr) return S_OK;
        e->get_Call(&info);
        e->Release();
        // The reference from CallOf travels with the note, so whoever takes an Offered note must
        // release it.
        notes.Push({PeerNote::Offered, CallOf(info)});
        return S_OK;
    }
    if (type == TE_CALLSTATE) {
        auto* e = As<ITCallStateEvent>(event, IID_ITCallStateEvent);
        if (e == nullptr) return S_OK;
        note.kind = PeerNote::State;
        e->get_State(&note.state);
        e->get_Call(&info);
        e->Release();
    } else if (type == TE_CALLMEDIA) {
        auto* e = As<ITCallMediaEvent>(event, IID_ITCallMediaEvent);
        if (e == nullptr) return S_OK;
        note.kind = PeerNote::Media;
        e->get_Event(&note.media);
        ITStream* stream = nullptr;
        // Without a stream the note keeps its defaults, media type 0 and TD_CAPTURE, which then
        // say nothing about the event.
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
    // The call may be gone by the time the note is read: compare this pointer, never call through
    // it.
    if (note.call != nullptr) note.call->Release();  // identity only
    notes.Push(note);
    return S_OK;
}

std::unique_ptr<test_support::TapiLine> OpenPeerLine(PeerSink& sink, LONG events) {
    telephony::RegisterTapiClass();
    CoInitialize(nullptr);
    auto line = std::make_unique<test_support::TapiLine>(sink, events);
    if (!line->Error().empty()) {
        std::printf("ERROR %s\n", line->Error().c_str());
        std::fflush(stdout);
        return nullptr;
    }
    std::printf("LINE %s\n", line->Name().c_str());
    // Output to a pipe is buffered in blocks, so a waiting parent would not see the line without
    // the flush.
    std::fflush(stdout);
    return line;
}

void TakePeerCalls(test_support::TapiLine& line, LONG mediaTypes) {
    LONG registration = 0;
    line.Tapi()->RegisterCallNotifications(line.Address(), VARIANT_TRUE, VARIANT_TRUE, mediaTypes, 0, &registration);
}

void QuitWhenInputCloses(PeerSink& sink) {
    std::thread input([&sink] {
        char c;
        // Bytes read are discarded; end of input and a read error both end the loop. The detached
        // thread keeps a reference to the sink, which must outlive it.
        while (read(0, &c, 1) > 0) {
        }
        sink.notes.Push({PeerNote::Quit});
    });
    input.detach();
}

}  // namespace korvane::bench
