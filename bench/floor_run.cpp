#include "floor_run.h"

#include <gst/gst.h>

#include <cstdio>
#include <memory>
#include <thread>

#include "call_series.h"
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

}  // namespace

FloorFigures RunFloor(const Options& options, bool still) {
    FloorFigures floor;
    // One process per end, as a call has.
    std::vector<std::unique_ptr<ChildProcess>> ends;
    for (int i = 0; i < 2; ++i) {
        ends.push_back(
            std::make_unique<ChildProcess>(PeerOptions({options.self, "--floor-end", still ? "still" : "moving"})));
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

int RunFloorEnd(bool still) {
    gst_init(nullptr, nullptr);
    media::RegisterOpusElements();
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(OneEnd(still).c_str(), &error);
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
