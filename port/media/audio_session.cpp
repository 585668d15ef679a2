#include "port/media/audio_session.h"

#include <gio/gio.h>
#include <gst/gst.h>
#include <netdb.h>
#include <unistd.h>

#include <chrono>
#include <strings.h>

namespace korvane::media {

namespace {

struct CodecElements {
    const char* name;
    const char* encoder;
    const char* payloader;
    const char* depayloader;
    const char* decoder;
    const char* encodingName;
    int rate;
};

constexpr CodecElements kCodecs[] = {
    {"opus", "opusenc", "rtpopuspay", "rtpopusdepay", "opusdec", "OPUS", 48000},
    {"PCMU", "mulawenc", "rtppcmupay", "rtppcmudepay", "mulawdec", "PCMU", 8000},
    {"PCMA", "alawenc", "rtppcmapay", "rtppcmadepay", "alawdec", "PCMA", 8000},
};

const CodecElements* FindCodec(const std::string& name) {
    for (const CodecElements& c : kCodecs)
        if (strcasecmp(c.name, name.c_str()) == 0) return &c;
    return nullptr;
}

std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool NumericHost(const sockaddr_storage& sa, std::string* host, int* port) {
    char h[NI_MAXHOST];
    char p[NI_MAXSERV];
    socklen_t len = sa.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&sa), len, h, sizeof h, p, sizeof p,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return false;
    *host = h;
    *port = std::atoi(p);
    return true;
}

GSocket* SocketFromFd(int fd) {
    int copy = dup(fd);
    if (copy < 0) return nullptr;
    GError* error = nullptr;
    GSocket* socket = g_socket_new_from_fd(copy, &error);
    if (socket == nullptr) {
        g_clear_error(&error);
        close(copy);
    }
    return socket;
}

GstPadProbeReturn OnReceived(GstPad*, GstPadProbeInfo*, gpointer data) {
    auto* shared = static_cast<AudioSession::Shared*>(data);
    shared->lastReceived.store(NowNs(), std::memory_order_relaxed);
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn OnRtpReceived(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    auto* shared = static_cast<AudioSession::Shared*>(data);
    OnReceived(pad, info, data);
    shared->lastRtp.store(NowNs(), std::memory_order_relaxed);
    if (!shared->received.exchange(true) && shared->events.receiving) shared->events.receiving();
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn OnRtpSent(GstPad*, GstPadProbeInfo*, gpointer data) {
    auto* shared = static_cast<AudioSession::Shared*>(data);
    if (!shared->sent.exchange(true) && shared->events.sending) shared->events.sending();
    return GST_PAD_PROBE_REMOVE;
}

GstBusSyncReply OnBusMessage(GstBus*, GstMessage* message, gpointer data) {
    auto* shared = static_cast<AudioSession::Shared*>(data);
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR && shared->events.failed) {
        GError* error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        shared->events.failed(error != nullptr ? error->message : "media error");
        g_clear_error(&error);
    }
    // Nothing reads the bus otherwise: drop every message so none piles up. A sync
    // handler that drops a message owns it, and each message holds its source element:
    // one not unreffed here keeps the whole pipeline alive after the call.
    gst_message_unref(message);
    return GST_BUS_DROP;
}

void OnRtpbinPad(GstElement*, GstPad* pad, gpointer data) {
    auto* depay = static_cast<GstElement*>(data);
    gchar* name = gst_pad_get_name(pad);
    bool isReceive = g_str_has_prefix(name, "recv_rtp_src_");
    g_free(name);
    if (!isReceive) return;
    GstPad* sink = gst_element_get_static_pad(depay, "sink");
    if (sink != nullptr) {
        if (!gst_pad_is_linked(sink)) gst_pad_link(pad, sink);
        gst_object_unref(sink);
    }
}

void AddProbe(GstElement* element, const char* padName, GstPadProbeType type, GstPadProbeCallback cb,
              AudioSession::Shared* shared) {
    GstPad* pad = gst_element_get_static_pad(element, padName);
    if (pad == nullptr) return;
    gst_pad_add_probe(pad, type, cb, shared, nullptr);
    gst_object_unref(pad);
}

}  // namespace

bool IsSupportedAudioCodec(const std::string& name) { return FindCodec(name) != nullptr; }

struct AudioSession::Pipeline {
    GstElement* pipeline = nullptr;
};

std::unique_ptr<AudioSession> AudioSession::Start(const AudioSessionConfig& config, AudioSessionEvents events,
                                                  std::string* error) {
    const CodecElements* codec = FindCodec(config.codec.name);
    if (codec == nullptr) {
        *error = "unsupported codec " + config.codec.name;
        return nullptr;
    }
    std::string rtpHost, rtcpHost;
    int rtpPort = 0, rtcpPort = 0;
    if (!NumericHost(config.remoteRtp, &rtpHost, &rtpPort) || !NumericHost(config.remoteRtcp, &rtcpHost, &rtcpPort)) {
        *error = "bad remote media address";
        return nullptr;
    }

    const int pt = config.codec.payloadType;
    std::string desc = "rtpbin name=rtpbin latency=" + std::to_string(config.latencyMs) +
                       " udpsrc name=rtpsrc caps=\"application/x-rtp,media=audio,clock-rate=" +
                       std::to_string(codec->rate) + ",encoding-name=" + codec->encodingName +
                       ",payload=" + std::to_string(config.receivePayloadType) + "\" ! rtpbin.recv_rtp_sink_0" +
                       " udpsrc name=rtcpsrc ! rtpbin.recv_rtcp_sink_0" +
                       " rtpbin.send_rtcp_src_0 ! udpsink name=rtcpsink sync=false async=false" + " " +
                       codec->depayloader + " name=depay ! " + codec->decoder +
                       " ! audioconvert ! audioresample ! " +
                       (config.receive && !config.testSink ? "autoaudiosink" : "fakesink sync=false async=false");
    if (config.send) {
        desc += std::string(" ") +
                (config.testSource ? "audiotestsrc is-live=true wave=sine freq=440 volume=0.1" : "autoaudiosrc") +
                " ! audioconvert ! audioresample ! audio/x-raw,rate=" + std::to_string(codec->rate) +
                ",channels=1 ! " + codec->encoder + " ! " + codec->payloader + " pt=" + std::to_string(pt) +
                " ! rtpbin.send_rtp_sink_0 rtpbin.send_rtp_src_0 ! udpsink name=rtpsink sync=false async=false";
    }

    GError* parseError = nullptr;
    GstElement* pipeline = gst_parse_launch(desc.c_str(), &parseError);
    if (pipeline == nullptr || parseError != nullptr) {
        *error = parseError != nullptr ? parseError->message : "pipeline could not be built";
        g_clear_error(&parseError);
        if (pipeline != nullptr) gst_object_unref(pipeline);
        return nullptr;
    }

    std::unique_ptr<AudioSession> session(new AudioSession());
    session->m_shared = std::make_shared<Shared>();
    session->m_shared->events = std::move(events);
    session->m_pipeline = new Pipeline{pipeline};
    Shared* shared = session->m_shared.get();

    GstBus* bus = gst_element_get_bus(pipeline);
    gst_bus_set_sync_handler(bus, OnBusMessage, shared, nullptr);
    gst_object_unref(bus);

    GSocket* rtpSocket = SocketFromFd(config.rtpFd);
    GSocket* rtcpSocket = SocketFromFd(config.rtcpFd);
    if (rtpSocket == nullptr || rtcpSocket == nullptr) {
        if (rtpSocket != nullptr) g_object_unref(rtpSocket);
        if (rtcpSocket != nullptr) g_object_unref(rtcpSocket);
        *error = "media sockets unavailable";
        return nullptr;  // the destructor tears the pipeline down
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

    // rtpbin and payloaders may push buffer lists: a probe on single buffers alone could
    // miss every packet.
    constexpr auto kData = static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST);
    AddProbe(rtpsrc, "src", kData, OnRtpReceived, shared);
    AddProbe(rtcpsrc, "src", kData, OnReceived, shared);
    if (rtpsink != nullptr) AddProbe(rtpsink, "sink", kData, OnRtpSent, shared);
    g_signal_connect(rtpbin, "pad-added", G_CALLBACK(OnRtpbinPad), depay);

    for (GstElement* e : {rtpsrc, rtcpsrc, rtcpsink, rtpsink, rtpbin, depay})
        if (e != nullptr) gst_object_unref(e);

    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        *error = "pipeline could not start";
        return nullptr;
    }
    return session;
}

AudioSession::~AudioSession() {
    if (m_pipeline == nullptr) return;
    gst_element_set_state(m_pipeline->pipeline, GST_STATE_NULL);
    GstBus* bus = gst_element_get_bus(m_pipeline->pipeline);
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
    gst_object_unref(m_pipeline->pipeline);
    delete m_pipeline;
}

}  // namespace korvane::media
