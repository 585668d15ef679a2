// Our Opus encoder and decoder: what they make goes through GStreamer's RTP payloader and
// depayloader and decodes to the sound put in; a lost packet is rebuilt from the next one's
// FEC better than it is concealed; a packet that is not Opus costs only its own time; gaps,
// junk and new caps leave every other frame's time filled and stamped where it belongs.
#include "port/media/opus_elements.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace korvane::media {
namespace {

constexpr int kRate = 48000;
// 960 samples, so a decoded mono frame of 16-bit samples is 1920 bytes.
constexpr int kFrame = kRate / 50;  // 20 ms
constexpr GstClockTime kFrameTime = 20 * GST_MSECOND;

using Bytes = std::vector<std::uint8_t>;

class OpusElements : public ::testing::Test {
protected:
    // Registration follows gst_init, since GStreamer must be initialised before its registry is
    // used, and comes before the tests make the elements by name.
    static void SetUpTestSuite() {
        gst_init(nullptr, nullptr);
        RegisterOpusElements();
    }
};

// One element between a pad of the test's and a sink that keeps each buffer that comes out.
class Harness {
public:
    // Takes over the caller's reference to `caps`. The properties are set before the element
    // starts, as text that GStreamer converts to each property's type.
    Harness(const char* factory, std::vector<std::pair<const char*, const char*>> properties, GstCaps* caps) {
        m_pipeline = gst_pipeline_new(nullptr);
        GstElement* element = m_element = gst_element_factory_make(factory, nullptr);
        GstElement* sink = gst_element_factory_make("fakesink", nullptr);
        EXPECT_NE(nullptr, element) << factory;
        for (const auto& [name, value] : properties) gst_util_set_object_arg(G_OBJECT(element), name, value);
        // Without sync the sink does not wait for the clock to reach each timestamp; without async
        // the change to PLAYING completes although no buffer has arrived yet.
        g_object_set(sink, "sync", FALSE, "async", FALSE, "signal-handoffs", TRUE, nullptr);
        g_signal_connect(sink, "handoff", G_CALLBACK(OnHandoff), this);
        gst_bin_add_many(GST_BIN(m_pipeline), element, sink, nullptr);
        EXPECT_TRUE(gst_element_link(element, sink));
        m_src = gst_pad_new("src", GST_PAD_SRC);
        GstPad* in = gst_element_get_static_pad(element, "sink");
        EXPECT_EQ(GST_PAD_LINK_OK, gst_pad_link(m_src, in));
        gst_object_unref(in);
        // A pad refuses data and events until it is active, so this comes before the first push.
        gst_pad_set_active(m_src, TRUE);
        EXPECT_NE(GST_STATE_CHANGE_FAILURE, gst_element_set_state(m_pipeline, GST_STATE_PLAYING));
        // GStreamer wants these sticky events in this order, stream start, caps, segment, and all
        // of them before the first buffer.
        gst_pad_push_event(m_src, gst_event_new_stream_start("test"));
        gst_pad_push_event(m_src, gst_event_new_caps(caps));
        gst_caps_unref(caps);
        GstSegment segment;
        // A default time segment starts at 0, so a buffer's PTS is also its running time.
        gst_segment_init(&segment, GST_FORMAT_TIME);
        gst_pad_push_event(m_src, gst_event_new_segment(&segment));
    }
    // An element must be back in the NULL state before its last reference goes, so the pipeline is
    // stopped first.
    ~Harness() {
        gst_element_set_state(m_pipeline, GST_STATE_NULL);
        gst_object_unref(m_pipeline);
        gst_object_unref(m_src);
    }
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    // The index alone decides the timestamp: frame 5 is stamped 100 ms, whatever was pushed before
    // it. The push takes over the buffer, so nothing is left to release here.
    GstFlowReturn Push(const Bytes& bytes, int index) {
        GstBuffer* buffer = gst_buffer_new_memdup(bytes.data(), bytes.size());
        GST_BUFFER_PTS(buffer) = index * kFrameTime;
        GST_BUFFER_DURATION(buffer) = kFrameTime;
        return gst_pad_push(m_src, buffer);
    }
    // Tells the element that nothing comes for this time. The event travels in order with the
    // buffers, so it must be sent in the place of the missing packet.
    void Gap(int index, GstClockTime duration = kFrameTime) {
        gst_pad_push_event(m_src, gst_event_new_gap(index * kFrameTime, duration));
    }
    // Changes the format in mid-stream and takes over the caller's reference; the event holds its
    // own.
    void Caps(GstCaps* caps) {
        gst_pad_push_event(m_src, gst_event_new_caps(caps));
        gst_caps_unref(caps);
    }
    // Still complete after Finish, which moves out only the bytes.
    const std::vector<GstClockTime>& Times() const { return m_times; }
    GstElement* Element() const { return m_element; }
    // The end of stream lets the element hand over what it still holds before the result is taken.
    // Call it once, after the last push, as it moves the collected buffers away.
    std::vector<Bytes> Finish() {
        gst_pad_push_event(m_src, gst_event_new_eos());
        return std::move(m_out);
    }

private:
    // The sink keeps its buffer, so the bytes are copied. A buffer that cannot be mapped adds
    // neither bytes nor a time, which keeps the two vectors in step.
    static void OnHandoff(GstElement*, GstBuffer* buffer, GstPad*, gpointer self) {
        GstMapInfo map;
        if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
        static_cast<Harness*>(self)->m_out.emplace_back(map.data, map.data + map.size);
        static_cast<Harness*>(self)->m_times.push_back(GST_BUFFER_PTS(buffer));
        gst_buffer_unmap(buffer, &map);
    }

    GstElement* m_pipeline = nullptr;
    GstElement* m_element = nullptr;  // the pipeline's
    GstPad* m_src = nullptr;
    std::vector<Bytes> m_out;
    std::vector<GstClockTime> m_times;
};

// Mapping family 0 covers mono and stereo only, so `channels` is 1 or 2. The caller gets a
// reference, which Harness takes over.
GstCaps* OpusCaps(int channels = 1) {
    return gst_caps_new_simple("audio/x-opus", "channel-mapping-family", G_TYPE_INT, 0, "rate", G_TYPE_INT, 48000,
                               "channels", G_TYPE_INT, channels, nullptr);
}

// Copying rather than casting avoids any question of alignment; an odd last byte is left out.
std::vector<std::int16_t> Samples(const Bytes& bytes) {
    std::vector<std::int16_t> s(bytes.size() / 2);
    std::memcpy(s.data(), bytes.data(), s.size() * 2);
    return s;
}

// A tone that changes pitch at frame `change`, so that concealment, which carries the old
// pitch on, gets the lost frame wrong and the FEC does not.
Bytes ToneFrame(int index, int change) {
    Bytes bytes(kFrame * 2);
    for (int i = 0; i < kFrame; ++i) {
        // Time runs from the start of the stream, not of the frame, so the wave goes on unbroken
        // from frame to frame. At a change in frame 15, t is 0.3 s, which is 132 whole periods of
        // 440 Hz and 300 of 1000 Hz: the pitch changes without a jump.
        const double t = static_cast<double>(index * kFrame + i) / kRate;
        const double hz = index < change ? 440 : 1000;
        const auto v = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * hz * t));
        std::memcpy(&bytes[static_cast<std::size_t>(i) * 2], &v, 2);
    }
    return bytes;
}

// The root mean square difference, in sample units. Differences of 3 and 4 over two samples give
// sqrt(25 / 2), about 3.5; the max keeps an empty `a` from dividing by zero.
double Distance(const Bytes& a, const Bytes& b) {
    const auto x = Samples(a), y = Samples(b);
    double sum = 0;
    for (std::size_t i = 0; i < std::min(x.size(), y.size()); ++i) sum += std::pow(double(x[i]) - y[i], 2);
    return std::sqrt(sum / static_cast<double>(std::max<std::size_t>(1, x.size())));
}

// Runs the whole chain in a real pipeline: 50 buffers of 960 samples are one second of 440 Hz,
// encoded, packed into RTP, unpacked and decoded. The pitch and the loudness are measured instead
// of comparing samples, because a lossy codec does not give the samples back.
TEST_F(OpusElements, AToneGoesThroughRtpAndComesBackAtItsPitch) {
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(
        "audiotestsrc num-buffers=50 samplesperbuffer=960 wave=sine freq=440 volume=0.3"
        " ! audio/x-raw,rate=48000,channels=1 ! korvaneopusenc complexity=5 inband-fec=true"
        " ! rtpopuspay pt=111 ! rtpopusdepay ! korvaneopusdec use-inband-fec=true plc=true"
        " ! fakesink name=out sync=false signal-handoffs=true",
        &error);
    // The message is read only when the assertion fails, so a null `error` is not dereferenced.
    ASSERT_EQ(nullptr, error) << error->message;
    // Filled on the pipeline's streaming thread without a lock, so it is read only once the
    // pipeline has stopped.
    std::vector<std::int16_t> pcm;
    GstElement* out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    g_signal_connect(out, "handoff", G_CALLBACK(+[](GstElement*, GstBuffer* b, GstPad*, gpointer data) {
                         GstMapInfo map;
                         if (!gst_buffer_map(b, &map, GST_MAP_READ)) return;
                         auto* into = static_cast<std::vector<std::int16_t>*>(data);
                         const auto* s = reinterpret_cast<const std::int16_t*>(map.data);
                         into->insert(into->end(), s, s + map.size / 2);
                         gst_buffer_unmap(b, &map);
                     }),
                     &pcm);
    gst_object_unref(out);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    // An error ends the wait as well as the end of stream, so a broken chain fails at once; a
    // chain that hangs gives null after ten seconds.
    GstMessage* end = gst_bus_timed_pop_filtered(bus, 10 * GST_SECOND,
                                                 static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    ASSERT_NE(nullptr, end);
    EXPECT_EQ(GST_MESSAGE_EOS, GST_MESSAGE_TYPE(end));
    gst_message_unref(end);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);

    // Every whole 20 ms frame of the second put in comes out: 50 frames.
    EXPECT_EQ(std::size_t{50 * kFrame}, pcm.size());
    // Past the codec's start-up, the pitch by its rising zero crossings.
    int crossings = 0;
    double energy = 0;
    // Skips the first 100 ms, 4800 samples; the one more lets pcm[i - 1] stay within the part
    // measured.
    for (std::size_t i = kRate / 10 + 1; i < pcm.size(); ++i) {
        if (pcm[i - 1] < 0 && pcm[i] >= 0) ++crossings;
        energy += double(pcm[i]) * pcm[i];
    }
    // With 48000 samples this is 0.9 s, where 440 Hz makes 396 rising crossings; the 10 Hz allowed
    // below is 9 crossings either way.
    const double seconds = static_cast<double>(pcm.size() - kRate / 10) / kRate;
    EXPECT_NEAR(440, crossings / seconds, 10);
    EXPECT_GT(std::sqrt(energy / (seconds * kRate)), 3000);  // 0.3 of full scale is about 6950 rms
}

// Encodes one tone, then decodes the same packets four times, with frame 15 intact, missing with
// FEC, missing without FEC, and replaced by junk. Only that frame differs between the runs, so the
// distance to the intact run measures how well it was made up for.
TEST_F(OpusElements, ALostPacketIsRebuiltFromTheNextOnesFecAndJunkCostsOnlyItsOwnTime) {
    // The lost frame is also the first at the new pitch, and the loss is reported ten frames
    // before it, so that the encoder is already adding FEC when packet 16 must carry a copy of
    // frame 15.
    constexpr int kFrames = 30, kLost = 15, kReported = 5;
    // The loss to plan for is known from the start, or, as the far end's reports give it,
    // arrives while playing; until then (0 %) the encoder sends no FEC.
    for (const bool whilePlaying : {false, true}) {
        SCOPED_TRACE(whilePlaying ? "loss set while playing" : "loss set at the start");
        std::vector<Bytes> packets;
        {
            Harness encoder("korvaneopusenc",
                            {{"complexity", "5"},
                             {"inband-fec", "true"},
                             {"packet-loss-percentage", whilePlaying ? "0" : "20"}},
                            gst_caps_from_string("audio/x-raw, format=(string)S16LE, layout=(string)interleaved, "
                                                 "rate=(int)48000, channels=(int)1"));
            for (int i = 0; i < kFrames; ++i) {
                // Set before frame 5 goes in, so frames 0 to 4 are encoded for no loss.
                if (i == kReported && whilePlaying)
                    g_object_set(encoder.Element(), "packet-loss-percentage", 20, nullptr);
                ASSERT_EQ(GST_FLOW_OK, encoder.Push(ToneFrame(i, kLost), i));
            }
            packets = encoder.Finish();
        }
        // One packet for each frame, or packets[kLost] would not be the packet of frame 15.
        ASSERT_EQ(std::size_t{kFrames}, packets.size());

        enum class Loss { None, Gap, Junk };
        // Each run gets a decoder of its own, since an Opus decoder carries state from packet to
        // packet and one run would colour the next.
        auto decode = [&](bool fec, Loss loss) {
            Harness decoder("korvaneopusdec", {{"use-inband-fec", fec ? "true" : "false"}, {"plc", "true"}},
                            OpusCaps());
            for (int i = 0; i < kFrames; ++i) {
                // The lost packet itself is never pushed; packet 16 follows the gap and brings the
                // FEC.
                if (i == kLost && loss == Loss::Gap) decoder.Gap(i);
                else if (i == kLost && loss == Loss::Junk)
                    EXPECT_EQ(GST_FLOW_OK, decoder.Push({0xff, 0xff, 0xff}, i));
                else EXPECT_EQ(GST_FLOW_OK, decoder.Push(packets[static_cast<std::size_t>(i)], i));
            }
            return decoder.Finish();
        };
        // The reference is the decoder's own output, not the tone put in, so the codec's delay and
        // coding loss drop out of the distances.
        const std::vector<Bytes> clean = decode(true, Loss::None);
        const std::vector<Bytes> rebuilt = decode(true, Loss::Gap);
        const std::vector<Bytes> concealed = decode(false, Loss::Gap);
        const std::vector<Bytes> junk = decode(true, Loss::Junk);

        // A frame out for each in, of its length: the gap's time is filled either way.
        for (const auto* run : {&clean, &rebuilt, &concealed}) {
            ASSERT_EQ(std::size_t{kFrames}, run->size());
            for (const Bytes& frame : *run) EXPECT_EQ(std::size_t{kFrame * 2}, frame.size());
        }
        const double fromFec = Distance(rebuilt[kLost], clean[kLost]);
        const double fromConcealment = Distance(concealed[kLost], clean[kLost]);
        // Twice as close is asked for, so that a small chance difference cannot pass for a working
        // FEC.
        EXPECT_LT(fromFec * 2, fromConcealment) << fromFec << " against " << fromConcealment;
        // The junk packet is dropped; the frames after it decode as before, near enough once
        // the decoder has settled again.
        ASSERT_EQ(std::size_t{kFrames - 1}, junk.size());
        // Both last frames are frame 29, though the junk run has one buffer fewer. The limit of
        // 500 is small beside the tone's peak of 8000.
        EXPECT_LT(Distance(junk.back(), clean.back()), 500);
    }
}

// Checks times and sizes rather than sound: whatever happens at frame 5, each other frame must
// come out once, at its own time and with its full length, and the expectations are the same with
// FEC and without.
TEST_F(OpusElements, WhatDisruptsTheStreamCostsOnlyItsOwnFramesWithOrWithoutFec) {
    constexpr int kFrames = 10, kAt = 5;
    std::vector<Bytes> packets;
    {
        Harness encoder("korvaneopusenc",
                        {{"complexity", "5"}, {"inband-fec", "true"}, {"packet-loss-percentage", "20"}},
                        gst_caps_from_string("audio/x-raw, format=(string)S16LE, layout=(string)interleaved, "
                                             "rate=(int)48000, channels=(int)1"));
        // The change lies past the last frame, so the tone stays at 440 Hz.
        for (int i = 0; i < kFrames; ++i) ASSERT_EQ(GST_FLOW_OK, encoder.Push(ToneFrame(i, kFrames), i));
        packets = encoder.Finish();
    }
    ASSERT_EQ(std::size_t{kFrames}, packets.size());

    struct Case {
        const char* name;
        // What reaches the decoder before frame `index`'s packet or in its place (then true).
        std::function<bool(Harness&, int index)> disrupt;
        int dropped;   // the frame whose time is not filled (junk's), or -1
        int channels;  // from kAt on
    };
    const Bytes junk{0xff, 0xff, 0xff};
    const Case cases[] = {
        {"a gap and then junk: the gap is concealed",
         [&](Harness& h, int i) {
             // Frame 5 is missing and the packet after it is junk, which has no usable FEC for it.
             // Frame 5 must still come out, while frame 6 leaves a hole: 100 ms is followed by 140
             // ms.
             if (i == kAt) h.Gap(i);
             if (i == kAt + 1) {
                 EXPECT_EQ(GST_FLOW_OK, h.Push(junk, i));
             }
             return i == kAt || i == kAt + 1;
         },
         kAt + 1, 1},
        {"a gap of no length: a lost packet's",
         [&](Harness& h, int i) {
             // The gap gives no length, yet a whole frame of 20 ms is expected at 100 ms.
             if (i == kAt) h.Gap(i, 0);
             return i == kAt;
         },
         -1, 1},
        {"a gap of unknown length: a lost packet's",
         [&](Harness& h, int i) {
             if (i == kAt) h.Gap(i, GST_CLOCK_TIME_NONE);
             return i == kAt;
         },
         -1, 1},
        {"new caps with two channels",
         [&](Harness& h, int i) {
             // Returns false so that packet 5 still follows the caps. The packets stay mono; only
             // the output changes, to 960 * 2 * 2 = 3840 bytes a frame.
             if (i == kAt) h.Caps(OpusCaps(2));
             return false;
         },
         -1, 2},
    };
    for (const Case& c : cases) {
        for (const bool fec : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (fec ? ", with FEC" : ", without"));
            Harness decoder("korvaneopusdec", {{"use-inband-fec", fec ? "true" : "false"}, {"plc", "true"}},
                            OpusCaps());
            for (int i = 0; i < kFrames; ++i) {
                // The disruption goes in first, and the packet follows only if it was not
                // replaced.
                if (!c.disrupt(decoder, i)) {
                    EXPECT_EQ(GST_FLOW_OK, decoder.Push(packets[static_cast<std::size_t>(i)], i));
                }
            }
            const std::vector<Bytes> out = decoder.Finish();
            std::vector<GstClockTime> expected;
            for (int i = 0; i < kFrames; ++i)
                if (i != c.dropped) expected.push_back(i * kFrameTime);
            // Comparing the whole list catches a frame that is missing, doubled, out of order or
            // wrongly stamped.
            EXPECT_EQ(expected, decoder.Times());
            // Bounded by both sizes, so a wrong number of frames fails above without reading past
            // the end here.
            for (std::size_t k = 0; k < out.size() && k < expected.size(); ++k) {
                // The channel count goes by the frame's time, not by k, which falls behind the
                // frame number after a dropped frame.
                const int channels = expected[k] >= kAt * kFrameTime ? c.channels : 1;
                EXPECT_EQ(std::size_t{kFrame * 2} * channels, out[k].size()) << "frame at " << expected[k];
            }
        }
    }
}

}  // namespace
}  // namespace korvane::media
