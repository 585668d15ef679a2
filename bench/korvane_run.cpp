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

#include "child_process.h"
#include "port/media/video/frame_stamp.h"
#include "port/media/video/video_window_terminal.h"
#include "port/telephony/service.h"
#include "proc_stats.h"
#include "tapi.h"
#include "video_window.h"

namespace korvane::bench {

namespace {

using std::chrono::milliseconds;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Stamps the events of the one call under way when they reach the sink, on the
// service's thread, so the figures do not wait for the benchmark's loop.
class CallerSink final : public ITTAPIEventNotification {
public:
    struct Times {
        std::optional<Clock::time_point> connected, disconnected, videoRenderActive;
    };

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_ITTAPIEventNotification) {
            *ppv = static_cast<ITTAPIEventNotification*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 2; }  // lives as long as the run
    ULONG Release() override { return 1; }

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

template <typename T>
T* Query(IUnknown* from, REFIID iid) {
    void* p = nullptr;
    return SUCCEEDED(from->QueryInterface(iid, &p)) ? static_cast<T*>(p) : nullptr;
}

bool SupportsVideo(ITAddress* address) {
    ITMediaSupport* support = Query<ITMediaSupport>(address, IID_ITMediaSupport);
    if (support == nullptr) return false;
    VARIANT_BOOL video = VARIANT_FALSE;
    support->QueryMediaType(TAPIMEDIATYPE_VIDEO, &video);
    support->Release();
    return video == VARIANT_TRUE;
}

// A video window for the remote picture, shown (top-level, off screen) so it paints.
ITTerminal* CreateShownWindow(ITAddress* address) {
    LPOLESTR text = nullptr;
    if (FAILED(StringFromIID(CLSID_VideoWindowTerm, &text))) return nullptr;
    BSTR terminalClass = SysAllocString(text);
    CoTaskMemFree(text);
    ITTerminalSupport* support = Query<ITTerminalSupport>(address, IID_ITTerminalSupport);
    ITTerminal* terminal = nullptr;
    if (support != nullptr) {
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

struct Selection {
    bool videoStream = false;
    ITTerminal* window = nullptr;  // one reference
};

// The default terminal on each stream, and a video window on the video render stream,
// as the dialer's terminal selection does.
Selection SelectTerminals(ITAddress* address, ITBasicCallControl* call) {
    Selection selection;
    ITTerminalSupport* support = Query<ITTerminalSupport>(address, IID_ITTerminalSupport);
    ITStreamControl* control = Query<ITStreamControl>(call, IID_ITStreamControl);
    IEnumStream* streams = nullptr;
    if (support == nullptr || control == nullptr || FAILED(control->EnumerateStreams(&streams))) streams = nullptr;
    ITStream* stream = nullptr;
    while (streams != nullptr && streams->Next(1, &stream, nullptr) == S_OK) {
        LONG media = 0;
        TERMINAL_DIRECTION direction = TD_CAPTURE;
        stream->get_MediaType(&media);
        stream->get_Direction(&direction);
        if (media == TAPIMEDIATYPE_VIDEO) selection.videoStream = true;
        if (media == TAPIMEDIATYPE_VIDEO && direction == TD_RENDER) {
            if (selection.window == nullptr) selection.window = CreateShownWindow(address);
            if (selection.window != nullptr) stream->SelectTerminal(selection.window);
        } else {
            ITTerminal* terminal = nullptr;
            if (SUCCEEDED(support->GetDefaultStaticTerminal(media, direction, &terminal))) {
                stream->SelectTerminal(terminal);
                terminal->Release();
            }
        }
        stream->Release();
    }
    if (streams != nullptr) streams->Release();
    if (control != nullptr) control->Release();
    if (support != nullptr) support->Release();
    return selection;
}

void SetCallerEnvironment() {
    setenv("KORVANE_TELEPHONY_CONFIG", "/nonexistent/telephony.conf", 1);
    setenv("KORVANE_TELEPHONY_BIND_ADDRESS", "127.0.0.1", 1);
    setenv("KORVANE_TELEPHONY_SIP_PORT", "0", 1);
    setenv("KORVANE_TELEPHONY_USER", "caller", 1);
    setenv("KORVANE_TELEPHONY_AUDIO", "test", 1);
    setenv("KORVANE_TELEPHONY_VIDEO_SOURCE", "test", 1);
}

struct Line {
    ITTAPI* tapi = nullptr;
    ITAddress* address = nullptr;
    std::string error;
};

Line OpenLine(CallerSink& sink) {
    Line line;
    if (FAILED(CoCreateInstance(CLSID_TAPI, nullptr, CLSCTX_INPROC_SERVER, IID_ITTAPI,
                                reinterpret_cast<void**>(&line.tapi))) ||
        line.tapi == nullptr) {
        line.error = "CoCreateInstance(CLSID_TAPI) failed";
        return line;
    }
    if (line.tapi->Initialize() != S_OK) {
        line.error = "ITTAPI::Initialize failed (the service did not start)";
        return line;
    }
    if (auto* container = Query<IConnectionPointContainer>(line.tapi, IID_IConnectionPointContainer)) {
        IConnectionPoint* point = nullptr;
        if (SUCCEEDED(container->FindConnectionPoint(IID_ITTAPIEventNotification, &point))) {
            DWORD cookie = 0;
            point->Advise(&sink, &cookie);
            point->Release();
        }
        container->Release();
    }
    line.tapi->put_EventFilter(TE_CALLNOTIFICATION | TE_CALLSTATE | TE_CALLMEDIA);
    IEnumAddress* addresses = nullptr;
    if (FAILED(line.tapi->EnumerateAddresses(&addresses)) || addresses->Next(1, &line.address, nullptr) != S_OK)
        line.error = "no address";
    if (addresses != nullptr) addresses->Release();
    return line;
}

// One call to the peer; figures that could not be taken stay empty, and why goes to notes.
bool OneCall(const Options& options, Line& line, CallerSink& sink, ChildProcess& peer, const std::wstring& dest,
             LONG mediaTypes, RunFigures& run, CallFigures& call) {
    auto note = [&](const std::string& text) {
        run.notes.push_back(text);
        return false;
    };
    BSTR text = SysAllocString(dest.c_str());
    ITBasicCallControl* control = nullptr;
    HRESULT hr = line.address->CreateCall(text, LINEADDRESSTYPE_EMAILNAME, mediaTypes, &control);
    SysFreeString(text);
    if (FAILED(hr) || control == nullptr) return note("CreateCall failed: 0x" + std::to_string(hr));
    Selection selection = SelectTerminals(line.address, control);
    media::video::VideoWindowTerminal* window =
        selection.window != nullptr ? media::video::AsVideoWindowTerminal(selection.window) : nullptr;
    run.video = run.video || selection.videoStream;
    // Capture to display: the age of each stamped frame when the window paints it (UI
    // thread, as is the observer).
    std::vector<double> ages;
    if (window != nullptr)
        window->SetPaintObserver([&ages](const QImage& frame, std::int64_t paintedNs) {
            if (frame.depth() != 32) return;
            auto stamp = media::video::ReadStamp(frame.constBits(), frame.width(), frame.height(),
                                                 static_cast<int>(frame.bytesPerLine()));
            if (!stamp) return;
            auto paintedMs = static_cast<std::uint32_t>(paintedNs / 1'000'000);
            std::uint32_t age = paintedMs - *stamp;  // modulo 2^32, as the stamp wraps
            if (age < 10'000) ages.push_back(static_cast<double>(age));
        });

    sink.Reset();
    ResetPeak(0);
    ResetPeak(peer.Pid());
    auto selfBefore = Sample(0), peerBefore = Sample(peer.Pid());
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
    if (!peer.WaitFor("ENDED", milliseconds(5000))) ok = note("the peer did not report the call's end");
    if (window != nullptr) window->SetPaintObserver(nullptr);
    if (!ages.empty()) {
        std::sort(ages.begin(), ages.end());
        size_t n = ages.size();
        call.captureToDisplayMs = n % 2 == 1 ? ages[n / 2] : (ages[n / 2 - 1] + ages[n / 2]) / 2;
    }
    control->Release();
    if (selection.window != nullptr) selection.window->Release();
    PumpFor(milliseconds(50));  // the window's widget goes on the UI thread
    auto selfAfter = Sample(0), peerAfter = Sample(peer.Pid());
    if (selfBefore && selfAfter) {
        call.cpuCaller = selfAfter->cpuSeconds - selfBefore->cpuSeconds;
        call.peakCaller = selfAfter->peakRssMb;
        call.rssCaller = selfAfter->rssMb;
    }
    if (peerBefore && peerAfter) {
        call.cpuCallee = peerAfter->cpuSeconds - peerBefore->cpuSeconds;
        call.peakCallee = peerAfter->peakRssMb;
        call.rssCallee = peerAfter->rssMb;
    }
    return ok;
}

}  // namespace

RunFigures RunKorvane(const Options& options) {
    RunFigures run;
    run.name = "Korvane";
    ChildProcess peer({options.peer}, {{"QT_QPA_PLATFORM", "offscreen"},
                                       {"KORVANE_TELEPHONY_CONFIG", "/nonexistent/telephony.conf"},
                                       {"KORVANE_TELEPHONY_BIND_ADDRESS", "127.0.0.1"},
                                       {"KORVANE_TELEPHONY_SIP_PORT", "0"},
                                       {"KORVANE_TELEPHONY_USER", "callee"},
                                       {"KORVANE_TELEPHONY_AUDIO", "test"},
                                       {"KORVANE_TELEPHONY_VIDEO_SOURCE", "test"}});
    auto lineText = peer.WaitFor("LINE sip:", milliseconds(15000));
    if (!peer.Started() || !lineText || !peer.WaitFor("READY", milliseconds(5000))) {
        run.notes.push_back("the Korvane peer (" + options.peer + ") did not come up:\n" + peer.Tail());
        return run;
    }
    std::string uri = lineText->text.substr(lineText->text.find("sip:") + 4);
    std::wstring dest(uri.begin(), uri.end());

    SetCallerEnvironment();
    telephony::RegisterTapiClass();
    CoInitialize(nullptr);
    CallerSink sink;
    Line line = OpenLine(sink);
    if (!line.error.empty()) {
        run.notes.push_back(line.error);
    } else {
        bool video = options.korvaneVideo && SupportsVideo(line.address);
        LONG mediaTypes = TAPIMEDIATYPE_AUDIO | (video ? TAPIMEDIATYPE_VIDEO : 0);
        if (!options.korvaneVideo) run.notes.push_back("audio only, as asked (--korvane-video off)");
        else if (!video) run.notes.push_back("the address does not offer video (QueryMediaType(video) is false)");
        PumpFor(milliseconds(300));
        auto idleSelf = Sample(0), idlePeer = Sample(peer.Pid());
        if (idleSelf) run.idleCaller = idleSelf->rssMb;
        if (idlePeer) run.idleCallee = idlePeer->rssMb;
        run.peakPerCall = ResetPeak(0) && ResetPeak(peer.Pid());
        run.ran = true;
        for (int i = 0; i < options.calls; ++i) {
            CallFigures call;
            if (OneCall(options, line, sink, peer, dest, mediaTypes, run, call)) run.calls.push_back(call);
            else ++run.failedCalls;
            if (run.failedCalls >= 3 && run.calls.empty()) {
                run.notes.push_back("giving up after 3 failed calls:\n" + peer.Tail());
                break;
            }
        }
        run.media = run.video ? "Opus + VP8 (test sources)" : "Opus only (no video streams)";
    }
    telephony::ShutdownService();
    if (line.address != nullptr) line.address->Release();
    if (line.tapi != nullptr) {
        line.tapi->Shutdown();
        line.tapi->Release();
    }
    CoUninitialize();
    PumpFor(milliseconds(50));
    peer.Stop();
    return run;
}

}  // namespace korvane::bench
