// What the benchmarks' Korvane peers share: their sink, which turns the events they
// follow into notes on one queue, the line's start-up, and the end when the benchmark
// closes their input.
#pragma once

#include <memory>

#include "tapi.h"
#include "tests/support/event_queue.h"
#include "tests/support/tapi_line.h"
#include "tests/support/uncounted_sink.h"

namespace korvane::bench {

struct PeerNote {
    enum { Offered, State, Media, Quit } kind;
    ITBasicCallControl* call = nullptr;  // Offered: one reference; otherwise identity only
    CALL_STATE state = CS_IDLE;
    CALL_MEDIA_EVENT media = CME_NEW_STREAM;
    LONG mediaType = 0;
    TERMINAL_DIRECTION direction = TD_CAPTURE;
};

class PeerSink final : public test_support::UncountedSink {
public:
    HRESULT Event(TAPI_EVENT type, IDispatch* event) override;
    test_support::EventQueue<PeerNote> notes;
};

// The service's class registered, COM up and the line open with `sink` for `events`;
// prints "LINE sip:..." on stdout, or "ERROR ..." and gives null.
std::unique_ptr<test_support::TapiLine> OpenPeerLine(PeerSink& sink, LONG events);

// Owner and monitor of the line's calls of `mediaTypes`.
void TakePeerCalls(test_support::TapiLine& line, LONG mediaTypes);

// A Quit note once standard input closes.
void QuitWhenInputCloses(PeerSink& sink);

}  // namespace korvane::bench
