#include "floor_run.h"

#include <gst/gst.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <memory>
#include <sstream>
#include <thread>

#include "call_series.h"
#include "options.h"
#include "peer_process.h"
#include "port/media/audio_session.h"
#include "port/media/opus_elements.h"
#include "port/media/video/video_session.h"
#include "proc_stats.h"

namespace korvane::bench {

namespace {

using std::chrono::milliseconds;

// One end: encodes its picture and sound and decodes the far end's (here its own), with
// the settings of a call between two Korvanes (which both decode Opus's in-band FEC).
std::string OneEnd(bool still) {
    media::video::VideoSessionConfig video;
    video.pattern = still ? media::video::TestPattern::Still : media::video::TestPattern::Moving;
    return media::video::TestSourceDescription(video) + " ! " + media::video::EncoderDescription(video) +
           " ! vp8dec ! fakesink sync=false " + media::TestToneDescription() +
           " ! audioconvert ! audioresample ! audio/x-raw,rate=48000,channels=1 ! " +
           media::OpusEncoderDescription(true) + " ! " + media::OpusDecoderDescription() + " ! fakesink sync=false";
}

std::string Num(int n) { return std::to_string(n); }

// One medium both ways through rtpbin, in a bin of its own so that its elements (and so its
// threads) carry the names a call's pipeline gives them. Nothing of Korvane's is on the
// way: no probes, filter, gate, preview or window; no retransmission.
// (Names are looked up across bins, so each rtpbin has its own.)
std::string RtpLeg(const std::string& rtpbin, const std::string& properties, const std::string& send,
                   const std::string& receiveCaps, const std::string& receive, const int* ports) {
    const std::string to = " ! udpsink host=127.0.0.1 sync=false async=false port=";
    const std::string& b = rtpbin;
    return " bin.( rtpbin name=" + b + " " + properties + " " + send + " ! " + b + ".send_rtp_sink_0 " + b +
           ".send_rtp_src_0" + to + Num(ports[2]) + " " + b + ".send_rtcp_src_0" + to + Num(ports[3]) +
           " udpsrc name=rtpsrc address=127.0.0.1 port=" + Num(ports[0]) + " caps=\"" + receiveCaps + "\" ! " + b +
           ".recv_rtp_sink_0 udpsrc name=rtcpsrc address=127.0.0.1 port=" + Num(ports[1]) + " ! " + b +
           ".recv_rtcp_sink_0 " + b + ". ! " + receive + " ! fakesink sync=false async=false )";
}

// The same work as OneEnd, sent to the other end over RTP and received from it, with a
// call's jitter-buffer settings. ports: this end's RTP and RTCP for video and sound, then
// the other end's.
std::string OneRtpEnd(bool still, const std::array<int, 8>& ports) {
    media::video::VideoSessionConfig video;
    video.pattern = still ? media::video::TestPattern::Still : media::video::TestPattern::Moving;
    media::AudioSessionConfig audio;
    const int videoPorts[4] = {ports[0], ports[1], ports[4], ports[5]};
    const int audioPorts[4] = {ports[2], ports[3], ports[6], ports[7]};
    // A call that asks for resends holds video 100 ms at most.
    return RtpLeg("videortp", "rtp-profile=avpf do-lost=true latency=100",
                  media::video::TestSourceDescription(video) + " ! " + media::video::EncoderDescription(video) +
                      " ! rtpvp8pay picture-id-mode=15-bit mtu=1200 pt=96",
                  "application/x-rtp,media=video,clock-rate=90000,encoding-name=VP8,payload=96",
                  "rtpvp8depay ! vp8dec", videoPorts) +
           RtpLeg("soundrtp", "do-lost=true latency=" + Num(audio.latencyMs),
                  media::TestToneDescription() + " ! audioconvert ! audioresample ! audio/x-raw,rate=48000,channels=1 ! " +
                      media::OpusEncoderDescription(true) + " ! rtpopuspay pt=111",
                  "application/x-rtp,media=audio,clock-rate=48000,encoding-name=OPUS,payload=111",
                  "rtpopusdepay ! " + media::OpusDecoderDescription() + " ! audioconvert ! audioresample", audioPorts);
}

// n UDP ports on loopback that were free a moment ago.
std::optional<std::vector<int>> FreePorts(int n) {
    std::vector<int> fds, ports;
    for (int i = 0; i < n; ++i) {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
            if (fd >= 0) close(fd);
            break;
        }
        fds.push_back(fd);
        ports.push_back(ntohs(a.sin_port));
    }
    for (int fd : fds) close(fd);
    if (static_cast<int>(ports.size()) != n) return std::nullopt;
    return ports;
}

std::string Joined(const std::vector<int>& ports) {
    std::string s;
    for (int p : ports) s += (s.empty() ? "" : ",") + Num(p);
    return s;
}

}  // namespace

FloorFigures RunFloor(const Options& options, bool still, FloorKind kind) {
    FloorFigures floor;
    std::vector<int> ports;
    if (kind == FloorKind::Rtp) {
        auto free = FreePorts(8);
        if (!free) {
            floor.note = "no free UDP ports on loopback for the RTP floor";
            return floor;
        }
        ports = *free;
    }
    // One process per end, as a call has.
    std::vector<std::unique_ptr<ChildProcess>> ends;
    for (int i = 0; i < 2; ++i) {
        std::vector<std::string> argv{options.self};
        if (kind == FloorKind::Rtp) {
            // Each end's ports first, then the other's.
            std::vector<int> mine(ports.begin() + 4 * i, ports.begin() + 4 * i + 4);
            mine.insert(mine.end(), ports.begin() + 4 * (1 - i), ports.begin() + 4 * (1 - i) + 4);
            argv.insert(argv.end(), {"--floor-rtp", Joined(mine)});
        }
        argv.insert(argv.end(), {"--floor-end", still ? "still" : "moving"});
        ends.push_back(std::make_unique<ChildProcess>(PeerOptions(argv)));
        if (!ends.back()->Started()) {
            floor.note = "the floor's pipelines did not start";
            return floor;
        }
    }
    // Past start-up (plugins, encoder set-up), then a long hold's worth of steady work.
    std::this_thread::sleep_for(milliseconds(1500));
    auto cpu = [&]() -> std::optional<double> {
        double sum = 0;
        for (const auto& end : ends) {
            auto sample = Sample(end->Pid());
            if (!sample) return std::nullopt;
            sum += sample->cpuSeconds;
        }
        return sum;
    };
    auto before = cpu();
    Clock::time_point start = Clock::now();
    // An end's main thread only waits on its bus: nothing is painted.
    ThreadWindow threads({ends[0]->Pid(), ends[1]->Pid()}, 0, false);
    std::this_thread::sleep_for(milliseconds(options.longHoldMs));
    floor.threads = threads.End();
    auto after = cpu();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (const auto& end : ends) end->Stop(milliseconds(500));
    if (!before || !after) {
        floor.note = "the floor pipelines stopped early:\n" + Tail(*ends.front());
        return floor;
    }
    floor.steady = (*after - *before) / seconds;
    return floor;
}

std::optional<std::array<int, 8>> ParseFloorPorts(const std::string& text) {
    std::array<int, 8> ports{};
    std::istringstream in(text);
    std::string item;
    std::size_t n = 0;
    while (std::getline(in, item, ',')) {
        if (n == ports.size() || !ParseInt(item.c_str(), 1, 65535, ports[n])) return std::nullopt;
        ++n;
    }
    if (n != ports.size()) return std::nullopt;
    return ports;
}

int RunFloorEnd(bool still, const std::optional<std::array<int, 8>>& rtpPorts) {
    gst_init(nullptr, nullptr);
    media::RegisterOpusElements();
    GError* error = nullptr;
    const std::string description = rtpPorts ? OneRtpEnd(still, *rtpPorts) : OneEnd(still);
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (pipeline == nullptr || error != nullptr) {
        std::fprintf(stderr, "floor: %s\n", error != nullptr ? error->message : "no pipeline");
        g_clear_error(&error);
        if (pipeline != nullptr) gst_object_unref(pipeline);
        return 1;
    }
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) return 1;
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* message = gst_bus_timed_pop_filtered(bus, GST_CLOCK_TIME_NONE,
                                                     static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
    std::fprintf(stderr, "floor: the pipeline stopped\n");
    if (message != nullptr) gst_message_unref(message);
    return 1;
}

}  // namespace korvane::bench
