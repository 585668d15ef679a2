#include "port/media/audio_session.h"

#include <gio/gio.h>
#include <gst/gst.h>
#include <netdb.h>
#include <strings.h>
#include <unistd.h>

#include <string_view>
#include <utility>

#include "port/media/elements.h"
#include "port/media/far_end_filter.h"

namespace korvane::media {

bool IsSupportedAudioCodec(const std::string& name) { return FindAudioCodec(name) != nullptr; }

// FEC helps only when the encoder expects loss: it then spends part of each packet on the
// previous one.
std::string OpusEncoderDescription(bool fec) {
    return fec ? "opusenc inband-fec=true packet-loss-percentage=10" : "opusenc";
}

std::string OpusDecoderDescription() { return "opusdec use-inband-fec=true plc=true"; }

struct AudioSession::Pipeline {
    GstElement* pipeline = nullptr;
};

base::Result<std::unique_ptr<AudioSession>> AudioSession::Start(const AudioSessionConfig& config,
                                                                AudioSessionEvents events) {
    const AudioCodecElements* codec = FindAudioCodec(config.codec.name);
    if (codec == nullptr) {
        return base::Fail("unsupported codec " + config.codec.name);
    }
    std::string rtpHost, rtcpHost;
    int rtpPort = 0, rtcpPort = 0;
    if (!NumericHost(config.remoteRtp, &rtpHost, &rtpPort) || !NumericHost(config.remoteRtcp, &rtcpHost, &rtcpPort)) {
        return base::Fail("bad remote media address");
    }

    const int pt = config.codec.payloadType;
    const bool opus = std::string_view(codec->name) == "opus";
    const std::string encoder = opus ? OpusEncoderDescription(config.fec) : codec->encoder;
    const std::string decoder = opus ? OpusDecoderDescription() : codec->decoder;
    // Lost packets are reported to the Opus decoder, which fills them from the next
    // packet's FEC or conceals them.
    std::string desc = "rtpbin name=rtpbin latency=" + std::to_string(config.latencyMs) +
                       (opus ? " do-lost=true" : "") +
                       " udpsrc name=rtpsrc caps=\"application/x-rtp,media=audio,clock-rate=" +
                       std::to_string(codec->rate) + ",encoding-name=" + codec->encodingName +
                       ",payload=" + std::to_string(config.receivePayloadType) + "\" ! rtpbin.recv_rtp_sink_0" +
                       " udpsrc name=rtcpsrc ! rtpbin.recv_rtcp_sink_0" +
                       " rtpbin.send_rtcp_src_0 ! udpsink name=rtcpsink sync=false async=false";
    // Without a receive branch nothing is decoded, so a line can send on a machine that
    // lacks the decoder; what a far end sends anyway is taken and dropped.
    if (config.receive)
        desc += std::string(" ") + codec->depayloader + " name=depay ! " + decoder +
                " ! audioconvert ! audioresample ! " +
                (config.testSink ? "fakesink sync=false async=false" : "autoaudiosink");
    else
        desc += " fakesink name=depay sync=false async=false";
    if (config.send) {
        desc += std::string(" ") +
                (config.testSource ? "audiotestsrc is-live=true wave=sine freq=440 volume=0.1" : "autoaudiosrc") +
                " ! audioconvert ! audioresample ! audio/x-raw,rate=" + std::to_string(codec->rate) +
                ",channels=1 ! " + encoder + " ! " + codec->payloader + " pt=" + std::to_string(pt) +
                " ! rtpbin.send_rtp_sink_0 rtpbin.send_rtp_src_0 ! udpsink name=rtpsink sync=false async=false";
    }

    GError* parseError = nullptr;
    GstElement* pipeline = gst_parse_launch(desc.c_str(), &parseError);
    if (pipeline == nullptr || parseError != nullptr) {
        std::string error = parseError != nullptr ? parseError->message : "pipeline could not be built";
        g_clear_error(&parseError);
        if (pipeline != nullptr) gst_object_unref(pipeline);
        return base::Fail(error);
    }

    std::unique_ptr<AudioSession> session(new AudioSession());
    session->m_shared = std::make_shared<Shared>();
    RtpFlow& flow = session->m_shared->flow;
    flow.sending = std::move(events.sending);
    flow.receiving = std::move(events.receiving);
    flow.failed = std::move(events.failed);
    session->m_pipeline = new Pipeline{pipeline};

    GSocket* rtpSocket = SocketFromFd(config.rtpFd);
    GSocket* rtcpSocket = SocketFromFd(config.rtcpFd);
    if (rtpSocket == nullptr || rtcpSocket == nullptr) {
        if (rtpSocket != nullptr) g_object_unref(rtpSocket);
        if (rtcpSocket != nullptr) g_object_unref(rtcpSocket);
        return base::Fail("media sockets unavailable");  // the destructor tears the pipeline down
    }

    auto byName = [pipeline](const char* name) { return gst_bin_get_by_name(GST_BIN(pipeline), name); };
    GstElement* rtpsrc = byName("rtpsrc");
    GstElement* rtcpsrc = byName("rtcpsrc");
    GstElement* rtcpsink = byName("rtcpsink");
    GstElement* rtpsink = byName("rtpsink");
    GstElement* rtpbin = byName("rtpbin");
    GstElement* depay = byName("depay");

    g_object_set(rtpsrc, "socket", rtpSocket, "close-socket", FALSE, nullptr);
    g_object_set(rtcpsrc, "socket", rtcpSocket, "close-socket", FALSE, nullptr);
    g_object_set(rtcpsink, "socket", rtcpSocket, "close-socket", FALSE, "host", rtcpHost.c_str(), "port", rtcpPort,
                 nullptr);
    if (rtpsink != nullptr)
        g_object_set(rtpsink, "socket", rtpSocket, "close-socket", FALSE, "host", rtpHost.c_str(), "port", rtpPort,
                     nullptr);
    g_object_unref(rtpSocket);
    g_object_unref(rtcpSocket);

    FilterFarEnd(rtpbin, rtpsrc, rtcpsrc, {config.remoteRtp, config.remoteRtcp, {config.receivePayloadType}});
    WatchRtpFlow(pipeline, rtpsrc, rtcpsrc, rtpsink, &flow);
    LinkReceivedStream(rtpbin, depay);

    for (GstElement* e : {rtpsrc, rtcpsrc, rtcpsink, rtpsink, rtpbin, depay})
        if (e != nullptr) gst_object_unref(e);

    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        return base::Fail("pipeline could not start");
    }
    return session;
}

AudioSession::~AudioSession() { Stop(); }

void AudioSession::Stop() {
    if (m_pipeline == nullptr) return;
    gst_element_set_state(m_pipeline->pipeline, GST_STATE_NULL);
    GstBus* bus = gst_element_get_bus(m_pipeline->pipeline);
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
    gst_object_unref(m_pipeline->pipeline);
    delete std::exchange(m_pipeline, nullptr);
}

}  // namespace korvane::media
