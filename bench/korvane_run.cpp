/*
 * Places calls from one process to a peer process and takes their figures. RunKorvaneVariant is
 * the outer half: it runs this program again as the caller, under a link limit if the variant has
 * one, and reads the figures back as lines. RunKorvane is the calling half: it starts the peer,
 * opens a line and lets RunCalls repeat OneCall, which dials, holds, hangs up and works out one
 * call's figures. Call events arrive on the service's thread and pass through CallerSink's lock;
 * paints arrive on the UI thread, so waiting here has to run the Qt loop.
 */
#include "korvane_run.h"

#include <QCoreApplication>
#include <QImage>
#include <QEventLoop>
#include <QTimer>

#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "call_series.h"
#include "link_limit.h"
#include "media_sniffer.h"
#include "peer_process.h"
#include "port/media/codecs.h"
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

// Below the kernel's ephemeral ports and the suites' own, so that the loss rule hits
// nothing but the benchmark's media.
constexpr const char* kKorvaneRtpPorts = "10000-10499";

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Stamps the events of the one call under way when they reach the sink, on the
// service's thread, so the figures do not wait for the benchmark's loop.
// It lives as long as the run.
class CallerSink final : public test_support::UncountedSink {
public:
    // Each time is empty until its event comes, then keeps the first one since Reset; later
    // repeats do not move it.
    struct Times {
        std::optional<Clock::time_point> connected, disconnected, videoRenderActive;
    };

    HRESULT Event(TAPI_EVENT type, IDispatch* event) override {
        // Taken before the lock, so that waiting for a reader does not make the event look later
        // than it was.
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
            // An event that brings no stream keeps these values, and so cannot pass the test for a
            // video render stream below.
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
    // Hands out a copy, so the caller can read it after the lock is released while new events come
    // in.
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
    // Events run first, then done() is asked, then the clock, so even a zero timeout gives one
    // pass and one check. The 1 ms sleep bounds how finely a caller can time what it waits for.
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
    // Callers pass what is left until a deadline, which may already be behind them; zero or less
    // returns without running the loop.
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
Selection SelectTerminals(ITAddress* address, ITBasicCallControl* call, bool shown) {
    Selection selection;
    // The window is made the first time a stream asks for one and handed out again after that, so
    // there is one window at most and one reference for OneCall to release.
    selection.videoStream = test_support::SelectDefaultTerminals(address, call, [&] {
        if (selection.window == nullptr) selection.window = test_support::CreateVideoWindow(address, shown);
        return selection.window;
    });
    return selection;
}

// Puts a time point on the scale of the paint times so that the two can be compared. This needs
// Clock to count from the same epoch as the clock that stamps the paints.
std::int64_t Ns(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The limit's counts, sampled through a limited call.
struct LinkSample {
    Clock::time_point at;
    LinkCounts counts;
};

// Holds a limited call until `hangUp`: samples what the limit passed and dropped, and on the
// changing row drops the limit and lifts it again on time.
std::vector<LinkSample> HoldLimited(const Variant& variant, Clock::time_point connected, Clock::time_point hangUp,
                                    RunFigures& run) {
    std::vector<LinkSample> samples;
    bool dropped = false, lifted = false;
    while (Clock::now() < hangUp) {
        const Clock::time_point now = Clock::now();
        if (variant.dropToKbps > 0 && !dropped && now >= connected + milliseconds(kLimitDropAtMs)) {
            // Set before the attempt, so a failed change is noted once and not tried again at
            // every sample.
            dropped = true;
            if (!ChangeLinkLimit(variant.dropToKbps)) run.notes.push_back("tc did not lower the limit");
        }
        if (variant.dropToKbps > 0 && !lifted && now >= connected + milliseconds(kLimitLiftAtMs)) {
            lifted = true;
            if (!ChangeLinkLimit(variant.limitKbps)) run.notes.push_back("tc did not lift the limit");
        }
        if (auto counts = ReadLinkCounts()) samples.push_back({now, *counts});
        // Steps of 500 ms, the last one cut short to end at hangUp. A change of the limit can
        // therefore come up to about half a second after its mark.
        PumpFor(std::min(milliseconds(500), std::chrono::duration_cast<milliseconds>(hangUp - Clock::now())));
    }
    return samples;
}

// From connecting until the limit dropped under 1 % of what it took over 5 s running.
std::optional<double> SettledMs(const std::vector<LinkSample>& samples, Clock::time_point connected) {
    // For each sample i, only the first sample at least 5 s later is judged. With 990 packets sent
    // and 10 dropped between them, 10 <= 0.01 * 1000 holds and i is the answer; with 11 dropped it
    // fails and the next i is tried. A sample taken less than 5 s before the last one has no
    // partner, so loss that stops too late gives no figure.
    for (std::size_t i = 0; i < samples.size(); ++i) {
        for (std::size_t j = i + 1; j < samples.size(); ++j) {
            if (samples[j].at - samples[i].at < milliseconds(5000)) continue;
            const double sent = double(samples[j].counts.sentPackets - samples[i].counts.sentPackets);
            const double lost = double(samples[j].counts.droppedPackets - samples[i].counts.droppedPackets);
            if (lost <= 0.01 * (sent + lost)) return std::max(0.0, Ms(samples[i].at - connected));
            break;
        }
    }
    return std::nullopt;
}

// From the lift until every video stream was back at 85 % of its rate before the drop.
std::optional<double> BackAtRateMs(const std::vector<std::vector<double>>& kbps) {
    // The median of the whole seconds between settling and the drop, so that one odd second does
    // not shift the target; of 400, 500, 600 and 700 it takes 600. Each series must reach at least
    // to the second of the drop.
    const auto before = [](const std::vector<double>& s) {
        std::vector<double> v(s.begin() + kLimitSettleMs / 1000, s.begin() + kLimitDropAtMs / 1000);
        std::sort(v.begin(), v.end());
        return v.empty() ? 0 : v[v.size() / 2];
    };
    const auto from = static_cast<std::size_t>(kLimitLiftAtMs / 1000);
    if (kbps.empty()) return std::nullopt;
    // One second in which all streams reach the target is enough, and the time runs to that
    // second's end. With the lift at second 40 and the rate back in second 43, the result is (43 +
    // 1 - 40) * 1000 = 4000 ms.
    for (std::size_t second = from; second < kbps.front().size(); ++second) {
        const bool back = std::all_of(kbps.begin(), kbps.end(), [&](const std::vector<double>& s) {
            return s.size() > second && s[second] >= 0.85 * before(s);
        });
        if (back) return double(second + 1 - from) * 1000;
    }
    return std::nullopt;
}

// One call to the peer; figures that could not be taken stay empty, and why goes to notes.
bool OneCall(const Options& options, const Variant& variant, int holdMs, test_support::TapiLine& line,
             CallerSink& sink, ChildProcess& peer, const std::wstring& dest, LONG mediaTypes, RunFigures& run,
             CallFigures& call, MediaSniffer* sniffer) {
    call.holdMs = holdMs;
    // Returns false so that a failure can be noted and passed on in one expression, either
    // returned or put into ok.
    auto note = [&](const std::string& text) {
        run.notes.push_back(text);
        return false;
    };
    BSTR text = SysAllocString(dest.c_str());
    ITBasicCallControl* control = nullptr;
    HRESULT hr = line.Address()->CreateCall(text, LINEADDRESSTYPE_EMAILNAME, mediaTypes, &control);
    SysFreeString(text);
    if (FAILED(hr) || control == nullptr) return note("CreateCall failed: 0x" + std::to_string(hr));
    Selection selection = SelectTerminals(line.Address(), control, variant.windowsShown);
    media::video::VideoWindowTerminal* window =
        selection.window != nullptr ? media::video::AsVideoWindowTerminal(selection.window) : nullptr;
    // Stays true once any call of the run had a video stream; RunKorvane words the run's media by
    // it.
    run.video = run.video || selection.videoStream;
    // Capture to display: the age of each stamped frame when the window paints it (UI
    // thread, as is the observer).
    std::vector<double> ages;
    std::vector<std::int64_t> paintTimes;  // of every new frame painted, for the freezes
    // Room for a paint every 20 ms and some spare: a 10 s hold reserves 564 entries, more than the
    // 300 that 30 frames a second need, so the observer seldom has to reallocate.
    paintTimes.reserve(static_cast<size_t>(holdMs) / 20 + 64);
    if (window != nullptr)
        window->SetPaintObserver([&ages, &paintTimes](const media::video::VideoFrame& frame, std::int64_t paintedNs) {
            // Stored before the stamp is looked at, so that frames without a readable stamp still
            // count against freezes.
            paintTimes.push_back(paintedNs);
            auto stamp = media::video::ReadStamp(frame);
            if (!stamp) return;
            auto paintedMs = static_cast<std::uint32_t>(paintedNs / 1'000'000);
            // For example, a stamp of 4294967290 painted at 4 gives an age of 10 ms.
            std::uint32_t age = paintedMs - *stamp;  // modulo 2^32, as the stamp wraps
            // A stamp even 1 ms ahead of the paint wraps to 4294967295, so this bound drops it
            // along with ages of 10 s and more.
            if (age < 10'000) ages.push_back(static_cast<double>(age));
        });

    // Must come before Connect: a disconnect left over from the last call would end this call's
    // waits at once.
    sink.Reset();
    if (sniffer != nullptr) sniffer->Clear();
    double profileCpu = 0;  // what sampling the threads cost this process
    CallUsage usage(0, peer.Pid());
    Clock::time_point dialled = Clock::now();
    bool ok = true;
    // VARIANT_FALSE asks for an asynchronous connect, so S_OK only says that dialling began.
    // Whether the call was answered is learnt from the sink.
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
            // A hidden window paints nothing: its first frame is the first one handed to it.
            PumpUntil(
                [&] {
                    if ((variant.windowsShown ? window->FramesPainted() : window->FramesPushed()) > 0)
                        painted = Clock::now();
                    return painted.has_value() || sink.Get().disconnected.has_value();
                },
                milliseconds(options.frameTimeoutMs));
            if (painted) call.firstFrameMs = Ms(*painted - connected);
        }
        std::uint64_t paintedAtFirst = window != nullptr ? window->FramesPainted() : 0;
        Clock::time_point firstAt = Clock::now();
        size_t paintsAtFirst = paintTimes.size();
        // Counted from connecting, not from the first frame, so the time spent waiting for a
        // picture is part of the hold.
        const Clock::time_point hangUp = connected + milliseconds(holdMs);
        // The long holds show where steady running's CPU goes, past the start's transients.
        std::optional<ThreadProfile> threads;
        // The profile leaves out the first second and the last 20 ms, so a 2000 ms hold still
        // gives 980 ms to measure. Calls with loss or a limit are left out.
        if (holdMs == options.longHoldMs && holdMs >= 2000 && variant.lossPercent == 0 && variant.limitKbps == 0)
            threads.emplace(std::vector<pid_t>{0, peer.Pid()}, connected + milliseconds(1000),
                            hangUp - milliseconds(20));
        std::vector<LinkSample> link;
        if (variant.limitKbps > 0) link = HoldLimited(variant, connected, hangUp, run);
        else PumpFor(std::chrono::duration_cast<milliseconds>(hangUp - Clock::now()));
        if (variant.limitKbps > 0) {
            call.settleMs = SettledMs(link, connected);
            if (sniffer != nullptr) {
                call.audioGapMs = sniffer->LongestAudioGapMs(connected + milliseconds(kLimitSettleMs), Clock::now());
                if (variant.dropToKbps > 0) call.backAtCeilingMs = BackAtRateMs(sniffer->VideoKbpsPerSecond(connected, Clock::now()));
            }
            // The figures of the picture count once the rate has had time to find the link.
            const std::int64_t settled = Ns(connected + milliseconds(kLimitSettleMs));
            // Moves the start of the picture figures to the first paint after settling. The paint
            // times are in order, as lower_bound needs. With 900 frames painted and 750 times
            // stored, 150 of them before settling, the base becomes 900 - 600 = 300, so the rate
            // counts the 600 later ones. If nothing was painted after settling, the base stays at
            // the first frame.
            const size_t at = static_cast<size_t>(
                std::lower_bound(paintTimes.begin(), paintTimes.end(), settled) - paintTimes.begin());
            if (at < paintTimes.size() && window != nullptr) {
                firstAt = connected + milliseconds(kLimitSettleMs);
                paintedAtFirst = window->FramesPainted() - (paintTimes.size() - at);
                paintsAtFirst = at;
            }
            if (variant.dropToKbps > 0) {
                const std::int64_t drop = Ns(connected + milliseconds(kLimitDropAtMs));
                const std::int64_t lift = Ns(connected + milliseconds(kLimitLiftAtMs));
                // The end of the last gap of over 1 s that began between the drop and the lift,
                // measured from the drop. Paints 1 s and 3.5 s after the drop with none between
                // give 3500 ms; with no such gap the figure is 0.
                double moving = 0;
                for (size_t i = 1; i < paintTimes.size(); ++i)
                    if (paintTimes[i - 1] >= drop && paintTimes[i - 1] < lift && paintTimes[i] - paintTimes[i - 1] > 1'000'000'000)
                        moving = double(paintTimes[i] - drop) / 1e6;
                call.movingAgainMs = moving;
            }
        }
        // Taken while the call is still up. The sampling's own CPU is kept, to be subtracted from
        // the caller's figure at the end.
        if (threads) {
            call.threads = threads->Take();
            profileCpu = threads->OwnCpuSeconds();
        }
        if (call.firstFrameMs && variant.windowsShown) {
            double seconds = std::chrono::duration<double>(Clock::now() - firstAt).count();
            // Over a shorter span a frame more or less would swing the rate too far, so the figure
            // is left empty.
            if (seconds >= 0.25)
                call.paintedFps = static_cast<double>(window->FramesPainted() - paintedAtFirst) / seconds;
        }
        if (auto active = sink.Get().videoRenderActive) call.streamActiveMs = Ms(*active - connected);
        // The list starts one paint before the base index when there is one, so the gap that leads
        // into the measured span is counted too.
        if (call.firstFrameMs && variant.windowsShown) {
            // From the first frame painted to the end of the hold, which counts as a paint,
            // so that a picture frozen at the end is counted too.
            std::vector<std::int64_t> times(paintTimes.begin() + static_cast<std::ptrdiff_t>(
                                                                     paintsAtFirst > 0 ? paintsAtFirst - 1 : 0),
                                            paintTimes.end());
            timespec now{};
            // The paint times are subtracted from this, so it has to be read from the clock they
            // use.
            clock_gettime(CLOCK_MONOTONIC, &now);
            times.push_back(std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec);
            double longest = 0, frozen = 0;
            const double frameMs = 1000.0 / 30;
            for (size_t i = 1; i < times.size(); ++i) {
                double gap = static_cast<double>(times[i] - times[i - 1]) / 1e6;
                longest = std::max(longest, gap);
                // At 30 frames a second a frame lasts 33.3 ms, so a gap counts as frozen from just
                // over 100 ms, less the one frame that was due anyway. A gap of 200 ms adds 166.7
                // ms; alone in a span of 10 s that makes 1000 ms per minute.
                if (gap > 3 * frameMs) frozen += gap - frameMs;
            }
            double spanMs = times.size() > 1 ? static_cast<double>(times.back() - times.front()) / 1e6 : 0;
            if (spanMs >= 250) {
                call.longestFreezeMs = longest;
                call.frozenMsPerMinute = frozen / spanMs * 60'000;
            }
        }
        control->Disconnect(DC_NORMAL);
    }
    if (!PumpUntil([&] { return sink.Get().disconnected.has_value(); }, milliseconds(5000)))
        ok = note("call not disconnected within 5 s");
    // Waits for the peer's own word, so that the next call does not start while the peer is still
    // busy with this one.
    if (!WaitFor(peer, "ENDED", milliseconds(5000))) ok = note("the peer did not report the call's end");
    // The observer holds references to ages and paintTimes, so it must be gone before they are
    // sorted or destroyed.
    if (window != nullptr) window->SetPaintObserver(nullptr);
    call.stamped = !ages.empty();
    if (!ages.empty()) {
        std::sort(ages.begin(), ages.end());
        size_t n = ages.size();
        // The median: the middle age, or for an even count the mean of the middle two, so 40, 50,
        // 60 and 90 give 55.
        call.captureToDisplayMs = n % 2 == 1 ? ages[n / 2] : (ages[n / 2 - 1] + ages[n / 2]) / 2;
    }
    control->Release();
    if (selection.window != nullptr) selection.window->Release();
    PumpFor(milliseconds(50));  // the window's widget goes on the UI thread
    // Read after the release and the last pump, so the usage covers the call from before dialling
    // through its teardown.
    usage.Record(call);
    if (call.cpuCaller) *call.cpuCaller -= profileCpu;
    return ok;
}

}  // namespace

namespace {

// Both ends' settings for a variant: the pattern, and the media ports the loss rule covers.
void AddVariantEnv(Env& env, const Variant& variant) {
    env.emplace_back("KORVANE_TELEPHONY_TEST_PATTERN", variant.still ? "still" : "moving");
    env.emplace_back("KORVANE_TELEPHONY_VIDEO_ENCODING", variant.fastEncoding ? "fast" : "quality");
    env.emplace_back("KORVANE_TELEPHONY_RTP_PORTS", kKorvaneRtpPorts);
    // Left unset otherwise, so that the usual order of codecs decides; RunKorvane names the
    // picture codec by the same flag.
    if (variant.h264) env.emplace_back("KORVANE_TELEPHONY_VIDEO_CODECS", "h264");
}

}  // namespace

RunFigures RunKorvane(const Options& options, const Variant& variant) {
    RunFigures run;
    run.name = "Korvane";
    Env peerEnv = test_support::LoopbackLineEnv("callee");
    peerEnv.emplace_back("QT_QPA_PLATFORM", "offscreen");
    AddVariantEnv(peerEnv, variant);
    std::vector<std::string> peerArgs{options.peer};
    if (!variant.windowsShown) peerArgs.emplace_back("--hidden-window");
    ChildProcess peer(PeerOptions(peerArgs, peerEnv));
    auto lineText = WaitFor(peer, "LINE sip:", milliseconds(15000));
    if (!peer.Started() || !lineText || !WaitFor(peer, "READY", milliseconds(5000))) {
        run.notes.push_back("the Korvane peer (" + options.peer + ") did not come up:\n" + Tail(peer));
        peer.Stop();
        return run;
    }
    // WaitFor matched on "LINE sip:", so the scheme is there to be found, and + 4 steps over it.
    // Widening char by char suits plain ASCII text only.
    std::string uri = lineText->text.substr(lineText->text.find("sip:") + 4);
    std::wstring dest(uri.begin(), uri.end());

    Env callerEnv = test_support::LoopbackLineEnv("caller");
    AddVariantEnv(callerEnv, variant);
    // The caller's line lives in this process, so its settings go into our own environment, before
    // the class is registered and the line opened.
    for (const auto& [key, value] : callerEnv) setenv(key.c_str(), value.c_str(), 1);
    telephony::RegisterTapiClass();
    CoInitialize(nullptr);
    // Declared before line, and so destroyed after it, because line is built on a reference to it.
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
        // Taken with the line open but no call placed, after 300 ms for start-up work to die down.
        TakeIdleFigures(run, 0, peer.Pid());
        std::unique_ptr<MediaSniffer> sniffer;
        if (variant.limitKbps > 0) {
            std::string why;
            sniffer = MediaSniffer::Start(&why);
            if (!sniffer) run.notes.push_back("no audio gaps or video rates: " + why);
        }
        // Short and long holds alternate, so that drift in the machine's load falls on both.
        Options series = options;
        // Twice the calls for the plain row because two lengths of hold share it: with calls at 3,
        // six are made, three short and three long.
        series.calls = variant.limitKbps > 0    ? options.limitCalls
                       : variant.lossPercent > 0 ? options.lossCalls
                                                 : 2 * options.calls;
        int index = 0;
        RunCalls(
            series, run,
            [&](CallFigures& call) {
                // The order matters: a row whose limit changes also has a limit, so it must be
                // tested first. The index moves on only in the plain row, where even calls are
                // short and odd ones long.
                int hold = variant.dropToKbps > 0    ? kLimitChangingHoldMs
                           : variant.limitKbps > 0   ? options.limitHoldMs
                           : variant.lossPercent > 0 ? options.lossHoldMs
                           : index++ % 2 == 0        ? options.holdMs
                                                     : options.longHoldMs;
                return OneCall(options, variant, hold, line, sink, peer, dest, mediaTypes, run, call, sniffer.get());
            },
            [&] { return Tail(peer); });
        // What two Korvanes agree on: the first codec of each kind the settings leave.
        const std::string audio(media::PreferredCodec(media::MediaKind::Audio).name);
        const std::string picture = variant.h264 ? "H264" : std::string(media::PreferredCodec(media::MediaKind::Video).name);
        run.media = run.video ? audio + " + " + picture + " (test sources)" : audio + " only (no video streams)";
    }
    // The service goes down before the line closes and COM is left, then a last pump lets the UI
    // thread finish its work. The peer is stopped last, so it is there throughout.
    telephony::ShutdownService();
    line.Close();
    CoUninitialize();
    PumpFor(milliseconds(50));
    peer.Stop();
    return run;
}

RunFigures RunKorvaneVariant(const Options& options, const Variant& variant) {
    RunFigures run;
    run.name = "Korvane";
    // The child parses these afresh, so an option the calls depend on has to be passed on here or
    // the child will use its default.
    std::vector<std::string> argv{options.self,    "--as-caller",  variant.Args(),
                                  "--calls",       std::to_string(options.calls),
                                  "--hold",        std::to_string(options.holdMs),
                                  "--long-hold",   std::to_string(options.longHoldMs),
                                  "--loss-calls",  std::to_string(options.lossCalls),
                                  "--loss-hold",   std::to_string(options.lossHoldMs),
                                  "--limit-calls", std::to_string(options.limitCalls),
                                  "--limit-hold",  std::to_string(options.limitHoldMs),
                                  "--frame-timeout", std::to_string(options.frameTimeoutMs),
                                  "--korvane-video", options.korvaneVideo ? "on" : "off",
                                  "--peer",        options.peer};
    if (variant.limitKbps > 0) {
        std::string why;
        // Gives back the command wrapped to run under the limit. The peer is a child of that
        // caller and inherits its namespace, so both ends share the limited link.
        auto limited = InLimitedNamespace(variant.limitKbps, argv, &why);
        if (!limited) {
            run.notes.push_back(why);
            return run;
        }
        argv = std::move(*limited);
    }
    ChildProcess caller({.argv = argv, .env = {}, .out = test_support::Route::Read,
                         .err = test_support::Route::Inherit, .keepRead = 16});
    if (!caller.Started()) {
        run.notes.push_back("could not run " + options.self);
        return run;
    }
    // Its figures come as lines once its calls are done; nothing more after END.
    const auto until = Clock::now() + milliseconds(1'800'000);
    bool ended = false;
    while (!ended) {
        auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
        auto line = left.count() > 0 ? caller.ReadLine(test_support::Stream::Out, left) : std::nullopt;
        if (!line) break;
        ended = line->text == "END";
        // Lines are merged into run as they come, so if the caller falls silent before END, the
        // figures already read are kept beside the note.
        if (!ended) Deserialize(line->text, run);
    }
    if (!ended) run.notes.push_back("the dialling Korvane (" + options.self + " --as-caller) gave no figures");
    caller.Stop();
    return run;
}

}  // namespace korvane::bench
