#include "port/media/video/rate_follower.h"

#include <gst/rtp/gstrtcpbuffer.h>
#include <gst/video/video.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <utility>

#include "port/base/log.h"

namespace korvane::media::video {

namespace {

std::int64_t NowMs() { return g_get_monotonic_time() / 1000; }

// Our sender reports' times, for the round trip of the reports that name them.
struct SentReports {
    std::array<std::pair<std::uint32_t, std::int64_t>, 8> sent{};
    std::size_t next = 0;

    void Add(std::uint32_t ntpMiddle, std::int64_t atMs) {
        sent[next] = {ntpMiddle, atMs};
        next = (next + 1) % sent.size();
    }
    std::optional<std::int64_t> Find(std::uint32_t ntpMiddle) const {
        for (const auto& [ntp, at] : sent)
            if (ntp == ntpMiddle && at != 0) return at;
        return std::nullopt;
    }
};

}  // namespace

struct RateFollower::State {
    GObjectRef<GObject> session;  // rtpbin's internal RTPSession
    GstRef<GstElement> encoder;
    GstRef<GstElement> pay;
    std::shared_ptr<AudioRate> audio;
    const char* rateProperty = nullptr;
    bool answerTmmbr = false;
    gulong receiving = 0, sending = 0;
    GstRef<GstPad> encoderSink;
    gulong probe = 0;
    GstRef<GstPad> encoderSource;
    gulong keyframeProbe = 0;
    std::int64_t lastKeyframeMs = 0;  // the streaming thread's: the last request let through
    int ceilingKbps = 0;
    // Below half the ceiling once the path has filled up, it is short of room, not just lossy
    // or at a call's start: a path that loses a few packets at random keeps every NACK and
    // keyframe it asks for.
    std::atomic<bool> shortOfRoom{false};
    std::atomic<int> videoKbps{0};
    double reportingPerKbps = 0;

    // Read by the encoder's streaming thread for every frame.
    std::atomic<int> framesPerSecond{0};
    int fullFramesPerSecond = 0;
    GstClockTime nextFrame = GST_CLOCK_TIME_NONE;  // the streaming thread's

    // The RTCP threads' (receiving and sending), under the lock.
    mutable std::mutex mutex;
    RateController controller;
    RateTargets applied;
    std::optional<AudioRate::Range> audioRange;
    SentReports sentReports;
    std::optional<LimitRequest> owedTmmbn;

    explicit State(const RateLimits& limits) : controller(limits) {}

    // Under the lock.
    bool ShortOfRoom(const RateTargets& targets) const {
        return controller.PathFilledUp() && 2 * targets.videoKbps < ceilingKbps;
    }

    std::optional<std::uint32_t> OurSsrc() const {
        GstStructure* stats = nullptr;
        g_object_get(pay.get(), "stats", &stats, nullptr);
        guint ssrc = 0;
        const bool known = stats != nullptr && gst_structure_get_uint(stats, "ssrc", &ssrc);
        if (stats != nullptr) gst_structure_free(stats);
        if (!known) return std::nullopt;
        return ssrc;
    }

    // Under the lock.
    void Apply(const RateTargets& targets) {
        if (targets.videoKbps != applied.videoKbps) {
            // The encoder takes a new rate at its next frame, without a keyframe.
            if (rateProperty != nullptr)
                g_object_set(encoder.get(), rateProperty, std::max(targets.videoKbps, 16) * 1000, nullptr);
            // On a path short of room, RTCP keeps to a quarter of what it has with room: a
            // stream of NACKs for what a full queue dropped only fills it more.
            const double reportingKbps = ShortOfRoom(targets) ? 0.25 * targets.videoKbps : ceilingKbps;
            if (reportingPerKbps > 0) g_object_set(session.get(), "bandwidth", reportingKbps * reportingPerKbps, nullptr);
        }
        if (targets.audioKbps != applied.audioKbps && audio) audio->Set(targets.audioKbps);
        framesPerSecond.store(targets.framesPerSecond, std::memory_order_relaxed);
        shortOfRoom.store(ShortOfRoom(targets), std::memory_order_relaxed);
        videoKbps.store(targets.videoKbps, std::memory_order_relaxed);
        if (!(targets == applied))
            base::Log(base::Level::Debug, base::kVideo, "sending at %d kbit/s, %d frames a second; audio at %d kbit/s",
                      targets.videoKbps, targets.framesPerSecond, targets.audioKbps);
        applied = targets;
    }
};

namespace {

void OnReceivingRtcp(GObject*, GstBuffer* buffer, gpointer data) {
    auto* state = static_cast<RateFollower::State*>(data);
    const std::optional<std::uint32_t> ours = state->OurSsrc();
    GstMapInfo map;
    if (!ours || buffer == nullptr || !gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
    const std::optional<ReportBlock> block = ReportBlockAbout(map.data, map.size, *ours);
    const std::optional<std::uint64_t> limit = FarEndLimitOn(map.data, map.size, *ours);
    const std::optional<LimitRequest> request =
        state->answerTmmbr ? TmmbrFor(map.data, map.size, *ours) : std::nullopt;
    gst_buffer_unmap(buffer, &map);
    if (!block && !limit) return;
    const std::int64_t now = NowMs();

    std::lock_guard lock(state->mutex);
    if (state->audio) {
        const std::optional<AudioRate::Range> range = state->audio->Current();
        if (range && range != state->audioRange) state->controller.OnAudio(range->kbps, range->floorKbps);
        state->audioRange = range;
    }
    RateTargets targets = state->controller.Targets();
    if (block) {
        std::optional<int> rtt;
        if (const std::optional<std::int64_t> sent = state->sentReports.Find(block->lastSenderReport))
            rtt = RoundTripMs(*block, *sent, now);
        targets = state->controller.OnReport(
            {now, block->fractionLost, block->cumulativeLost, block->highestSequence, rtt});
    }
    if (limit) targets = state->controller.OnFarEndLimit(*limit);
    if (request) state->owedTmmbn = request;
    state->Apply(targets);
}

// Adds the TMMBN we owe to a compound packet about to go out; whether it did.
bool AddTmmbn(GstBuffer* buffer, const LimitRequest& request, std::uint32_t ours) {
    const std::vector<std::uint8_t> tmmbn = TmmbnFor(request, ours);
    GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
    if (!gst_buffer_is_writable(buffer) || !gst_rtcp_buffer_map(buffer, GST_MAP_READWRITE, &rtcp)) return false;
    GstRTCPPacket packet;
    bool added = gst_rtcp_buffer_add_packet(&rtcp, GST_RTCP_TYPE_RTPFB, &packet);
    if (added) {
        gst_rtcp_packet_fb_set_type(&packet, GST_RTCP_RTPFB_TYPE_TMMBN);
        gst_rtcp_packet_fb_set_sender_ssrc(&packet, ours);
        gst_rtcp_packet_fb_set_media_ssrc(&packet, 0);
        added = gst_rtcp_packet_fb_set_fci_length(&packet, 2);
        if (added) std::memcpy(gst_rtcp_packet_fb_get_fci(&packet), tmmbn.data() + 12, 8);
        else gst_rtcp_packet_remove(&packet);
    }
    gst_rtcp_buffer_unmap(&rtcp);
    return added;
}

gboolean OnSendingRtcp(GObject*, GstBuffer* buffer, gboolean, gpointer data) {
    auto* state = static_cast<RateFollower::State*>(data);
    const std::optional<std::uint32_t> ours = state->OurSsrc();
    GstMapInfo map;
    if (!ours || buffer == nullptr || !gst_buffer_map(buffer, &map, GST_MAP_READ)) return FALSE;
    const std::optional<std::uint32_t> sr = SenderReportTimeOf(map.data, map.size, *ours);
    gst_buffer_unmap(buffer, &map);
    const std::int64_t now = NowMs();
    std::lock_guard lock(state->mutex);
    if (sr) state->sentReports.Add(*sr, now);
    // Our own reports keep time: a far end whose reports stop coming is heard of here.
    state->Apply(state->controller.OnSilence(now));
    if (!state->owedTmmbn) return FALSE;
    const bool added = AddTmmbn(buffer, *state->owedTmmbn, *ours);
    if (added) state->owedTmmbn.reset();
    return added ? TRUE : FALSE;  // a packet carrying our answer goes out whatever else it holds
}

// Fewer frames on a narrow path: the encoder is given every second or third, each lasting as
// long as the ones left out, so that its rate control spends the bits on the frames it has.
GstPadProbeReturn OnFrame(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* state = static_cast<RateFollower::State*>(data);
    const int fps = state->framesPerSecond.load(std::memory_order_relaxed);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (buffer == nullptr || fps <= 0 || fps >= state->fullFramesPerSecond || !GST_BUFFER_PTS_IS_VALID(buffer)) {
        state->nextFrame = GST_CLOCK_TIME_NONE;
        return GST_PAD_PROBE_OK;
    }
    const GstClockTime interval = GST_SECOND / static_cast<GstClockTime>(fps);
    const GstClockTime pts = GST_BUFFER_PTS(buffer);
    // A quarter frame's slack: a camera's times wobble.
    if (state->nextFrame != GST_CLOCK_TIME_NONE && pts + interval / 4 < state->nextFrame) return GST_PAD_PROBE_DROP;
    state->nextFrame = pts + interval;
    buffer = gst_buffer_make_writable(buffer);
    GST_BUFFER_DURATION(buffer) = interval;
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    return GST_PAD_PROBE_OK;
}

// On a path that is short of room, a keyframe asked for (PLI, FIR) goes out at most every
// so often: each is many times a frame's size, and the loss one causes at the far end asks
// for the next, which starves the path further. The lower the rate, the more of it one takes:
// twice a second at 200 kbit/s, every 1.5 s at the floor. With room, every request is
// answered at once.
std::int64_t KeyframeGapMs(int videoKbps) {
    return std::clamp<std::int64_t>(100'000 / std::max(videoKbps, 1), 500, 2000);
}

GstPadProbeReturn OnUpstreamEvent(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* state = static_cast<RateFollower::State*>(data);
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (event == nullptr || !gst_video_event_is_force_key_unit(event)) return GST_PAD_PROBE_OK;
    const std::int64_t now = NowMs();
    if (state->shortOfRoom.load(std::memory_order_relaxed) &&
        now - state->lastKeyframeMs < KeyframeGapMs(state->videoKbps.load(std::memory_order_relaxed)))
        return GST_PAD_PROBE_DROP;
    state->lastKeyframeMs = now;
    return GST_PAD_PROBE_OK;
}

}  // namespace

std::unique_ptr<RateFollower> RateFollower::Follow(const Parts& parts, const RateLimits& limits,
                                                   std::shared_ptr<AudioRate> audio, bool answerTmmbr) {
    if (parts.rtpbin == nullptr || parts.encoder == nullptr || parts.pay == nullptr) return nullptr;
    GObject* session = nullptr;
    g_signal_emit_by_name(parts.rtpbin, "get-internal-session", 0u, &session);
    if (session == nullptr) return nullptr;
    std::unique_ptr<RateFollower> follower(new RateFollower());
    follower->m_state = std::make_unique<State>(limits);
    State& s = *follower->m_state;
    s.session.reset(session);
    s.encoder.reset(GST_ELEMENT(gst_object_ref(parts.encoder)));
    s.pay.reset(GST_ELEMENT(gst_object_ref(parts.pay)));
    s.audio = std::move(audio);
    s.answerTmmbr = answerTmmbr;
    s.rateProperty = parts.rateProperty;
    s.fullFramesPerSecond = limits.framesPerSecond;
    s.ceilingKbps = limits.videoCeilingKbps;
    s.reportingPerKbps = parts.reportingPerKbps;
    // The encoder was made at the ceiling; a call starts lower, until the path shows its room.
    s.applied = {limits.videoCeilingKbps, limits.audioKbps, limits.framesPerSecond};
    s.Apply(s.controller.Targets());
    s.receiving = g_signal_connect(session, "on-receiving-rtcp", G_CALLBACK(OnReceivingRtcp), &s);
    s.sending = g_signal_connect(session, "on-sending-rtcp", G_CALLBACK(OnSendingRtcp), &s);
    s.encoderSink.reset(gst_element_get_static_pad(parts.encoder, "sink"));
    if (s.encoderSink) s.probe = gst_pad_add_probe(s.encoderSink.get(), GST_PAD_PROBE_TYPE_BUFFER, OnFrame, &s, nullptr);
    s.encoderSource.reset(gst_element_get_static_pad(parts.encoder, "src"));
    if (s.encoderSource)
        s.keyframeProbe =
            gst_pad_add_probe(s.encoderSource.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, OnUpstreamEvent, &s, nullptr);
    return follower;
}

RateFollower::~RateFollower() {
    State& s = *m_state;
    if (s.receiving != 0) g_signal_handler_disconnect(s.session.get(), s.receiving);
    if (s.sending != 0) g_signal_handler_disconnect(s.session.get(), s.sending);
    if (s.probe != 0) gst_pad_remove_probe(s.encoderSink.get(), s.probe);
    if (s.keyframeProbe != 0) gst_pad_remove_probe(s.encoderSource.get(), s.keyframeProbe);
}

RateTargets RateFollower::Targets() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->applied;
}

}  // namespace korvane::media::video
