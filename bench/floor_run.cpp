/*
 * Measures from outside what two bare pipelines cost. RunFloor starts one child process per end,
 * waits until each has printed that it decoded a picture, lets them settle, and then divides the
 * CPU time both used over a hold by the wall time. RunFloorEnd is what such a child does: it plays
 * one pipeline and prints kDecoding to stderr, the text the parent waits for, so the two must
 * agree on it.
 */
#include "floor_run.h"

#include <gst/gst.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>

#include "call_series.h"
#include "floor_pipelines.h"
#include "peer_process.h"
#include "port/media/codecs.h"
#include "proc_stats.h"

namespace korvane::bench {

namespace {

using std::chrono::milliseconds;

// Writes the form ParseFloorPorts takes: s is empty only before the first port, so no comma leads
// the text.
std::string Joined(const FloorPorts& ports) {
    std::string s;
    for (int p : ports) s += (s.empty() ? "" : ",") + std::to_string(p);
    return s;
}

// What an end prints once it has decoded a picture.
constexpr const char* kDecoding = "floor: decoding";

}  // namespace

FloorFigures RunFloor(const Options& options, bool still, FloorKind kind) {
    FloorFigures floor;
    std::optional<std::array<FloorPorts, 2>> ports;
    // The ports are looked for only for the Rtp kind. For Codecs the optional stays empty, which
    // is what keeps --floor-rtp out of the arguments below.
    if (kind == FloorKind::Rtp && !(ports = PortsForTwoEnds())) {
        floor.note = "no free UDP ports on loopback for the floor with RTP";
        return floor;
    }
    // One process per end, as a call has.
    std::vector<std::unique_ptr<ChildProcess>> ends;
    for (std::size_t i = 0; i < 2; ++i) {
        std::vector<std::string> argv{options.self};
        if (ports) argv.insert(argv.end(), {"--floor-rtp", Joined((*ports)[i])});
        argv.insert(argv.end(), {"--floor-end", still ? "still" : "moving"});
        ends.push_back(std::make_unique<ChildProcess>(PeerOptions(argv)));
        if (!ends.back()->Started()) {
            floor.note = "the floor's pipelines did not start";
            return floor;
        }
    }
    // An end that failed, or got nothing from the other, would measure low.
    for (const auto& end : ends)
        if (!WaitFor(*end, kDecoding, milliseconds(5000))) {
            floor.note = "a floor end decoded no picture:\n" + Tail(*end);
            return floor;
        }
    // Past start-up (plugins, encoder set-up), then a long hold's worth of steady work.
    std::this_thread::sleep_for(milliseconds(1500));
    // CPU seconds both ends have used so far. One missing sample voids the sum, since one end
    // alone would pass for a cheap pair.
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
    // CPU seconds per second of wall time: from 3.0 to 7.5 over 10 s gives 0.45, or 45 % of one
    // core.
    floor.steady = (*after - *before) / seconds;
    return floor;
}

int RunFloorEnd(bool still, const std::optional<FloorPorts>& rtpPorts) {
    gst_init(nullptr, nullptr);
    media::RegisterCodecElements();
    const std::string description = rtpPorts ? RtpFloorEnd(still, *rtpPorts) : CodecFloorEnd(still);
    std::atomic<std::uint64_t> pictures{0};
    std::string failure;
    GstElement* pipeline = PlayFloorEnd(description, &pictures, &failure);
    if (pipeline == nullptr) {
        std::fprintf(stderr, "floor: %s\n", failure.c_str());
        return 1;
    }
    GstBus* bus = gst_element_get_bus(pipeline);
    const auto stops = static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS);
    GstMessage* message = nullptr;
    for (bool told = false; message == nullptr;) {
        // Wakes every 10 ms only until the first picture is reported, then blocks without a
        // timeout, so that this thread adds nothing to the CPU being measured.
        message = gst_bus_timed_pop_filtered(bus, told ? GST_CLOCK_TIME_NONE : 10 * GST_MSECOND, stops);
        if (!told && pictures.load() > 0) {
            std::fprintf(stderr, "%s\n", kDecoding);
            told = true;
        }
    }
    GError* why = nullptr;
    if (message != nullptr && GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR)
        gst_message_parse_error(message, &why, nullptr);
    std::fprintf(stderr, "floor: the pipeline stopped%s%s\n", why != nullptr ? ": " : "",
                 why != nullptr ? why->message : "");
    g_clear_error(&why);
    if (message != nullptr) gst_message_unref(message);
    gst_object_unref(bus);
    // GStreamer wants an element in the NULL state before its last reference goes.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    // An end is meant to run until it is stopped from outside, so even a plain end of stream
    // counts as failure.
    return 1;
}

}  // namespace korvane::bench
