#include "korvane_run.h"

#include <QCoreApplication>
#include <QImage>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "call_series.h"
#include "peer_process.h"
#include "port/media/video/frame_stamp.h"
#include "port/media/video/video_window_terminal.h"
#include "port/telephony/service.h"
#include "tapi.h"
#include "tests/support/call_terminals.h"
#include "tests/support/loopback_line_env.h"
#include "tests/support/tapi_line.h"
#include "tests/support/uncounted_sink.h"

namespace korvane::bench {

namespace {

using std::chrono::milliseconds;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Stamps the events of the one call under way when they reach the sink, on the
// service's thread, so the figures do not wait for the benchmark's loop.
// It lives as long as the run.
class CallerSink final : public test_support::UncountedSink {
public:
    struct Times {
        std::optional<Clock::time_point> connected, disconnected, videoRenderActive;
    };

    HRESULT Event(TAPI_EVENT type, IDispatch* event) override {
        Clock::time_point now = Clock::now();
        std::lock_guard lock(m_mutex);
        if (type == TE_CALLSTATE) {
            ITCallStateEvent* e = nullptr;
            if (FAILED(event->QueryInterface(IID_ITCallStateEvent, reinterpret_cast<void**>(&e)))) return S_OK;
            CALL_STATE state = CS_IDLE;
            e->get_State(&state);
            e->Release();
            if (state == CS_CONNECTED && !m_times.connected) m_times.connected = now;
            if (state == CS_DISCONNECTED && !m_times.disconnected) m_times.disconnected = now;
        } else if (type == TE_CALLMEDIA) {
            ITCallMediaEvent* e = nullptr;
            if (FAILED(event->QueryInterface(IID_ITCallMediaEvent, reinterpret_cast<void**>(&e)))) return S_OK;
            CALL_MEDIA_EVENT media = CME_NEW_STREAM;
            e->get_Event(&media);
            ITStream* stream = nullptr;
            LONG mediaType = 0;
            TERMINAL_DIRECTION direction = TD_CAPTURE;
            if (SUCCEEDED(e->get_Stream(&stream)) && stream != nullptr) {
                stream->get_MediaType(&mediaType);
                stream->get_Direction(&direction);
                stream->Release();
            }
            e->Release();
            if (media == CME_STREAM_ACTIVE && mediaType == TAPIMEDIATYPE_VIDEO && direction == TD_RENDER &&
                !m_times.videoRenderActive)
                m_times.videoRenderActive = now;
        }
        return S_OK;
    }

    void Reset() {
        std::lock_guard lock(m_mutex);
        m_times = {};
    }
    Times Get() {
        std::lock_guard lock(m_mutex);
        return m_times;
    }

private:
    std::mutex m_mutex;
    Times m_times;
};

// Keeps the UI thread's events flowing (video windows paint there) until done() or timeout.
template <typename Done>
bool PumpUntil(Done done, milliseconds timeout) {
    auto until = Clock::now() + timeout;
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (done()) return true;
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(milliseconds(1));
    }
}

// Runs the UI loop without polling, so holding a call costs no benchmark CPU.
void PumpFor(milliseconds time) {
    if (time.count() <= 0) return;
    QEventLoop loop;
    QTimer::singleShot(time, &loop, &QEventLoop::quit);
    loop.exec();
}

struct Selection {
    bool videoStream = false;
    ITTerminal* window = nullptr;  // one reference
};

// The default terminal on each stream, and a shown video window on the video render
// stream, as the dialer's terminal selection does.
Selection SelectTerminals(ITAddress* address, ITBasicCallControl* call) {
    Selection selection;
    selection.videoStream = test_support::SelectDefaultTerminals(address, call, [&] {
        if (selection.window == nullptr) selection.window = test_support::CreateVideoWindow(address, true);
        return selection.window;
    });
    return selection;
}

void SetCallerEnvironment() {
    for (const auto& [key, value] : test_support::LoopbackLineEnv("caller")) setenv(key.c_str(), value.c_str(), 1);
}

// One call to the peer; figures that could not be taken stay empty, and why goes to notes.
bool OneCall(const Options& options, test_support::TapiLine& line, CallerSink& sink, ChildProcess& peer,
             const std::wstring& dest, LONG mediaTypes, RunFigures& run, CallFigures& call) {
    auto note = [&](const std::string& text) {
        run.notes.push_back(text);
        return false;
    };
    BSTR text = SysAllocString(dest.c_str());
    ITBasicCallControl* control = nullptr;
    HRESULT hr = line.Address()->CreateCall(text, LINEADDRESSTYPE_EMAILNAME, mediaTypes, &control);
    SysFreeString(text);
    if (FAILED(hr) || control == nullptr) return note("CreateCall failed: 0x" + std::to_string(hr));
    Selection selection = SelectTerminals(line.Address(), control);
    media::video::VideoWindowTerminal* window =
        selection.window != nullptr ? media::video::AsVideoWindowTerminal(selection.window) : nullptr;
    run.video = run.video || selection.videoStream;
    // Capture to display: the age of each stamped frame when the window paints it (UI
    // thread, as is the observer).
    std::vector<double> ages;
    if (window != nullptr)
        window->SetPaintObserver([&ages](const media::video::VideoFrame& frame, std::int64_t paintedNs) {
            auto stamp = media::video::ReadStamp(frame);
            if (!stamp) return;
            auto paintedMs = static_cast<std::uint32_t>(paintedNs / 1'000'000);
            std::uint32_t age = paintedMs - *stamp;  // modulo 2^32, as the stamp wraps
            if (age < 10'000) ages.push_back(static_cast<double>(age));
        });

    sink.Reset();
    CallUsage usage(0, peer.Pid());
    Clock::time_point dialled = Clock::now();
    bool ok = true;
    if (control->Connect(VARIANT_FALSE) != S_OK) {
        ok = note("Connect failed");
    } else if (!PumpUntil([&] { return sink.Get().connected || sink.Get().disconnected; }, milliseconds(5000)) ||
               !sink.Get().connected) {
        ok = note("call not connected within 5 s");
    }
    if (ok) {
        Clock::time_point connected = *sink.Get().connected;
        call.setupMs = Ms(connected - dialled);
        if (window != nullptr) {
            std::optional<Clock::time_point> painted;
            PumpUntil(
                [&] {
                    if (window->FramesPainted() > 0) painted = Clock::now();
                    return painted.has_value() || sink.Get().disconnected.has_value();
                },
                milliseconds(options.frameTimeoutMs));
            if (painted) call.firstFrameMs = Ms(*painted - connected);
        }
        std::uint64_t paintedAtFirst = window != nullptr ? window->FramesPainted() : 0;
        Clock::time_point firstAt = Clock::now();
        PumpFor(std::chrono::duration_cast<milliseconds>(connected + milliseconds(options.holdMs) - Clock::now()));
        if (call.firstFrameMs) {
            double seconds = std::chrono::duration<double>(Clock::now() - firstAt).count();
            if (seconds >= 0.25)
                call.paintedFps = static_cast<double>(window->FramesPainted() - paintedAtFirst) / seconds;
        }
        if (auto active = sink.Get().videoRenderActive) call.streamActiveMs = Ms(*active - connected);
        control->Disconnect(DC_NORMAL);
    }
    if (!PumpUntil([&] { return sink.Get().disconnected.has_value(); }, milliseconds(5000)))
        ok = note("call not disconnected within 5 s");
    if (!WaitFor(peer, "ENDED", milliseconds(5000))) ok = note("the peer did not report the call's end");
    if (window != nullptr) window->SetPaintObserver(nullptr);
    if (!ages.empty()) {
        std::sort(ages.begin(), ages.end());
        size_t n = ages.size();
        call.captureToDisplayMs = n % 2 == 1 ? ages[n / 2] : (ages[n / 2 - 1] + ages[n / 2]) / 2;
    }
    control->Release();
    if (selection.window != nullptr) selection.window->Release();
    PumpFor(milliseconds(50));  // the window's widget goes on the UI thread
    usage.Record(call);
    return ok;
}

}  // namespace

RunFigures RunKorvane(const Options& options) {
    RunFigures run;
    run.name = "Korvane";
    Env peerEnv = test_support::LoopbackLineEnv("callee");
    peerEnv.emplace_back("QT_QPA_PLATFORM", "offscreen");
    ChildProcess peer(PeerOptions({options.peer}, peerEnv));
    auto lineText = WaitFor(peer, "LINE sip:", milliseconds(15000));
    if (!peer.Started() || !lineText || !WaitFor(peer, "READY", milliseconds(5000))) {
        run.notes.push_back("the Korvane peer (" + options.peer + ") did not come up:\n" + Tail(peer));
        peer.Stop();
        return run;
    }
    std::string uri = lineText->text.substr(lineText->text.find("sip:") + 4);
    std::wstring dest(uri.begin(), uri.end());

    SetCallerEnvironment();
    telephony::RegisterTapiClass();
    CoInitialize(nullptr);
    CallerSink sink;
    test_support::TapiLine line(sink, TE_CALLNOTIFICATION | TE_CALLSTATE | TE_CALLMEDIA);
    if (!line.Error().empty()) {
        run.notes.push_back(line.Error());
    } else {
        bool video = options.korvaneVideo && line.OffersVideo();
        LONG mediaTypes = TAPIMEDIATYPE_AUDIO | (video ? TAPIMEDIATYPE_VIDEO : 0);
        if (!options.korvaneVideo) run.notes.push_back("audio only, as asked (--korvane-video off)");
        else if (!video) run.notes.push_back("the address does not offer video (QueryMediaType(video) is false)");
        PumpFor(milliseconds(300));
        TakeIdleFigures(run, 0, peer.Pid());
        RunCalls(
            options, run,
            [&](CallFigures& call) { return OneCall(options, line, sink, peer, dest, mediaTypes, run, call); },
            [&] { return Tail(peer); });
        run.media = run.video ? "Opus + VP8 (test sources)" : "Opus only (no video streams)";
    }
    telephony::ShutdownService();
    line.Close();
    CoUninitialize();
    PumpFor(milliseconds(50));
    peer.Stop();
    return run;
}

}  // namespace korvane::bench
