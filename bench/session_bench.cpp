// The fixed cost of a call's media, without SIP or windows: two ends in this process
// start their audio and video sessions towards each other on loopback, run until each
// has decoded a picture, run steadily for a while, and stop. It prints the process CPU
// (all threads) that the starts, the run to the first pictures (and what of it is more
// than steady running costs) and the stops took, medians over the rounds. With --bare on
// the ends are the RTP floor's bare GStreamer pipelines instead: the same codec work through
// rtpbin, with nothing of Korvane's, for what GStreamer itself takes to build and tear down.
//
//   session_bench [--rounds N] [--steady MS] [--still on|off] [--label TEXT] [--bare on|off]
#include <arpa/inet.h>
#include <sys/socket.h>
#include <gst/gst.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "floor_pipelines.h"
#include "options.h"
#include "port/media/audio_session.h"
#include "port/media/media_worker.h"
#include "port/media/codecs.h"
#include "port/media/rtp_ports.h"
#include "port/media/video/video_session.h"

namespace {

using korvane::media::AudioSession;
using korvane::media::AudioSessionConfig;
using korvane::media::RtpPorts;
using korvane::media::video::VideoSession;
using korvane::media::video::VideoSessionConfig;

double CpuMs() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

sockaddr_storage BoundAddress(int fd) {
    sockaddr_storage ss{};
    socklen_t length = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &length);
    return ss;
}

// A session's side: its own sockets, aimed at where the other side's are bound.
template <class Config>
void Aim(Config& c, const RtpPorts& local, const RtpPorts& remote) {
    c.rtpFd = local.RtpFd();
    c.rtcpFd = local.RtcpFd();
    c.line.rtp = BoundAddress(remote.RtpFd());
    c.line.rtcp = BoundAddress(remote.RtcpFd());
}

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct End {
    std::unique_ptr<AudioSession> audio;
    std::unique_ptr<VideoSession> video;
};

// One end as the RTP floor's bare pipeline, counting the pictures it decodes.
class BareEnd {
public:
    BareEnd() = default;
    BareEnd(const BareEnd&) = delete;
    BareEnd& operator=(const BareEnd&) = delete;
    ~BareEnd() { Stop(); }

    std::string Start(bool still, const korvane::bench::FloorPorts& ports) {
        std::string why;
        m_pipeline = korvane::bench::PlayFloorEnd(korvane::bench::RtpFloorEnd(still, ports), &m_pictures, &why);
        return why;
    }
    std::uint64_t Pictures() const { return m_pictures.load(); }
    void Stop() {
        if (m_pipeline == nullptr) return;
        gst_element_set_state(m_pipeline, GST_STATE_NULL);
        gst_object_unref(m_pipeline);
        m_pipeline = nullptr;
    }

private:
    GstElement* m_pipeline = nullptr;
    std::atomic<std::uint64_t> m_pictures{0};
};

}  // namespace

static int Measure(int argc, char** argv) {
    int rounds = 30;
    int steadyMs = 500;
    bool still = false;
    bool bare = false;
    std::string label = "sip:bench@127.0.0.1:5060";  // as a line's test pattern carries its URI
    for (int i = 1; i < argc; i += 2) {
        std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        bool ok = value != nullptr;
        if (arg == "--rounds" && ok) ok = korvane::bench::ParseInt(value, 1, 10000, rounds);
        else if (arg == "--steady" && ok) ok = korvane::bench::ParseInt(value, 0, 60000, steadyMs);
        else if (arg == "--label" && ok) label = value;
        else if (arg == "--still" && ok) still = std::string(value) == "on";
        else if (arg == "--bare" && ok) bare = std::string(value) == "on";
        else ok = false;
        if (!ok) {
            std::fprintf(stderr,
                         "usage: session_bench [--rounds N] [--steady MS] [--still on|off] [--label TEXT] [--bare on|off]\n");
            return 2;
        }
    }
    // As the service does, before any streaming thread exists.
    korvane::media::ShareOneMallocArena();
    gst_init(nullptr, nullptr);
    std::optional<RtpPorts> ports[2][2];  // [end][audio, video]; the bare ends bind their own
    for (int e = 0; !bare && e < 2; ++e)
        for (auto& p : ports[e]) {
            sockaddr_storage loopback{};
            auto* sin = reinterpret_cast<sockaddr_in*>(&loopback);
            sin->sin_family = AF_INET;
            sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            korvane::base::Result<RtpPorts> bound = RtpPorts::Bind(loopback);
            if (!bound) {
                std::fprintf(stderr, "session_bench: %s\n", bound.error().c_str());
                return 1;
            }
            p = std::move(*bound);
        }
    korvane::media::RegisterCodecElements();
    std::optional<std::array<korvane::bench::FloorPorts, 2>> barePorts;
    if (bare && !(barePorts = korvane::bench::PortsForTwoEnds())) {
        std::fprintf(stderr, "session_bench: no free UDP ports on loopback\n");
        return 1;
    }
    std::vector<double> starts, runs, stops, walls, rates;
    int failed = 0;
    for (int round = 0; round <= rounds; ++round) {  // round 0 warms the plugins up
        End ends[2];
        BareEnd bareEnds[2];
        std::string error;
        double t0 = CpuMs();
        for (int i = 0; bare && i < 2 && error.empty(); ++i) error = bareEnds[i].Start(still, (*barePorts)[i]);
        for (int i = 0; !bare && i < 2 && error.empty(); ++i) {
            AudioSessionConfig a;
            // What two Korvanes agree on (the default line), both decoding in-band FEC.
            a.line.codec.parameters.inbandFec = true;
            Aim(a, *ports[i][0], *ports[1 - i][0]);
            auto audio = AudioSession::Start(a, {});
            if (!audio) error = audio.error();
            else ends[i].audio = std::move(*audio);
            VideoSessionConfig v;
            v.sending = true;
            v.label = label;
            v.pattern = still ? korvane::media::video::TestPattern::Still : korvane::media::video::TestPattern::Moving;
            // Retransmission both ways, numbered as two Korvanes number it: after the codec.
            v.line.codec.sendRtxPayloadType = v.line.codec.receiveRtxPayloadType = v.line.codec.sendPayloadType + 1;
            v.line.feedback.nack = true;
            Aim(v, *ports[i][1], *ports[1 - i][1]);
            if (!ends[i].audio) continue;
            auto video = VideoSession::Start(v, {});
            if (!video) error = video.error();
            else ends[i].video = std::move(*video);
        }
        double t1 = CpuMs();
        auto w1 = std::chrono::steady_clock::now();
        bool pictures = false;
        if (error.empty()) {
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            auto decoded = [&](int i) { return bare ? bareEnds[i].Pictures() : ends[i].video->FramesDecoded(); };
            while (!(pictures = decoded(0) > 0 && decoded(1) > 0) && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        double t2 = CpuMs();
        double run = t2 - t1;
        double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - w1).count();
        // A stretch of steady running, for what the run to the first pictures cost beyond it.
        double steady = 0;
        if (pictures && steadyMs > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(steadyMs));
            steady = (CpuMs() - t2) / steadyMs;
        }
        t2 = CpuMs();
        for (End& end : ends) {
            if (end.video) end.video->Stop();
            if (end.audio) end.audio->Stop();
        }
        for (BareEnd& end : bareEnds) end.Stop();
        double t3 = CpuMs();
        for (auto& end : ports)
            for (auto& p : end)
                if (p) p->Drain();
        if (!pictures) {
            ++failed;
            std::fprintf(stderr, "session_bench: round %d: %s\n", round, error.empty() ? "no pictures" : error.c_str());
            continue;
        }
        if (round == 0) continue;
        starts.push_back(t1 - t0);
        runs.push_back(run);
        walls.push_back(wall);
        rates.push_back(steady);
        stops.push_back(t3 - t2);
    }
    std::printf("media of one call, both ends in one process (%s pattern%s), %zu rounds, medians of CPU ms:\n",
                still ? "still" : "moving", bare ? ", bare GStreamer through rtpbin" : "", starts.size());
    const double rate = Median(rates), wall = Median(walls), run = Median(runs);
    std::printf("  start (build and set playing)   %7.2f\n", Median(starts));
    std::printf("  run to both first pictures      %7.2f in %.0f ms, of which beyond steady running %.2f\n", run, wall,
                run - rate * wall);
    std::printf("  stop                            %7.2f\n", Median(stops));
    std::printf("  steady running (CPU ms per ms)  %7.3f\n", rate);
    std::printf("  fixed: start + beyond steady + stop %.2f ms; failed rounds %d\n",
                Median(starts) + run - rate * wall + Median(stops), failed);
    return 0;
}

// The sessions start and stop on a media worker, as a call's do.
int main(int argc, char** argv) {
    korvane::media::MediaWorker worker;
    int status = 1;
    worker.Post([&] { status = Measure(argc, argv); });
    worker.Stop();
    return status;
}
