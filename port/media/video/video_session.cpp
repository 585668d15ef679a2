#include "port/media/video/video_session.h"

#include <gio/gio.h>
#include <gst/app/gstappsink.h>
#include <gst/video/video.h>
#include <netdb.h>
#include <unistd.h>

#include <utility>

#include "port/media/elements.h"
#include "port/media/far_end_filter.h"
#include "port/media/rtp_flow.h"
#include "port/media/video/frame_stamp.h"
#include "port/media/video/gst_ref.h"
#include "port/media/video/video_window_terminal.h"

namespace korvane::media::video {

namespace {

struct GSocketUnref {
    void operator()(GSocket* s) const { g_object_unref(s); }
};
using SocketRef = std::unique_ptr<GSocket, GSocketUnref>;

SocketRef SocketRefFromFd(int fd) { return SocketRef(SocketFromFd(fd)); }

const char* ValidationError(const VideoSessionConfig& c) {
    if (!c.send && !c.receive) return "a video session needs a direction";
    if (c.payloadType < 0 || c.payloadType > 127 || c.receivePayloadType < 0 || c.receivePayloadType > 127)
        return "bad payload type";
    if (c.rtpFd < 0 || c.rtcpFd < 0) return "media sockets missing";
    if (c.width < 16 || c.height < 16 || c.width > kMaxFrameSide || c.height > kMaxFrameSide)
        return "bad picture size";
    if (c.framesPerSecond < 1 || c.framesPerSecond > 120) return "bad frame rate";
    if (c.bitrateKbps < 16 || c.bitrateKbps > 100000) return "bad bit rate";
    if (c.keyframeInterval < 0 || c.keyframeInterval > 1000000) return "bad keyframe interval";
    if (c.latencyMs < 0 || c.latencyMs > 10000) return "bad jitter buffer latency";
    if (c.send && c.source == VideoSourceKind::Camera && c.cameraDevice.empty()) return "no camera device";
    return nullptr;
}

// Everything but texts and sockets, which are set as properties: nothing from outside is
// parsed as pipeline syntax.
std::string Describe(const VideoSessionConfig& c) {
    const std::string raw = "video/x-raw,width=" + std::to_string(c.width) + ",height=" + std::to_string(c.height) +
                            ",framerate=" + std::to_string(c.framesPerSecond) + "/1,pixel-aspect-ratio=1/1";
    // No drop-on-latency: a keyframe spans many packets and the next frame may arrive before
    // its timer fires, so the queue briefly exceeds a latency below one frame interval; it
    // would then drop the keyframe's head, and the far end's picture waits for a PLI.
    std::string d = "rtpbin name=rtpbin rtp-profile=avpf do-lost=true latency=" +
                    std::to_string(c.latencyMs) +
                    " udpsrc name=rtpsrc ! rtpbin.recv_rtp_sink_0"
                    " udpsrc name=rtcpsrc ! rtpbin.recv_rtcp_sink_0"
                    " rtpbin.send_rtcp_src_0 ! udpsink name=rtcpsink sync=false async=false";
    if (c.receive)
        d += " rtpvp8depay name=depay request-keyframe=true wait-for-keyframe=true ! vp8dec"
             " ! videoconvert ! video/x-raw,format=BGRx"
             " ! appsink name=rendersink sync=false max-buffers=1 drop=true";
    else
        d += " fakesink name=depay sync=false async=false";  // takes what a far end sends anyway
    if (!c.send) return d;

    if (c.source == VideoSourceKind::TestPattern)
        // Scrolling, so a frozen picture shows; the label says whose picture it is; I420,
        // so the capture-time stamp can be drawn into its luma plane.
        d += " videotestsrc name=source is-live=true pattern=smpte horizontal-speed=4 ! " + raw + ",format=I420" +
             // The label is decoration: without its element the pattern goes out bare.
             (HaveElement("textoverlay")
                  ? " ! textoverlay name=label halignment=left valignment=bottom shaded-background=true"
                  : "");
    else
        d += " v4l2src name=source ! videoconvert ! videoscale ! videorate ! " + raw;
    d += " ! tee name=split";
    if (c.preview != nullptr)
        d += " split. ! queue leaky=downstream max-size-buffers=2 max-size-bytes=0 max-size-time=0"
             " ! videoconvert ! video/x-raw,format=BGRx"
             " ! appsink name=previewsink sync=false max-buffers=1 drop=true";
    // libvpx's threads wait for each other's rows by spinning; at CIF one thread keeps up
    // easily and a second only burns a core. Bigger pictures get a second thread.
    const int encoderThreads = c.width * c.height > 640 * 480 ? 2 : 1;
    d += " split. ! queue leaky=downstream max-size-buffers=2 max-size-bytes=0 max-size-time=0"
         " ! valve name=gate drop=" +
         std::string(c.sending ? "false" : "true") +
         " ! videoconvert ! video/x-raw,format=I420"
         " ! vp8enc name=encoder deadline=1 cpu-used=8 lag-in-frames=0 end-usage=cbr threads=" +
         std::to_string(encoderThreads) + " error-resilient=default target-bitrate=" +
         std::to_string(c.bitrateKbps * 1000) +
         (c.keyframeInterval > 0 ? " keyframe-mode=auto keyframe-max-dist=" + std::to_string(c.keyframeInterval)
                                 : std::string(" keyframe-mode=disabled")) +
         " ! rtpvp8pay name=pay picture-id-mode=15-bit mtu=1200 pt=" + std::to_string(c.payloadType) +
         " ! rtpbin.send_rtp_sink_0 rtpbin.send_rtp_src_0 ! udpsink name=rtpsink sync=false async=false";
    return d;
}

}  // namespace

struct SinkTarget {
    VideoSession::Shared* shared = nullptr;
    VideoWindowTerminal* terminal = nullptr;  // borrowed from Shared
    bool remote = false;
};

struct VideoSession::Shared {
    std::function<void()> firstFrame;
    RtpFlow flow;
    std::atomic<std::uint64_t> decoded{0};
    std::atomic<bool> sending{false};
    // One reference each, given back once the pipeline has stopped.
    VideoWindowTerminal* preview = nullptr;
    VideoWindowTerminal* render = nullptr;
    SinkTarget previewTarget;
    SinkTarget renderTarget;
};

struct VideoSession::Pipeline {
    GstRef<GstElement> pipeline;
    GstRef<GstElement> valve;    // null without a send branch
    GstRef<GstElement> encoder;  // null without a send branch
};

namespace {

GstFlowReturn OnSample(GstAppSink* sink, gpointer data) {
    auto* target = static_cast<SinkTarget*>(data);
    SampleRef sample(gst_app_sink_pull_sample(sink));
    if (!sample) return GST_FLOW_OK;
    GstVideoInfo info;
    GstCaps* caps = gst_sample_get_caps(sample.get());
    GstBuffer* buffer = gst_sample_get_buffer(sample.get());
    if (caps == nullptr || buffer == nullptr || !gst_video_info_from_caps(&info, caps)) return GST_FLOW_OK;
    GstVideoFrame frame;
    if (!gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) return GST_FLOW_OK;
    if (target->terminal != nullptr)
        target->terminal->PushFrame(VideoFrame{static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)),
                                                       GST_VIDEO_FRAME_WIDTH(&frame), GST_VIDEO_FRAME_HEIGHT(&frame),
                                                       GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0), PixelFormat::Bgrx});
    gst_video_frame_unmap(&frame);
    if (target->remote) {
        VideoSession::Shared* shared = target->shared;
        if (shared->decoded.fetch_add(1, std::memory_order_relaxed) == 0 && shared->firstFrame)
            shared->firstFrame();
    }
    return GST_FLOW_OK;
}

// Test pattern only: stamps each frame with its capture time, for the far end to read.
GstPadProbeReturn OnStampFrame(GstPad* pad, GstPadProbeInfo* info, gpointer) {
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (buffer == nullptr || caps == nullptr) {
        if (caps != nullptr) gst_caps_unref(caps);
        return GST_PAD_PROBE_OK;
    }
    GstVideoInfo videoInfo;
    bool known = gst_video_info_from_caps(&videoInfo, caps);
    gst_caps_unref(caps);
    if (!known || GST_VIDEO_INFO_FORMAT(&videoInfo) != GST_VIDEO_FORMAT_I420 ||
        GST_VIDEO_INFO_WIDTH(&videoInfo) < kStampWidth || GST_VIDEO_INFO_HEIGHT(&videoInfo) < kStampHeight)
        return GST_PAD_PROBE_OK;
    buffer = gst_buffer_make_writable(buffer);
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    GstVideoFrame frame;
    if (!gst_video_frame_map(&frame, &videoInfo, buffer, GST_MAP_WRITE)) return GST_PAD_PROBE_OK;
    DrawStamp(static_cast<std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)), GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0),
              StampNowMs());
    gst_video_frame_unmap(&frame);
    return GST_PAD_PROBE_OK;
}

void SetSampleCallback(GstElement* appsink, SinkTarget* target) {
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = OnSample;
    gst_app_sink_set_callbacks(GST_APP_SINK(appsink), &callbacks, target, nullptr);
}

void RequestKeyframe(GstElement* encoder) {
    GstRef<GstPad> src(gst_element_get_static_pad(encoder, "src"));
    if (src) gst_pad_send_event(src.get(), gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
}

}  // namespace

VideoSession::VideoSession() : m_shared(std::make_shared<Shared>()) {}

std::unique_ptr<VideoSession> VideoSession::Start(const VideoSessionConfig& config, VideoSessionEvents events,
                                                  std::string* error) {
    if (const char* invalid = ValidationError(config)) {
        *error = invalid;
        return nullptr;
    }
    std::string rtpHost, rtcpHost;
    int rtpPort = 0, rtcpPort = 0;
    if (!NumericHost(config.remoteRtp, &rtpHost, &rtpPort) || !NumericHost(config.remoteRtcp, &rtcpHost, &rtcpPort)) {
        *error = "bad remote media address";
        return nullptr;
    }
    SocketRef rtpSocket = SocketRefFromFd(config.rtpFd);
    SocketRef rtcpSocket = SocketRefFromFd(config.rtcpFd);
    if (!rtpSocket || !rtcpSocket) {
        *error = "media sockets unavailable";
        return nullptr;
    }

    GError* parseError = nullptr;
    GstElement* parsed = gst_parse_launch(Describe(config).c_str(), &parseError);
    if (parsed != nullptr) gst_object_ref_sink(parsed);
    GstRef<GstElement> pipeline(parsed);
    if (!pipeline || parseError != nullptr) {
        *error = parseError != nullptr ? parseError->message : "video pipeline could not be built";
        g_clear_error(&parseError);
        return nullptr;
    }

    std::unique_ptr<VideoSession> session(new VideoSession());
    Shared* shared = session->m_shared.get();
    shared->flow.sending = std::move(events.sending);
    shared->flow.receiving = std::move(events.receiving);
    shared->flow.failed = std::move(events.failed);
    shared->flow.failureText = "video error";
    shared->firstFrame = std::move(events.firstFrame);
    shared->sending = config.send && config.sending;
    if (config.send && config.preview != nullptr) {
        config.preview->AddRef();
        shared->preview = config.preview;
    }
    if (config.receive && config.render != nullptr) {
        config.render->AddRef();
        shared->render = config.render;
    }
    shared->previewTarget = SinkTarget{shared, shared->preview, false};
    shared->renderTarget = SinkTarget{shared, shared->render, true};

    GstElement* bin = pipeline.get();
    auto byName = [bin](const char* name) { return GstRef<GstElement>(gst_bin_get_by_name(GST_BIN(bin), name)); };
    GstRef<GstElement> rtpsrc = byName("rtpsrc");
    GstRef<GstElement> rtcpsrc = byName("rtcpsrc");
    GstRef<GstElement> rtcpsink = byName("rtcpsink");
    GstRef<GstElement> rtpsink = byName("rtpsink");
    GstRef<GstElement> rtpbin = byName("rtpbin");
    GstRef<GstElement> depay = byName("depay");

    session->m_pipeline = std::make_unique<Pipeline>();
    session->m_pipeline->pipeline = std::move(pipeline);

    // The far end may ask for keyframes (PLI, FIR); so do we when one is missing.
    GstCaps* rtpCaps = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "clock-rate",
                                           G_TYPE_INT, 90000, "encoding-name", G_TYPE_STRING, "VP8", "payload",
                                           G_TYPE_INT, config.receivePayloadType, "rtcp-fb-nack-pli", G_TYPE_BOOLEAN,
                                           TRUE, "rtcp-fb-ccm-fir", G_TYPE_BOOLEAN, TRUE, nullptr);
    g_object_set(rtpsrc.get(), "socket", rtpSocket.get(), "close-socket", FALSE, "caps", rtpCaps, nullptr);
    gst_caps_unref(rtpCaps);
    g_object_set(rtcpsrc.get(), "socket", rtcpSocket.get(), "close-socket", FALSE, nullptr);
    // Sent from the bound ports, so that the far end sees symmetric RTP.
    g_object_set(rtcpsink.get(), "socket", rtcpSocket.get(), "close-socket", FALSE, "host", rtcpHost.c_str(), "port",
                 rtcpPort, nullptr);
    if (rtpsink)
        g_object_set(rtpsink.get(), "socket", rtpSocket.get(), "close-socket", FALSE, "host", rtpHost.c_str(), "port",
                     rtpPort, nullptr);

    FilterFarEnd(rtpbin.get(), rtpsrc.get(), rtcpsrc.get(),
                 {config.remoteRtp, config.remoteRtcp, {config.receivePayloadType}});
    WatchRtpFlow(bin, rtpsrc.get(), rtcpsrc.get(), rtpsink.get(), &shared->flow);
    LinkReceivedStream(rtpbin.get(), depay.get());

    if (GstRef<GstElement> sink = byName("rendersink")) SetSampleCallback(sink.get(), &shared->renderTarget);
    if (GstRef<GstElement> sink = byName("previewsink")) SetSampleCallback(sink.get(), &shared->previewTarget);
    if (GstRef<GstElement> split = byName("split"); split && config.source == VideoSourceKind::TestPattern) {
        // Stamped after the label is drawn, so the stamp is what the far end reads.
        GstRef<GstPad> sink(gst_element_get_static_pad(split.get(), "sink"));
        if (sink) gst_pad_add_probe(sink.get(), GST_PAD_PROBE_TYPE_BUFFER, OnStampFrame, nullptr, nullptr);
    }
    if (GstRef<GstElement> label = byName("label")) {
        gchar* text = g_markup_escape_text(config.label.c_str(), -1);  // the overlay reads Pango markup
        g_object_set(label.get(), "text", text, "font-desc", "Sans Bold 14", nullptr);
        g_free(text);
    }
    if (config.send && config.source == VideoSourceKind::Camera)
        g_object_set(byName("source").get(), "device", config.cameraDevice.c_str(), nullptr);
    session->m_pipeline->valve = byName("gate");
    session->m_pipeline->encoder = byName("encoder");

    if (gst_element_set_state(bin, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        *error = "video pipeline could not start";
        return nullptr;  // the destructor stops what started
    }
    return session;
}

VideoSession::~VideoSession() { Stop(); }

void VideoSession::Stop() {
    if (m_pipeline && m_pipeline->pipeline) {
        GstElement* bin = m_pipeline->pipeline.get();
        gst_element_set_state(bin, GST_STATE_NULL);
        GstBus* bus = gst_element_get_bus(bin);
        gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
        gst_object_unref(bus);
    }
    m_pipeline.reset();
    // No streaming thread is left to push frames: the windows can go.
    if (VideoWindowTerminal* preview = std::exchange(m_shared->preview, nullptr)) preview->Release();
    if (VideoWindowTerminal* render = std::exchange(m_shared->render, nullptr)) render->Release();
}

void VideoSession::SetSending(bool sending) {
    if (!m_pipeline || !m_pipeline->valve) return;
    if (m_shared->sending.exchange(sending) == sending) return;
    g_object_set(m_pipeline->valve.get(), "drop", sending ? FALSE : TRUE, nullptr);
    // The far end needs a keyframe to start from; the first frame is one anyway.
    if (sending) RequestKeyframe(m_pipeline->encoder.get());
}

bool VideoSession::Sending() const { return m_shared->sending.load(); }

std::int64_t VideoSession::LastReceivedNs() const { return m_shared->flow.lastReceived.load(std::memory_order_relaxed); }

std::int64_t VideoSession::LastRtpNs() const { return m_shared->flow.lastRtp.load(std::memory_order_relaxed); }

std::uint64_t VideoSession::FramesDecoded() const { return m_shared->decoded.load(std::memory_order_relaxed); }

std::optional<std::string> ProbeCamera() {
    GstRef<GstDeviceMonitor> monitor(gst_device_monitor_new());
    GstCaps* raw = gst_caps_new_empty_simple("video/x-raw");
    gst_device_monitor_add_filter(monitor.get(), "Video/Source", raw);
    gst_caps_unref(raw);
    if (!gst_device_monitor_start(monitor.get())) return std::nullopt;
    std::optional<std::string> found;
    GList* devices = gst_device_monitor_get_devices(monitor.get());
    for (GList* d = devices; d != nullptr && !found; d = d->next) {
        GstStructure* props = gst_device_get_properties(GST_DEVICE(d->data));
        if (props == nullptr) continue;
        // Only V4L2 devices: v4l2src is what opens them.
        const char* api = gst_structure_get_string(props, "device.api");
        const char* path = gst_structure_get_string(props, "api.v4l2.path");
        if (path == nullptr) path = gst_structure_get_string(props, "device.path");
        if ((api == nullptr || g_strcmp0(api, "v4l2") == 0) && path != nullptr && g_str_has_prefix(path, "/dev/"))
            found = path;
        gst_structure_free(props);
    }
    g_list_free_full(devices, gst_object_unref);
    gst_device_monitor_stop(monitor.get());
    return found;
}

}  // namespace korvane::media::video
