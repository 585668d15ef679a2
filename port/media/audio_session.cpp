#include "port/media/audio_session.h"

#include <gst/gst.h>

#include <optional>
#include <string_view>
#include <utility>

#include "port/media/codecs.h"
#include "port/media/gst_ref.h"
#include "port/media/loss_feedback.h"
#include "port/media/rtp_pipeline.h"
#include "port/media/thread_check.h"

namespace korvane::media {

// Read from a table: computing each sample's sine made the source cost nearly three times
// as much.
std::string TestToneDescription() { return "audiotestsrc is-live=true wave=sine-table freq=440 volume=0.1"; }

namespace {

struct LossFeedback {
    GstRef<GstElement> encoder;
    GstRef<GstElement> pay;
    const char* property;  // the encoder's, for the loss it expects
    int expected = 0;      // only the RTCP thread touches it
};

// A far end's RTCP (past the far-end filter): what it says it lost of our stream sets the
// loss the encoder plans its FEC for.
GstPadProbeReturn OnFarEndReport(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* feedback = static_cast<LossFeedback*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (buffer == nullptr) return GST_PAD_PROBE_OK;
    GstStructure* stats = nullptr;
    g_object_get(feedback->pay.get(), "stats", &stats, nullptr);
    guint ssrc = 0;
    const bool sending = stats != nullptr && gst_structure_get_uint(stats, "ssrc", &ssrc);
    if (stats != nullptr) gst_structure_free(stats);
    GstMapInfo map;
    if (!sending || !gst_buffer_map(buffer, &map, GST_MAP_READ)) return GST_PAD_PROBE_OK;
    const std::optional<std::uint8_t> fraction = FractionLostOf(map.data, map.size, ssrc);
    gst_buffer_unmap(buffer, &map);
    if (!fraction) return GST_PAD_PROBE_OK;
    const int next = NextExpectedLoss(feedback->expected, *fraction);
    if (next == feedback->expected) return GST_PAD_PROBE_OK;
    feedback->expected = next;
    g_object_set(feedback->encoder.get(), feedback->property, next, nullptr);
    return GST_PAD_PROBE_OK;
}

// The encoder that now follows the reports, or null.
GstRef<GstElement> FollowReportedLoss(RtpPipeline& pipeline, const char* property) {
    auto feedback =
        std::make_unique<LossFeedback>(LossFeedback{pipeline.Find("encoder"), pipeline.Find("pay"), property});
    GstRef<GstPad> reports(gst_element_get_static_pad(pipeline.Rtpbin(), "recv_rtcp_sink_0"));
    if (!feedback->encoder || !feedback->pay || !reports) return {};
    GstRef<GstElement> encoder(GST_ELEMENT(gst_object_ref(feedback->encoder.get())));
    gst_pad_add_probe(reports.get(), GST_PAD_PROBE_TYPE_BUFFER, OnFarEndReport, feedback.release(),
                      [](gpointer p) { delete static_cast<LossFeedback*>(p); });
    return encoder;
}

}  // namespace

struct AudioSession::Pipeline {
    std::unique_ptr<RtpPipeline> rtp;
    GstRef<GstElement> lossEncoder;  // an encoder following the far end's reports, or null
    const char* lossProperty = nullptr;
};

base::Result<std::unique_ptr<AudioSession>> AudioSession::Start(const AudioSessionConfig& config,
                                                                AudioSessionEvents events) {
    KORVANE_ON_MEDIA_WORKER();
    const RtpCodec& agreed = config.line.codec;
    const Codec* codec = FindCodec(MediaKind::Audio, agreed.name);
    if (codec == nullptr) {
        return base::Fail("unsupported codec " + agreed.name);
    }

    const int pt = agreed.sendPayloadType;
    const bool fec = agreed.parameters.inbandFec;
    std::string desc = "rtpbin name=rtpbin latency=" + std::to_string(config.latencyMs) +
                       (codec->concealsLoss ? " do-lost=true" : "") + " udpsrc name=rtpsrc caps=\"" +
                       codec->RtpCaps(agreed.receivePayloadType) + "\"" +
                       " udpsrc name=rtcpsrc udpsink name=rtcpsink sync=false async=false";
    const DeviceBranches devices = BuildDeviceBranches(
        {config.send && !config.testSource ? "autoaudiosrc" : "", config.receive && !config.testSink ? "autoaudiosink" : ""},
        config.voice);
    // Without a receive branch nothing is decoded, so a line can send on a machine that
    // lacks the decoder; what a far end sends anyway is taken and dropped.
    if (config.receive)
        desc += " " + codec->ReceiveBranch() + " ! " +
                (config.testSink ? "audioconvert ! audioresample ! fakesink sync=false async=false" : devices.playback);
    else
        desc += " fakesink name=depay sync=false async=false";
    if (config.send) {
        desc += " " + (config.testSource ? TestToneDescription() + " ! audioconvert ! audioresample" : devices.capture) +
                " ! audio/x-raw,rate=" + std::to_string(codec->sampleRate) + ",channels=1 ! " +
                codec->SendBranch({.inbandFec = fec}, pt) + " udpsink name=rtpsink sync=false async=false";
    }

    base::Result<std::unique_ptr<RtpPipeline>> parsed = RtpPipeline::Parse(desc);
    if (!parsed) return parsed.failure();
    std::unique_ptr<RtpPipeline> rtp = std::move(*parsed);
    std::unique_ptr<AudioSession> session(new AudioSession());
    session->m_shared = std::make_shared<Shared>();
    RtpFlow& flow = session->m_shared->flow;
    flow.sending = std::move(events.sending);
    flow.receiving = std::move(events.receiving);
    flow.failed = std::move(events.failed);
    session->m_pipeline = std::make_unique<Pipeline>();
    session->m_pipeline->rtp = std::move(rtp);
    RtpPipeline& pipeline = *session->m_pipeline->rtp;

    base::Status started = pipeline.Attach({config.rtpFd, config.rtcpFd, config.line}, &flow, {});
    if (started && codec->lossProperty != nullptr && fec && config.send) {
        session->m_pipeline->lossEncoder = FollowReportedLoss(pipeline, codec->lossProperty);
        session->m_pipeline->lossProperty = codec->lossProperty;
    }
    if (started) started = pipeline.Play();
    if (!started) return started.failure();  // the destructor tears the pipeline down
    return session;
}

AudioSession::AudioSession() = default;

AudioSession::~AudioSession() { Stop(); }

void AudioSession::Stop() { m_pipeline.reset(); }

int AudioSession::ExpectedLossPercent() const {
    if (!m_pipeline || !m_pipeline->lossEncoder) return 0;
    gint percent = 0;
    g_object_get(m_pipeline->lossEncoder.get(), m_pipeline->lossProperty, &percent, nullptr);
    return percent;
}

}  // namespace korvane::media
