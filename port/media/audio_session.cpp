#include "port/media/audio_session.h"

#include <gst/gst.h>

#include <optional>
#include <string_view>
#include <utility>

#include "port/media/codecs.h"
#include "port/media/gst_ref.h"
#include "port/media/loss_feedback.h"
#include "port/media/rtp_pipeline.h"
#include "port/media/srtp_protection.h"
#include "port/media/thread_check.h"

namespace korvane::media {

// Read from a table: computing each sample's sine made the source cost nearly three times
// as much. A buffer a packet: left at its 1,024 samples the tone came in 128 ms lumps at
// 8 kHz, which the payloader sent as bursts of packets.
std::string TestToneDescription(int sampleRate, int packetMs) {
    return "audiotestsrc is-live=true wave=sine-table freq=440 volume=0.1 samplesperbuffer=" +
           std::to_string(sampleRate / 1000 * packetMs);
}

namespace {

struct LossFeedback {
    GstRef<GstElement> encoder;
    GstRef<GstElement> pay;
    const char* property;  // the encoder's, for the loss it expects
    int expected = 0;      // only the RTCP thread touches it
};

// A far end's RTCP, as rtpbin's session takes it in: past the far-end filter and past any
// decoder, in the clear. What it says it lost of our stream sets the loss the encoder
// plans its FEC for.
void OnFarEndReport(GObject*, GstBuffer* buffer, gpointer data) {
    auto* feedback = static_cast<LossFeedback*>(data);
    if (buffer == nullptr) return;
    GstStructure* stats = nullptr;
    g_object_get(feedback->pay.get(), "stats", &stats, nullptr);
    guint ssrc = 0;
    const bool sending = stats != nullptr && gst_structure_get_uint(stats, "ssrc", &ssrc);
    if (stats != nullptr) gst_structure_free(stats);
    GstMapInfo map;
    if (!sending || !gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
    const std::optional<std::uint8_t> fraction = FractionLostOf(map.data, map.size, ssrc);
    gst_buffer_unmap(buffer, &map);
    if (!fraction) return;
    const int next = NextExpectedLoss(feedback->expected, *fraction);
    if (next == feedback->expected) return;
    feedback->expected = next;
    g_object_set(feedback->encoder.get(), feedback->property, next, nullptr);
}

// The encoder that now follows the reports, or null. Once rtpbin's session exists (its
// pads are linked).
GstRef<GstElement> FollowReportedLoss(GstElement* rtpbin, GstRef<GstElement> encoder, GstRef<GstElement> pay,
                                      const char* property) {
    GObject* session = nullptr;
    g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &session);
    GObjectRef<GObject> held(session);
    if (!encoder || !pay || !held) return {};
    GstRef<GstElement> following(GST_ELEMENT(gst_object_ref(encoder.get())));
    g_signal_connect_data(session, "on-receiving-rtcp", G_CALLBACK(OnFarEndReport),
                          new LossFeedback{std::move(encoder), std::move(pay), property},
                          [](gpointer p, GClosure*) { delete static_cast<LossFeedback*>(p); }, GConnectFlags{});
    return following;
}

}  // namespace

struct AudioSession::Pipeline {
    std::unique_ptr<RtpPipeline> rtp;
    GstRef<GstElement> lossEncoder;  // an encoder following the far end's reports, or null
    const char* lossProperty = nullptr;
    std::shared_ptr<AudioRate> rate;  // holds `encoder` while the session runs
    GstRef<GstElement> encoder;
    const char* rateProperty = nullptr;

    ~Pipeline() {
        if (rate) rate->Detach(encoder.get());
    }
};

base::Result<std::unique_ptr<AudioSession>> AudioSession::Start(const AudioSessionConfig& config,
                                                                AudioSessionEvents events) {
    KORVANE_ON_MEDIA_WORKER();
    const RtpCodec& agreed = config.line.codec;
    const Codec* codec = FindCodec(MediaKind::Audio, agreed.name);
    if (codec == nullptr) {
        return base::Fail("unsupported codec " + agreed.name);
    }
    if (config.latencyMs < 0) return base::Fail("bad jitter buffer latency");

    const int pt = agreed.sendPayloadType;
    const bool fec = agreed.parameters.inbandFec;
    CodecBranches branches;
    branches.rtpCaps.reset(gst_caps_from_string(codec->RtpCaps(agreed.receivePayloadType).c_str()));
    const DeviceBranches devices = BuildDeviceBranches(
        {config.send && !config.testSource ? "autoaudiosrc" : "", config.receive && !config.testSink ? "autoaudiosink" : ""},
        config.voice);
    // Without a receive branch nothing is decoded, so a line can send on a machine that
    // lacks the decoder.
    if (config.receive) {
        auto receive = ParseBranch(codec->ReceiveBranch() + " ! " +
                                   (config.testSink ? "audioconvert ! audioresample ! fakesink sync=false async=false"
                                                    : devices.playback));
        if (!receive) return receive.failure();
        branches.receive = std::move(*receive);
    }
    if (config.send) {
        const int packetMs = config.line.packetMs;
        auto send = ParseBranch(
            (config.testSource ? TestToneDescription(codec->sampleRate, packetMs) + " ! audioconvert ! audioresample"
                               : devices.capture) +
            " ! audio/x-raw,rate=" + std::to_string(codec->sampleRate) + ",channels=1 ! " +
            codec->SendBranch({.inbandFec = fec, .packetMs = packetMs}, pt));
        if (!send) return send.failure();
        branches.send = std::move(*send);
    }

    std::unique_ptr<AudioSession> session(new AudioSession());
    session->m_shared = std::make_shared<Shared>();
    RtpFlow& flow = session->m_shared->flow;
    flow.sending = std::move(events.sending);
    flow.receiving = std::move(events.receiving);
    flow.failed = std::move(events.failed);
    base::Result<std::unique_ptr<RtpPipeline>> made =
        RtpPipeline::Create({config.rtpFd, config.rtcpFd, config.line, SrtpProtection(config.line)}, &flow);
    if (!made) return made.failure();
    session->m_pipeline = std::make_unique<Pipeline>();
    session->m_pipeline->rtp = std::move(*made);
    RtpPipeline& pipeline = *session->m_pipeline->rtp;
    g_object_set(pipeline.Rtpbin(), "latency", static_cast<guint>(config.latencyMs), "do-lost",
                 codec->concealsLoss ? TRUE : FALSE, nullptr);

    GstRef<GstElement> encoder, pay;
    if (branches.send) {
        encoder.reset(gst_bin_get_by_name(GST_BIN(branches.send.get()), "encoder"));
        pay.reset(gst_bin_get_by_name(GST_BIN(branches.send.get()), "pay"));
    }
    if (encoder) session->m_pipeline->encoder.reset(GST_ELEMENT(gst_object_ref(encoder.get())));
    base::Status started = pipeline.Link(std::move(branches));
    if (started && codec->lossProperty != nullptr && fec && config.send) {
        session->m_pipeline->lossEncoder =
            FollowReportedLoss(pipeline.Rtpbin(), std::move(encoder), std::move(pay), codec->lossProperty);
        session->m_pipeline->lossProperty = codec->lossProperty;
    }
    if (started && config.send && config.rate && session->m_pipeline->encoder) {
        session->m_pipeline->rate = config.rate;
        session->m_pipeline->rateProperty = codec->rateProperty;
        config.rate->Attach(session->m_pipeline->encoder.get(), codec->rateProperty,
                            {codec->rateKbps, codec->rateProperty != nullptr ? codec->leastRateKbps : codec->rateKbps});
    }
    if (started) started = pipeline.Play();
    if (!started) return started.failure();  // the destructor tears the pipeline down
    return session;
}

AudioSession::AudioSession() = default;

AudioSession::~AudioSession() { Stop(); }

void AudioSession::Stop() { m_pipeline.reset(); }

int AudioSession::BitrateKbps() const {
    if (!m_pipeline || !m_pipeline->encoder || m_pipeline->rateProperty == nullptr) return 0;
    gint bitrate = 0;
    g_object_get(m_pipeline->encoder.get(), m_pipeline->rateProperty, &bitrate, nullptr);
    return bitrate / 1000;
}

int AudioSession::ExpectedLossPercent() const {
    if (!m_pipeline || !m_pipeline->lossEncoder) return 0;
    gint percent = 0;
    g_object_get(m_pipeline->lossEncoder.get(), m_pipeline->lossProperty, &percent, nullptr);
    return percent;
}

}  // namespace korvane::media
