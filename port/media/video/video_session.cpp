#include "port/media/video/video_session.h"

#include <gst/app/gstappsink.h>
#include <gst/video/video.h>

#include <algorithm>
#include <utility>

#include "port/media/elements.h"
#include "port/media/gst_ref.h"
#include "port/media/rtp_pipeline.h"
#include "port/media/srtp_protection.h"
#include "port/media/thread_check.h"
#include "port/media/video/frame_stamp.h"
#include "port/media/video/label_overlay.h"
#include "port/media/video/rate_follower.h"
#include "port/media/video/video_window_terminal.h"

namespace korvane::media::video {

namespace {

const char* ValidationError(const VideoSessionConfig& c) {
    if (!c.send && !c.receive) return "a video session needs a direction";
    const RtpCodec& codec = c.line.codec;
    if (FindCodec(MediaKind::Video, codec.name) == nullptr) return "unsupported codec";
    auto badType = [](int pt) { return pt < 0 || pt > 127; };
    if (badType(codec.sendPayloadType) || badType(codec.receivePayloadType)) return "bad payload type";
    // An rtx type is -1 (none) or a type of its own.
    auto badRtx = [&](int rtx, int media) { return rtx != -1 && (badType(rtx) || rtx == media); };
    if (badRtx(codec.sendRtxPayloadType, codec.sendPayloadType) ||
        badRtx(codec.receiveRtxPayloadType, codec.receivePayloadType))
        return "bad retransmission payload type";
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

std::string RawCaps(const VideoSessionConfig& c) {
    return "video/x-raw,format=I420,width=" + std::to_string(c.width) + ",height=" + std::to_string(c.height) +
           ",framerate=" + std::to_string(c.framesPerSecond) + "/1,pixel-aspect-ratio=1/1";
}

EncoderSettings EncoderSettingsOf(const VideoSessionConfig& c) {
    return {.width = c.width,
            .height = c.height,
            .framesPerSecond = c.framesPerSecond,
            .bitrateKbps = CeilingKbps(c),
            .keyframeInterval = c.keyframeInterval,
            .fastest = c.encoderSpeed == EncoderSpeed::Fast,
            .farEnd = c.line.codec.parameters};
}

// Retransmission needs both of rtpbin's helpers; without them the call goes on as one
// that negotiated none.
bool CanResend(const VideoSessionConfig& c) {
    return c.send && c.line.codec.sendRtxPayloadType >= 0 && HaveElement("rtprtxsend");
}
bool CanAskForResends(const VideoSessionConfig& c) {
    return c.receive && c.line.feedback.nack && c.line.codec.receiveRtxPayloadType >= 0 &&
           HaveElement("rtprtxreceive");
}

// A still pattern is drawn and labelled once, then sent again and again; a moving one
// is drawn for every frame. The label and the stamp are put on by a probe (MarkFrames).
std::string TestSource(const VideoSessionConfig& c) {
    const bool still = c.pattern == TestPattern::Still;
    const bool frozen = still && HaveElement("imagefreeze");
    std::string d = "videotestsrc name=source pattern=smpte " +
                    std::string(frozen ? "num-buffers=1" : still ? "is-live=true" : "is-live=true horizontal-speed=4") +
                    " ! " + RawCaps(c);
    if (frozen) d += " ! imagefreeze is-live=true ! " + RawCaps(c);
    return d;
}

// Everything but texts, which are set as properties: nothing from outside is parsed as
// pipeline syntax. Pictures stay I420 from source or decoder to the windows, which convert
// them once, to the size they paint.
std::string ReceiveDescription(const VideoSessionConfig& c, const Codec& codec) {
    if (c.render != nullptr)
        return codec.ReceiveBranch() +
               " ! appsink name=rendersink caps=video/x-raw,format=I420 sync=false enable-last-sample=false"
               " max-buffers=1 drop=true";
    // Decoded for the first-frame news and the counts, shown nowhere.
    return codec.ReceiveBranch() + " ! fakesink name=rendersink sync=false async=false signal-handoffs=true";
}

std::string SendDescription(const VideoSessionConfig& c, const Codec& codec) {
    std::string d = c.source == VideoSourceKind::TestPattern
                        ? TestSource(c)
                        : "v4l2src name=source ! videoconvert ! videoscale ! videorate ! " + RawCaps(c);
    // The source's thread encodes: at CIF a frame takes a few milliseconds, and a queue
    // before the encoder would add a thread and a hand-over per frame. The preview needs
    // no queue either: its sink only hands the frame to the window, which never waits for
    // the UI thread, so a busy UI cannot hold back what is sent. Nor does the sink wait to
    // preroll, which would hold the source's thread and so the encoder. Neither window's
    // sink keeps a last sample: the window holds the frame it paints, and a camera has
    // only a few buffers to go round.
    if (c.preview != nullptr)
        d += " ! tee name=split split."
             " ! appsink name=previewsink sync=false async=false enable-last-sample=false max-buffers=1 drop=true"
             " split.";
    return d + " ! valve name=gate drop=" + std::string(c.sending ? "false" : "true") + " ! " +
           codec.SendBranch(EncoderSettingsOf(c), c.line.codec.sendPayloadType);
}

// No drop-on-latency: a keyframe spans many packets and the next frame may arrive before
// its timer fires, so the queue briefly exceeds a latency below one frame interval; it
// would then drop the keyframe's head, and the far end's picture waits for a PLI.
// Asking for lost packets, the jitter buffer waits long enough for two or three tries;
// it holds frames back only while a packet is missing, so a clean stream keeps its delay.
void SetUpRtpbin(GstElement* rtpbin, const VideoSessionConfig& c, const Codec& codec) {
    const int latency = CanAskForResends(c) ? std::max(c.latencyMs, kRetransmissionLatencyMs) : c.latencyMs;
    gst_util_set_object_arg(G_OBJECT(rtpbin), "rtp-profile", "avpf");
    g_object_set(rtpbin, "latency", static_cast<guint>(latency), "do-lost", codec.concealsLoss ? TRUE : FALSE,
                 "do-retransmission", CanAskForResends(c) ? TRUE : FALSE, nullptr);
}

}  // namespace

// The payload types the far end sends: its media, and its retransmissions of them.
struct PtMap {
    const Codec* codec = nullptr;
    int media = -1;
    int rtx = -1;  // -1: none
    int apt = -1;  // what rtx resends
    CodecParameters farEnd;  // what the far end's parameters add to its caps
};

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
    // Given back once the pipeline has stopped.
    com::ComPtr<VideoWindowTerminal> preview;
    com::ComPtr<VideoWindowTerminal> render;
    SinkTarget previewTarget;
    SinkTarget renderTarget;
    std::unique_ptr<PtMap> ptMap;  // read by rtpbin's signal while the pipeline runs
};

struct VideoSession::Pipeline {
    std::unique_ptr<RtpPipeline> rtp;
    GstRef<GstElement> valve;    // null without a send branch
    GstRef<GstElement> encoder;  // null without a send branch
    GstRef<GstElement> rtxSend;     // null without retransmission
    GstRef<GstElement> rtxReceive;  // null without retransmission
    // Gone before rtp: it lets go of rtpbin's session once the pipeline has stopped.
    std::unique_ptr<RateFollower> rate;  // null without a send branch
    RateTargets fixed;                   // what a session without one sends at
    const char* rateProperty = nullptr;  // the encoder's (codecs.h)
};

namespace {

// A decoded picture mapped for a window, kept until the window lets it go: the window
// paints from the decoder's own memory.
struct MappedSample {
    GstVideoFrame frame{};
    SampleRef sample;
    ~MappedSample() { gst_video_frame_unmap(&frame); }
};

void CountDecoded(SinkTarget* target) {
    if (!target->remote) return;
    VideoSession::Shared* shared = target->shared;
    if (shared->decoded.fetch_add(1, std::memory_order_relaxed) == 0 && shared->firstFrame) shared->firstFrame();
}

GstFlowReturn OnSample(GstAppSink* sink, gpointer data) {
    auto* target = static_cast<SinkTarget*>(data);
    SampleRef sample(gst_app_sink_pull_sample(sink));
    if (!sample) return GST_FLOW_OK;
    GstVideoInfo info;
    GstCaps* caps = gst_sample_get_caps(sample.get());
    GstBuffer* buffer = gst_sample_get_buffer(sample.get());
    if (caps == nullptr || buffer == nullptr || !gst_video_info_from_caps(&info, caps) ||
        GST_VIDEO_INFO_FORMAT(&info) != GST_VIDEO_FORMAT_I420)
        return GST_FLOW_OK;
    auto mapped = std::make_shared<MappedSample>();
    if (!gst_video_frame_map(&mapped->frame, &info, buffer, GST_MAP_READ)) return GST_FLOW_OK;
    mapped->sample = std::move(sample);
    if (target->terminal != nullptr) {
        const GstVideoFrame& f = mapped->frame;
        VideoFrame frame{static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&f, 0)),
                         GST_VIDEO_FRAME_WIDTH(&f), GST_VIDEO_FRAME_HEIGHT(&f), GST_VIDEO_FRAME_PLANE_STRIDE(&f, 0),
                         PixelFormat::I420};
        frame.u = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&f, 1));
        frame.v = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&f, 2));
        frame.chromaStride = GST_VIDEO_FRAME_PLANE_STRIDE(&f, 1);
        frame.owner = std::move(mapped);
        target->terminal->PushFrame(frame);
    }
    CountDecoded(target);
    return GST_FLOW_OK;
}

void OnDecodedUnshown(GstElement*, GstBuffer*, GstPad*, gpointer data) { CountDecoded(static_cast<SinkTarget*>(data)); }

// What a test-pattern frame carries before it is encoded: the label, then (moving pattern
// only) its capture time, for the far end to read; the stamp goes last to stay readable.
struct FrameMarks {
    GstVideoInfo info;  // the source's caps, fixed by its capsfilter
    std::shared_ptr<const LabelOverlay> label;
    bool stamp = false;
};

GstPadProbeReturn OnMarkFrame(GstPad*, GstPadProbeInfo* info, gpointer data) {
    const auto* marks = static_cast<const FrameMarks*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (buffer == nullptr) return GST_PAD_PROBE_OK;
    buffer = gst_buffer_make_writable(buffer);
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    GstVideoFrame frame;
    if (!gst_video_frame_map(&frame, &marks->info, buffer, GST_MAP_WRITE)) return GST_PAD_PROBE_OK;
    auto plane = [&](int i) { return static_cast<std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, i)); };
    const int lumaStride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
    if (marks->label)
        marks->label->BlendInto(plane(0), lumaStride, plane(1), plane(2), GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 1));
    if (marks->stamp) DrawStamp(plane(0), lumaStride, StampNowMs());
    gst_video_frame_unmap(&frame);
    return GST_PAD_PROBE_OK;
}

void MarkFrames(GstElement* source, const VideoSessionConfig& c) {
    auto marks = std::make_unique<FrameMarks>();
    if (!gst_video_info_set_format(&marks->info, GST_VIDEO_FORMAT_I420, static_cast<guint>(c.width),
                                   static_cast<guint>(c.height)))
        return;
    marks->label = LabelOverlay::For(c.label, c.width, c.height);
    marks->stamp = c.pattern == TestPattern::Moving && c.width >= kStampWidth && c.height >= kStampHeight;
    if (!marks->label && !marks->stamp) return;
    GstRef<GstPad> src(gst_element_get_static_pad(source, "src"));
    if (!src) return;
    gst_pad_add_probe(src.get(), GST_PAD_PROBE_TYPE_BUFFER, OnMarkFrame, marks.release(),
                      [](gpointer p) { delete static_cast<FrameMarks*>(p); });
}

// The jitter buffer marks a stream's first buffer as a discontinuity, and the
// depayloader asks the far end for a keyframe at every one. At the start that only makes
// the far end send a second keyframe, as its first frame is one. A stream taken up
// elsewhere than at a keyframe is still asked for one: set to wait for a keyframe (its
// codec entry), the depayloader drops its frames until a keyframe comes, and asks for one.
GstPadProbeReturn OnFirstReceived(GstPad*, GstPadProbeInfo* info, gpointer) {
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (buffer != nullptr && GST_BUFFER_IS_DISCONT(buffer)) {
        buffer = gst_buffer_make_writable(buffer);
        GST_BUFFER_FLAG_UNSET(buffer, GST_BUFFER_FLAG_DISCONT);
        GST_PAD_PROBE_INFO_DATA(info) = buffer;
    }
    return GST_PAD_PROBE_REMOVE;
}

void StartWithoutAsking(GstElement* depayloader) {
    GstRef<GstPad> sink(gst_element_get_static_pad(depayloader, "sink"));
    if (sink) gst_pad_add_probe(sink.get(), GST_PAD_PROBE_TYPE_BUFFER, OnFirstReceived, nullptr, nullptr);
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

// rtprtxsend's and rtprtxreceive's map, both ways round: the media's payload type (as
// text) to that of its retransmissions.
GstStructure* PayloadTypeMap(int from, int to) {
    GstStructure* map = gst_structure_new_empty("application/x-rtp-pt-map");
    gst_structure_set(map, std::to_string(from).c_str(), G_TYPE_UINT, static_cast<guint>(to), nullptr);
    return map;
}

// The one element in a bin with the pads rtpbin asks its aux sender or receiver for.
GstElement* AuxBin(GstElement* element, guint session) {
    GstElement* bin = gst_bin_new(nullptr);
    gst_bin_add(GST_BIN(bin), element);
    for (const char* direction : {"sink", "src"}) {
        GstRef<GstPad> pad(gst_element_get_static_pad(element, direction));
        std::string name = std::string(direction) + "_" + std::to_string(session);
        gst_element_add_pad(bin, gst_ghost_pad_new(name.c_str(), pad.get()));
    }
    return bin;
}

// rtpbin takes the returned bin (a floating reference) as its aux sender or receiver.
// The bin adds a reference of its own to the element, which the session holds already
// (not floating): taking another here kept every call's helpers alive for good.
GstElement* OnAuxElement(GstElement*, guint session, gpointer data) {
    auto* rtx = static_cast<GstElement*>(data);
    return session == 0 ? AuxBin(rtx, session) : nullptr;
}

// The caps of each payload type the far end sends: what its retransmissions carry too.
GstCaps* OnRequestPtMap(GstElement*, guint, guint pt, gpointer data) {
    const auto* map = static_cast<const PtMap*>(data);
    const int clockRate = map->codec->clockRate;
    if (static_cast<int>(pt) == map->media) {
        GstCaps* caps = gst_caps_new_simple(
            "application/x-rtp", "media", G_TYPE_STRING, "video", "clock-rate", G_TYPE_INT, clockRate,
            "encoding-name", G_TYPE_STRING, std::string(map->codec->encodingName).c_str(), "payload", G_TYPE_INT,
            map->media, "rtcp-fb-nack-pli", G_TYPE_BOOLEAN, map->codec->feedback.pli, "rtcp-fb-ccm-fir",
            G_TYPE_BOOLEAN, map->codec->feedback.fir, "rtcp-fb-nack", G_TYPE_BOOLEAN, map->rtx >= 0, nullptr);
        if (map->codec->farEndCaps != nullptr)
            for (const auto& [field, value] : map->codec->farEndCaps(map->farEnd))
                gst_caps_set_simple(caps, field.c_str(), G_TYPE_STRING, value.c_str(), nullptr);
        return caps;
    }
    if (map->rtx >= 0 && static_cast<int>(pt) == map->rtx)
        return gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "clock-rate", G_TYPE_INT,
                                   clockRate, "encoding-name", G_TYPE_STRING, "RTX", "payload", G_TYPE_INT, map->rtx,
                                   "apt", G_TYPE_INT, map->apt, nullptr);
    return nullptr;
}

// The picture starts once two packets have come in sequence, not once the jitter
// buffer's latency has passed: the first keyframe is shown as soon as it is in.
// Asking for lost packets, it asks in time for a LAN: a gap is asked for at once, asked
// again after a round trip or so, and given up once the latency has passed (on a path that
// is short of room the rate follower keeps RTCP, and so these requests, to little). Only
// gaps are asked for: guessing when the next packet is due (rtx-next-seqnum) takes the pause
// between two frames for a loss, and the NACKs and resends it then causes cost more
// than all else.
void OnNewJitterBuffer(GstElement*, GstElement* jitterBuffer, guint, guint, gpointer askForResends) {
    g_object_set(jitterBuffer, "faststart-min-packets", 2u, nullptr);
    if (askForResends != nullptr)
        g_object_set(jitterBuffer, "rtx-delay", 0, "rtx-min-retry-timeout", 5, "rtx-retry-timeout", 10,
                     "rtx-delay-reorder", 0, "rtx-next-seqnum", FALSE, nullptr);
}

}  // namespace

VideoSession::VideoSession() : m_shared(std::make_shared<Shared>()) {}

base::Result<std::unique_ptr<VideoSession>> VideoSession::Start(const VideoSessionConfig& config,
                                                                VideoSessionEvents events) {
    KORVANE_ON_MEDIA_WORKER();
    if (const char* invalid = ValidationError(config)) {
        return base::Fail(invalid);
    }
    const Codec& codec = *FindCodec(MediaKind::Video, config.line.codec.name);
    const RtpCodec& agreed = config.line.codec;
    CodecBranches branches;
    if (config.receive) {
        auto receive = ParseBranch(ReceiveDescription(config, codec));
        if (!receive) return receive.failure();
        branches.receive = std::move(*receive);
    }
    if (config.send) {
        auto send = ParseBranch(SendDescription(config, codec));
        if (!send) return send.failure();
        branches.send = std::move(*send);
    }
    auto find = [](const GstRef<GstElement>& branch, const char* name) {
        return GstRef<GstElement>(branch ? gst_bin_get_by_name(GST_BIN(branch.get()), name) : nullptr);
    };

    std::unique_ptr<VideoSession> session(new VideoSession());
    Shared* shared = session->m_shared.get();
    shared->flow.sending = std::move(events.sending);
    shared->flow.receiving = std::move(events.receiving);
    shared->flow.failed = std::move(events.failed);
    shared->flow.failureText = "video error";
    shared->firstFrame = std::move(events.firstFrame);
    shared->sending = config.send && config.sending;
    if (config.send) shared->preview = com::ComPtr<VideoWindowTerminal>::Share(config.preview);
    if (config.receive) shared->render = com::ComPtr<VideoWindowTerminal>::Share(config.render);
    shared->previewTarget = SinkTarget{shared, shared->preview.get(), false};
    shared->renderTarget = SinkTarget{shared, shared->render.get(), true};
    shared->ptMap = std::make_unique<PtMap>(PtMap{&codec, agreed.receivePayloadType,
                                                  CanAskForResends(config) ? agreed.receiveRtxPayloadType : -1,
                                                  agreed.receivePayloadType, agreed.parameters});

    base::Result<std::unique_ptr<RtpPipeline>> made =
        RtpPipeline::Create({config.rtpFd, config.rtcpFd, config.line, SrtpProtection(config.line)}, &shared->flow);
    if (!made) return made.failure();
    session->m_pipeline = std::make_unique<Pipeline>();
    Pipeline& parts = *session->m_pipeline;
    parts.rtp = std::move(*made);
    RtpPipeline& pipeline = *parts.rtp;
    GstElement* rtpbin = pipeline.Rtpbin();
    SetUpRtpbin(rtpbin, config, codec);

    // The far end may ask for keyframes (PLI, FIR); so do we when one is missing.
    branches.rtpCaps.reset(
        OnRequestPtMap(nullptr, 0, static_cast<guint>(agreed.receivePayloadType), shared->ptMap.get()));
    g_signal_connect(rtpbin, "request-pt-map", G_CALLBACK(OnRequestPtMap), shared->ptMap.get());

    // rtpbin asks for its helpers when its pads are linked.
    if (CanResend(config)) {
        // Keeps what went out for about a second, for the far end's NACKs.
        parts.rtxSend.reset(gst_element_factory_make("rtprtxsend", nullptr));
        if (parts.rtxSend) {
            gst_object_ref_sink(parts.rtxSend.get());
            GstStructure* map = PayloadTypeMap(agreed.sendPayloadType, agreed.sendRtxPayloadType);
            g_object_set(parts.rtxSend.get(), "payload-type-map", map, "max-size-time", 1000u, nullptr);
            gst_structure_free(map);
            g_signal_connect(rtpbin, "request-aux-sender", G_CALLBACK(OnAuxElement), parts.rtxSend.get());
        }
    }
    // The far end's resent packets come as a stream of their own, with the rtx type.
    if (CanAskForResends(config)) {
        parts.rtxReceive.reset(gst_element_factory_make("rtprtxreceive", nullptr));
        if (parts.rtxReceive) {
            gst_object_ref_sink(parts.rtxReceive.get());
            GstStructure* map = PayloadTypeMap(agreed.receivePayloadType, agreed.receiveRtxPayloadType);
            g_object_set(parts.rtxReceive.get(), "payload-type-map", map, nullptr);
            gst_structure_free(map);
            g_signal_connect(rtpbin, "request-aux-receiver", G_CALLBACK(OnAuxElement), parts.rtxReceive.get());
        }
    }

    GstRef<GstElement> depay = find(branches.receive, "depay");
    GstRef<GstElement> renderSink = find(branches.receive, "rendersink");
    GstRef<GstElement> previewSink = find(branches.send, "previewsink");
    GstRef<GstElement> source = find(branches.send, "source");
    parts.valve = find(branches.send, "gate");
    parts.encoder = find(branches.send, "encoder");
    GstRef<GstElement> pay = find(branches.send, "pay");
    if (base::Status linked = pipeline.Link(std::move(branches)); !linked) return linked.failure();
    g_signal_connect(rtpbin, "new-jitterbuffer", G_CALLBACK(OnNewJitterBuffer),
                     parts.rtxReceive ? parts.rtxReceive.get() : nullptr);
    if (CanAskForResends(config)) {
        GstElement* rtpSession = nullptr;
        g_signal_emit_by_name(rtpbin, "get-session", 0u, &rtpSession);
        if (GstRef<GstElement> held{rtpSession})
            g_object_set(held.get(), "bandwidth", ReportingBandwidth(config), nullptr);
    }
    // Our reports are what the far end's rate follows: every few seconds, as RTCP's
    // minimum has them, a link that fills up is found too late.
    GObject* internal = nullptr;
    g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &internal);
    if (GObjectRef<GObject> held{internal})
        g_object_set(held.get(), "rtcp-min-interval", guint64{kReportIntervalMs} * GST_MSECOND, nullptr);

    if (depay) StartWithoutAsking(depay.get());
    if (renderSink) {
        if (GST_IS_APP_SINK(renderSink.get())) SetSampleCallback(renderSink.get(), &shared->renderTarget);
        else g_signal_connect(renderSink.get(), "handoff", G_CALLBACK(OnDecodedUnshown), &shared->renderTarget);
    }
    if (previewSink) SetSampleCallback(previewSink.get(), &shared->previewTarget);
    if (source && config.source == VideoSourceKind::TestPattern) MarkFrames(source.get(), config);
    if (source && config.source == VideoSourceKind::Camera)
        g_object_set(source.get(), "device", config.cameraDevice.c_str(), nullptr);
    const int ceiling = CeilingKbps(config);
    const Codec& audio = PreferredCodec(MediaKind::Audio);
    const RateLimits limits{.videoCeilingKbps = ceiling,
                            .videoFloorKbps = std::min(kVideoFloorKbps, ceiling),
                            .audioKbps = audio.rateKbps,
                            .audioFloorKbps = audio.rateProperty != nullptr ? audio.leastRateKbps : audio.rateKbps,
                            .framesPerSecond = config.framesPerSecond,
                            .reportsExpected = config.line.feedback.nack || config.line.feedback.pli ||
                                               config.line.feedback.fir || config.line.feedback.tmmbr};
    parts.fixed = {ceiling, limits.audioKbps, config.framesPerSecond};
    parts.rateProperty = codec.rateProperty;
    if (config.send)
        parts.rate = RateFollower::Follow({rtpbin, parts.encoder.get(), pay.get(), codec.rateProperty,
                                           CanAskForResends(config) ? ReportingBandwidth(config) / ceiling : 0},
                                          limits, config.audioRate, config.line.feedback.tmmbr);

    if (base::Status playing = pipeline.Play(); !playing) return playing.failure();  // the destructor stops what started
    return session;
}

VideoSession::~VideoSession() { Stop(); }

void VideoSession::Stop() {
    if (m_pipeline && m_pipeline->rtp) m_pipeline->rtp->Stop();
    m_pipeline.reset();
    // No streaming thread is left to push frames: the windows can go.
    m_shared->preview = {};
    m_shared->render = {};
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

VideoSession::Retransmissions VideoSession::RetransmittedPackets() const {
    Retransmissions counts;
    if (!m_pipeline) return counts;
    guint n = 0;
    if (m_pipeline->rtxSend) {
        g_object_get(m_pipeline->rtxSend.get(), "num-rtx-packets", &n, nullptr);
        counts.sent = n;
    }
    if (m_pipeline->rtxReceive) {
        g_object_get(m_pipeline->rtxReceive.get(), "num-rtx-packets", &n, nullptr);
        counts.received = n;
    }
    return counts;
}

RateTargets VideoSession::Rate() const {
    if (!m_pipeline) return {};
    if (!m_pipeline->rate) return m_pipeline->fixed;
    RateTargets targets = m_pipeline->rate->Targets();
    if (m_pipeline->rateProperty == nullptr) return targets;
    gint bitrate = 0;
    g_object_get(m_pipeline->encoder.get(), m_pipeline->rateProperty, &bitrate, nullptr);
    targets.videoKbps = bitrate / 1000;
    return targets;
}

int CeilingKbps(const VideoSessionConfig& c) {
    const int farEnd = c.line.maxBitrateKbps;
    return farEnd > 0 ? std::min(c.bitrateKbps, std::max(farEnd, 16)) : c.bitrateKbps;
}

std::string TestSourceDescription(const VideoSessionConfig& config) { return TestSource(config); }

// A NACK goes out early only once per regular RTCP interval, which rtpbin derives from
// the session's bandwidth; left to guess it, it sends reports so seldom that most NACKs
// expire. A budget of 8 times the video's rate leaves time for a second NACK within the
// jitter buffer's wait.
double ReportingBandwidth(const VideoSessionConfig& c) { return c.bitrateKbps * 1000.0 / 8 * 8; }

std::string EncoderDescription(const VideoSessionConfig& c) {
    const Codec* codec = FindCodec(MediaKind::Video, c.line.codec.name);
    return codec != nullptr ? codec->EncoderText(EncoderSettingsOf(c), "encoder") : std::string();
}

std::optional<std::string> ProbeCamera() {
    KORVANE_ON_MEDIA_WORKER();
    GstRef<GstDeviceMonitor> monitor(gst_device_monitor_new());
    CapsRef raw(gst_caps_new_empty_simple("video/x-raw"));
    gst_device_monitor_add_filter(monitor.get(), "Video/Source", raw.get());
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
