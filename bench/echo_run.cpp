/*
 * Runs a call's playback and capture branches in one live pipeline and feeds them a far-end voice
 * and a microphone signal in real time. RunEchoPath starts the pipeline, fixes its latency, and by
 * that latency works out the echo and the microphone's sound before a thread is started. Three
 * threads then push the far end, push the microphone's blocks and collect the output, while the
 * calling thread watches for an error, the end or the deadline. They share the origin of the
 * timeline and the stop flag. ShortRoom and Convolve make the echo that is handed in through the
 * spec.
 */
#include "bench/echo_run.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>

namespace korvane::bench {

namespace {

constexpr std::size_t kBlock = kRate / 100;  // 10 ms, as a device hands it over
constexpr GstClockTime kBlockTime = 10 * GST_MSECOND;
constexpr GstClockTime kReportedSpeaker = 40 * GST_MSECOND;

std::string RawCaps() {
    return "audio/x-raw,format=S16LE,layout=interleaved,rate=" + std::to_string(kRate) + ",channels=1";
}

// Gives a full block even at the end of the samples, with silence past it. The caller owns the
// buffer until it is pushed to an appsrc, which takes it over.
GstBuffer* BufferOf(const std::vector<float>& samples, std::size_t first, GstClockTime pts) {
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, kBlock * 2, nullptr);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_WRITE);
    auto* out = reinterpret_cast<std::int16_t*>(map.data);
    for (std::size_t i = 0; i < kBlock; ++i) {
        const float v = first + i < samples.size() ? samples[first + i] : 0.f;
        // The upper limit is one step below 1, because 1.0 * 32768 would be 32768 and overflow a
        // 16-bit sample; -1 gives -32768, which fits.
        out[i] = std::int16_t(std::lround(std::clamp(v, -1.f, 32767.f / 32768.f) * 32768));
    }
    gst_buffer_unmap(buffer, &map);
    GST_BUFFER_PTS(buffer) = pts;
    GST_BUFFER_DURATION(buffer) = kBlockTime;
    return buffer;
}

GstClockTime RunningTime(GstElement* pipeline) {
    GstClock* clock = gst_element_get_clock(pipeline);
    if (clock == nullptr) return 0;
    const GstClockTime now = gst_clock_get_time(clock);
    gst_object_unref(clock);
    return now - gst_element_get_base_time(pipeline);
}

// GStreamer wants an element in the NULL state before its last reference goes, which the
// destructor sees to on each way out. Find returns a new reference that the caller has to release.
struct Pipeline {
    GstElement* bin = nullptr;
    ~Pipeline() {
        if (bin == nullptr) return;
        gst_element_set_state(bin, GST_STATE_NULL);
        gst_object_unref(bin);
    }
    GstElement* Find(const char* name) const { return gst_bin_get_by_name(GST_BIN(bin), name); }
};

}  // namespace

std::vector<float> ShortRoom(double gainDb, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> gauss(0, 1);
    std::vector<float> room(std::size_t(kRate * 0.05), 0.f);
    room[0] = 1;
    // Walls and a desk close by, then a diffuse tail decaying 60 dB in about 70 ms.
    for (int reflection = 0; reflection < 5; ++reflection) {
        const auto at = std::size_t(std::uniform_real_distribution<double>(0.002, 0.012)(random) * kRate);
        room[at] += float((random() % 2 == 0 ? 1 : -1) * std::uniform_real_distribution<double>(0.2, 0.5)(random));
    }
    for (std::size_t i = std::size_t(0.004 * kRate); i < room.size(); ++i)
        room[i] += float(0.12 * gauss(random) * std::exp(-double(i) / (0.01 * kRate)));
    double energy = 0;
    for (float h : room) energy += double(h) * h;
    // Brings the response to unit energy first, so that the gain holds whatever the reflections
    // turned out to be; -10 dB is a factor of about 0.316.
    const double scale = std::pow(10, gainDb / 20) / std::sqrt(energy);
    for (float& h : room) h = float(h * scale);
    return room;
}

std::vector<float> Convolve(const std::vector<float>& signal, const std::vector<float>& response) {
    // The output is as long as the signal, so the room's ring after the last sample is cut off.
    // Skipping zero taps saves a pass over the signal for most of the first 4 ms, before the tail
    // sets in.
    std::vector<float> out(signal.size(), 0.f);
    for (std::size_t k = 0; k < response.size(); ++k) {
        const float h = response[k];
        if (h == 0.f) continue;
        for (std::size_t i = k; i < signal.size(); ++i) out[i] += h * signal[i - k];
    }
    return out;
}

namespace {

// The least latency upstream of a sink: what the sink answers when the pipeline asks.
GstClockTime UpstreamLatency(GstElement* sink) {
    GstClockTime min = 0;
    GstPad* pad = gst_element_get_static_pad(sink, "sink");
    GstQuery* query = gst_query_new_latency();
    // An unanswered query leaves min at 0. The peer is asked, so the sink's own delay is not in
    // the answer and is added below.
    if (gst_pad_peer_query(pad, query)) gst_query_parse_latency(query, nullptr, &min, nullptr);
    gst_query_unref(query);
    gst_object_unref(pad);
    GstClockTime renderDelay = 0;
    g_object_get(sink, "render-delay", &renderDelay, nullptr);
    return min + renderDelay;
}

std::string ErrorOn(GstElement* pipeline) {
    std::string text;
    GstBus* bus = gst_element_get_bus(pipeline);
    if (GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
        GError* e = nullptr;
        gst_message_parse_error(m, &e, nullptr);
        text = e->message;
        g_error_free(e);
        gst_message_unref(m);
    }
    gst_object_unref(bus);
    return text;
}

}  // namespace

EchoRunResult RunEchoPath(const EchoRunSpec& spec) {
    EchoRunResult result;
    // The delay goes to one of three places. For 200 ms: in the speaker, its buffer is 200 ms and
    // the others 0; in the microphone, that buffer is 200 ms; hidden, the speaker reports 40 ms
    // and unreported is 200 ms.
    const GstClockTime delay = GstClockTime(spec.delayMs) * GST_MSECOND;
    // A speaker that hides some of its delay still reports a device's share of it.
    const GstClockTime speakerBuffer = spec.delayKind == DelayKind::Speaker      ? delay
                                       : spec.delayKind == DelayKind::Unreported ? kReportedSpeaker
                                                                                 : 0;
    const GstClockTime microphoneBuffer = spec.delayKind == DelayKind::Microphone ? delay : 0;
    const GstClockTime unreported = spec.delayKind == DelayKind::Unreported ? delay : 0;
    // The far end's branch fed as rtpbin's jitter buffer would (40 ms); the microphone as
    // a device that hands over 10 ms at a time, after whatever it buffers.
    const std::string caps = "caps=\"" + RawCaps() + "\" format=time is-live=true block=true max-bytes=" +
                             std::to_string(kBlock * 2 * 8);
    const media::DeviceBranches branches = media::BuildDeviceBranches(
        {"appsrc name=mic min-latency=" + std::to_string(kBlockTime + microphoneBuffer) + " " + caps,
         "fakesink name=speaker sync=true render-delay=" + std::to_string(speakerBuffer)},
        spec.voice, spec.tuning);
    result.probe = branches.probe;
    result.processed = branches.processed;
    const std::string description = "appsrc name=far min-latency=" + std::to_string(40 * GST_MSECOND) + " " + caps +
                                    " ! " + branches.playback + " " + branches.capture + " ! " + RawCaps() +
                                    " ! appsink name=out sync=true";
    GError* error = nullptr;
    Pipeline pipeline{gst_parse_launch(description.c_str(), &error)};
    if (error != nullptr) {
        result.error = error->message;
        g_error_free(error);
        return result;
    }
    GstElement* far = pipeline.Find("far");
    GstElement* mic = pipeline.Find("mic");
    GstElement* speaker = pipeline.Find("speaker");
    GstElement* sink = pipeline.Find("out");
    // Find gave out references of their own, so each return after this point has to call release.
    auto release = [&] {
        for (GstElement* e : {far, mic, speaker, sink})
            if (e != nullptr) gst_object_unref(e);
    };
    GstClock* clock = nullptr;
    // A pipeline going to PLAYING may not have a clock yet, so it is asked for every 10 ms, up to
    // 200 times or about 2 s.
    if (gst_element_set_state(pipeline.bin, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE)
        for (int tries = 0; tries < 200 && clock == nullptr; ++tries) {
            clock = gst_element_get_clock(pipeline.bin);
            if (clock == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    if (clock == nullptr) {
        result.error = "the pipeline does not start: " + ErrorOn(pipeline.bin);
        release();
        return result;
    }
    gst_object_unref(clock);
    // What the pipeline hands out once both sinks have their first buffers, fixed now so
    // that the echo can be placed by it.
    const GstClockTime latency = std::max(UpstreamLatency(speaker), UpstreamLatency(sink));
    // Both sinks get the larger of the two latencies, so they keep in step. With 200 ms in the
    // speaker that is at least 40 + 200 = 240 ms, once the far source's own latency is counted.
    gst_pipeline_set_latency(GST_PIPELINE(pipeline.bin), latency);
    result.latencyMs = double(latency) / GST_MSECOND;

    // The microphone's timeline starts a little ahead, so that its first buffers are on time.
    const GstClockTime origin = RunningTime(pipeline.bin) + 100 * GST_MSECOND;
    const std::size_t length = spec.farEnd.size();
    // Heard when the speaker plays it, after what the path hides.
    const auto shift = std::size_t(std::llround(double(latency + unreported) * kRate / double(GST_SECOND)));
    // A latency of 240 ms with nothing hidden moves the echo by 0.24 * kRate samples, with silence
    // before it. roomEcho has to be as long as farEnd.
    result.echo.assign(length, 0.f);
    for (std::size_t i = shift; i < length; ++i) result.echo[i] = spec.roomEcho[i - shift];
    result.mic.resize(length);
    for (std::size_t i = 0; i < length; ++i)
        result.mic[i] = result.echo[i] + (i < spec.nearEnd.size() ? spec.nearEnd[i] : 0.f) +
                        (i < spec.noise.size() ? spec.noise[i] : 0.f);
    result.out.assign(length, 0.f);

    std::atomic<bool> stop{false};
    std::thread farEnd([&] {
        // Has no wait of its own: the source blocks a push once its queue holds eight blocks, 80
        // ms. Stamps are worked out from at and not added up, so rounding does not build up.
        for (std::size_t at = 0; at < length && !stop; at += kBlock)
            if (gst_app_src_push_buffer(GST_APP_SRC(far), BufferOf(spec.farEnd, at, origin + at * GST_SECOND / kRate)) !=
                GST_FLOW_OK)
                break;
        gst_app_src_end_of_stream(GST_APP_SRC(far));
    });
    std::thread microphone([&] {
        for (std::size_t at = 0; at < length && !stop; at += kBlock) {
            // With a 200 ms buffer the block stamped 1000 ms is pushed at 1210 ms, which is the
            // lateness announced by the source's min-latency of 210 ms.
            const GstClockTime pts = origin + at * GST_SECOND / kRate;
            // Handed over once the device has taken the whole block and let it through its buffer.
            while (!stop && RunningTime(pipeline.bin) < pts + kBlockTime + microphoneBuffer)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (gst_app_src_push_buffer(GST_APP_SRC(mic), BufferOf(result.mic, at, pts)) != GST_FLOW_OK) break;
        }
        gst_app_src_end_of_stream(GST_APP_SRC(mic));
    });
    std::thread collector([&] {
        while (!stop) {
            GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 100 * GST_MSECOND);
            if (sample == nullptr) {
                if (gst_app_sink_is_eos(GST_APP_SINK(sink))) break;
                continue;
            }
            GstBuffer* buffer = gst_sample_get_buffer(sample);
            GstMapInfo map;
            if (GST_BUFFER_PTS_IS_VALID(buffer) && GST_BUFFER_PTS(buffer) >= origin &&
                gst_buffer_map(buffer, &map, GST_MAP_READ)) {
                // Placed by its stamp and not by count, so a missing buffer leaves silence and
                // does not shift what follows. The stamp was checked against origin first because
                // the subtraction is unsigned.
                const auto first = std::size_t(
                    std::llround(double(GST_BUFFER_PTS(buffer) - origin) * kRate / double(GST_SECOND)));
                const auto* in = reinterpret_cast<const std::int16_t*>(map.data);
                for (std::size_t i = 0; i < map.size / 2 && first + i < length; ++i)
                    result.out[first + i] = float(in[i]) / 32768.f;
                gst_buffer_unmap(buffer, &map);
            }
            gst_sample_unref(sample);
        }
    });

    // Until the microphone's branch has given all, or something fails.
    GstBus* bus = gst_element_get_bus(pipeline.bin);
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(std::int64_t(1000.0 * double(length) / kRate) + 10000);
    while (std::chrono::steady_clock::now() < deadline) {
        GstMessage* m = gst_bus_timed_pop_filtered(bus, 100 * GST_MSECOND, GST_MESSAGE_ERROR);
        if (m != nullptr) {
            GError* e = nullptr;
            gst_message_parse_error(m, &e, nullptr);
            result.error = e->message;
            g_error_free(e);
            gst_message_unref(m);
            break;
        }
        if (gst_app_sink_is_eos(GST_APP_SINK(sink))) break;
    }
    // Has to be asked before the pipeline is set to NULL, since a stopped appsink reports the end
    // of stream as well.
    if (result.error.empty() && !gst_app_sink_is_eos(GST_APP_SINK(sink))) result.error = "the run did not finish";
    gst_object_unref(bus);
    stop = true;
    // Going to NULL wakes a push that waits for room in its queue; joining before that could wait
    // forever.
    gst_element_set_state(pipeline.bin, GST_STATE_NULL);
    farEnd.join();
    microphone.join();
    collector.join();
    release();
    return result;
}

}  // namespace korvane::bench
