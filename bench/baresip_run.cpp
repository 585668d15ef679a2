/*
 * Runs a series of calls between two baresip processes and turns their console output into
 * timings. RunBaresip starts a callee and a caller, checks that both are ready, then has RunCalls
 * invoke OneCall with the hold length of each call. OneCall types commands at the caller, waits
 * for marker lines from both ends and fills in the figures it was given; what goes wrong ends up
 * as a note on the run.
 */
#include "baresip_run.h"

#include <memory>
#include <thread>

#include "call_series.h"
#include "peer_process.h"
#include "tests/support/baresip_home.h"

namespace korvane::bench {

namespace {

using std::chrono::milliseconds;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One baresip with its own home (see BaresipHome), asked to leave when let go of.
class Baresip {
public:
    Baresip(const std::string& user, bool video, const std::string& videoCodec)
        : m_home({.user = user,
                  .port = 0,
                  .video = video,
                  .rtpTimeoutSeconds = std::nullopt,
                  .accountLine = {},
                  .mediaEncryption = {},
                  .videoCodec = videoCodec}) {
        if (!m_home.Made()) return;
        m_process = std::make_unique<ChildProcess>(PeerOptions(m_home.Command(), m_home.Environment()));
        // Stays false if the ready line does not appear within 10 seconds, or if the home could
        // not be made.
        m_ready = WaitFor(*m_process, std::string(test_support::kBaresipReady), milliseconds(10000)).has_value();
    }
    ~Baresip() {
        if (m_process) {
            m_process->Send("/quit");
            m_process->Stop();
        }
    }
    Baresip(const Baresip&) = delete;
    Baresip& operator=(const Baresip&) = delete;

    bool Ready() const { return m_ready; }
    std::string Uri() const { return m_home.Uri(); }
    // Call only once Ready() is true: without a home there is no process to refer to.
    ChildProcess& process() { return *m_process; }

private:
    test_support::BaresipHome m_home;  // outlives the process
    std::unique_ptr<ChildProcess> m_process;
    bool m_ready = false;
};

// Returns false when a step was missed, with a note for each; a missing first picture only leaves
// its figure unset.
bool OneCall(const Options& options, int holdMs, bool video, Baresip& caller, Baresip& callee, RunFigures& run,
             CallFigures& call) {
    call.holdMs = holdMs;
    auto note = [&](const std::string& text) {
        run.notes.push_back(text);
        return false;
    };
    ChildProcess& a = caller.process();
    ChildProcess& b = callee.process();
    // Built before the dial and recorded after teardown, so that it brackets the whole call.
    CallUsage usage(a.Pid(), b.Pid());
    bool ok = true;
    Clock::time_point dialled = Clock::now();
    a.Send("/dial " + callee.Uri());
    auto established = WaitFor(a, "Call established", milliseconds(5000));
    if (!established) {
        ok = note("call not established within 5 s:\n" + Tail(a));
    } else {
        call.setupMs = Ms(established->at - dialled);
        if (video) {
            // Logged when the first remote picture has been decoded and handed to the display.
            if (auto frame = WaitFor(a, "video: receiving with resolution", milliseconds(options.frameTimeoutMs)))
                call.firstFrameMs = Ms(frame->at - established->at);
        }
        // Counted from the connect, so waiting for the picture is part of the hold: a picture
        // after 400 ms leaves 600 of a 1000 ms hold, and a wait longer than the hold leaves none.
        std::this_thread::sleep_until(established->at + milliseconds(holdMs));
    }
    // Sent even when nothing was established, so that an attempt still pending does not run into
    // the next call.
    a.Send("/hangup");
    // baresip's "terminated" line is left out for calls shorter than a second, so the
    // caller's hang-up and the callee's session end are what mark the end.
    if (!WaitFor(a, "terminate call", milliseconds(5000))) ok = note("the caller did not end the call:\n" + Tail(a));
    if (!WaitFor(b, "session closed", milliseconds(5000))) ok = note("the callee did not see the call end:\n" + Tail(b));
    std::this_thread::sleep_for(milliseconds(100));  // the BYE's response, and media teardown
    usage.Record(call);
    return ok;
}

}  // namespace

RunFigures RunBaresip(const Options& options, bool video, const std::string& videoCodec) {
    RunFigures run;
    run.name = "baresip";
    run.video = video;
    const bool h264 = videoCodec == "avcodec";
    run.media = !video ? "Opus only (ausine)"
                : h264 ? "Opus + H.264 CIF 30 fps (ausine, fakevideo, avcodec's libx264)"
                       : "Opus + VP8 CIF 30 fps (ausine, fakevideo)";
    Baresip callee("alice", video, videoCodec);
    Baresip caller("bob", video, videoCodec);
    if (!callee.Ready() || !caller.Ready()) {
        run.notes.push_back(h264 ? "baresip did not start (are baresip-core and baresip-ffmpeg installed?)"
                                 : "baresip did not start (is baresip-core installed?)");
        return run;
    }
    std::this_thread::sleep_for(milliseconds(300));
    TakeIdleFigures(run, caller.process().Pid(), callee.process().Pid());
    // Short and long holds alternate, as for Korvane.
    Options series = options;
    // Doubled because options.calls counts each hold length: 20 gives 40 calls, even indexes short
    // and odd ones long.
    series.calls = 2 * options.calls;
    int index = 0;
    RunCalls(
        series, run,
        [&](CallFigures& call) {
            int hold = index++ % 2 == 0 ? options.holdMs : options.longHoldMs;
            return OneCall(options, hold, video, caller, callee, run, call);
        },
        [] { return std::string(); });
    return run;
}

}  // namespace korvane::bench
