#include "floor_pipelines.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <sstream>

#include "options.h"
#include "port/media/audio_session.h"
#include "port/media/codecs.h"
#include "port/media/rtp_ports.h"
#include "port/media/video/video_session.h"

namespace korvane::bench {

namespace {

std::string Num(int n) { return std::to_string(n); }

// One medium both ways through rtpbin, in a bin of its own so that its elements (and so its
// threads) carry the names a call's pipeline gives them. Nothing of Korvane's is on the
// way: no probes, filter, gate, preview or window; no retransmission.
// (Names are looked up across bins, so each rtpbin has its own.)
std::string RtpLeg(const std::string& rtpbin, const std::string& properties, const std::string& send,
                   const std::string& receiveCaps, const std::string& receive, const std::string& sinkName,
                   const int* ports) {
    const std::string to = " ! udpsink host=127.0.0.1 sync=false async=false port=";
    const std::string& b = rtpbin;
    return " bin.( rtpbin name=" + b + " " + properties + " " + send + " ! " + b + ".send_rtp_sink_0 " + b +
           ".send_rtp_src_0" + to + Num(ports[2]) + " " + b + ".send_rtcp_src_0" + to + Num(ports[3]) +
           " udpsrc name=rtpsrc address=127.0.0.1 port=" + Num(ports[0]) + " caps=\"" + receiveCaps + "\" ! " + b +
           ".recv_rtp_sink_0 udpsrc name=rtcpsrc address=127.0.0.1 port=" + Num(ports[1]) + " ! " + b +
           ".recv_rtcp_sink_0 " + b + ". ! " + receive + " ! fakesink name=" + sinkName + " sync=false async=false )";
}

}  // namespace

// The codecs two Korvanes agree on, with the settings of a call between them (which
// both decode in-band FEC).
const media::Codec& Picture() { return media::PreferredCodec(media::MediaKind::Video); }
const media::Codec& Sound() { return media::PreferredCodec(media::MediaKind::Audio); }
constexpr media::EncoderSettings kSoundSettings{.inbandFec = true};

std::string RawSound() {
    return media::TestToneDescription() + " ! audioconvert ! audioresample ! audio/x-raw,rate=" +
           Num(Sound().sampleRate) + ",channels=1 ! ";
}

// One end: encodes its picture and sound and decodes the far end's (here its own).
std::string CodecFloorEnd(bool still) {
    media::video::VideoSessionConfig video;
    video.pattern = still ? media::video::TestPattern::Still : media::video::TestPattern::Moving;
    return media::video::TestSourceDescription(video) + " ! " + media::video::EncoderDescription(video) + " ! " +
           Picture().DecoderText() + " ! fakesink sync=false name=" + std::string(kFloorPictureSink) + " " +
           RawSound() + Sound().EncoderText(kSoundSettings) + " ! " + Sound().DecoderText() + " ! fakesink sync=false";
}

// The same work as CodecFloorEnd, sent to the other end over RTP and received from it, with a
// call's jitter-buffer settings. ports: this end's RTP and RTCP for video and sound, then
// the other end's.
std::string RtpFloorEnd(bool still, const FloorPorts& ports) {
    media::video::VideoSessionConfig video;
    video.pattern = still ? media::video::TestPattern::Still : media::video::TestPattern::Moving;
    media::AudioSessionConfig audio;
    const int videoPorts[4] = {ports[0], ports[1], ports[4], ports[5]};
    const int audioPorts[4] = {ports[2], ports[3], ports[6], ports[7]};
    const int picturePt = Picture().payloadType, soundPt = Sound().payloadType;
    return RtpLeg("videortp", "rtp-profile=avpf do-lost=true latency=" + Num(media::video::kRetransmissionLatencyMs),
                  media::video::TestSourceDescription(video) + " ! " + media::video::EncoderDescription(video) + " ! " +
                      Picture().PayloaderText(picturePt),
                  // An end that starts late misses the first keyframe: it asks for one, as a call does.
                  Picture().RtpCaps(picturePt) + ",rtcp-fb-nack-pli=(boolean)true",
                  Picture().DepayloaderText() + " ! " + Picture().DecoderText(), kFloorPictureSink, videoPorts) +
           RtpLeg("soundrtp", "do-lost=true latency=" + Num(audio.latencyMs),
                  RawSound() + Sound().EncoderText(kSoundSettings) + " ! " + Sound().PayloaderText(soundPt),
                  Sound().RtpCaps(soundPt), Sound().DepayloaderText() + " ! " + Sound().DecoderText() +
                  " ! audioconvert ! audioresample", "sound", audioPorts);
}

std::optional<std::array<FloorPorts, 2>> PortsForTwoEnds() {
    sockaddr_storage loopback{};
    auto* sin = reinterpret_cast<sockaddr_in*>(&loopback);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Held until all four pairs are chosen, so that no two are the same.
    std::vector<media::RtpPorts> pairs;
    for (int i = 0; i < 4; ++i) {
        base::Result<media::RtpPorts> bound = media::RtpPorts::Bind(loopback);
        if (!bound) return std::nullopt;
        pairs.push_back(std::move(*bound));
    }
    auto pair = [&](int i, int k) { return pairs[static_cast<std::size_t>(i)].RtpPort() + k; };
    std::array<FloorPorts, 2> ends{};
    for (int e = 0; e < 2; ++e) {
        const int mine = 2 * e, theirs = 2 * (1 - e);  // video's pair, then sound's
        ends[e] = {pair(mine, 0), pair(mine, 1), pair(mine + 1, 0), pair(mine + 1, 1),
                   pair(theirs, 0), pair(theirs, 1), pair(theirs + 1, 0), pair(theirs + 1, 1)};
    }
    return ends;
}

namespace {

// Reports as a call's video session does: rtpbin's RTCP interval follows the bandwidth.
void LikeACall(GstElement* pipeline) {
    GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(pipeline), "videortp");
    if (rtpbin == nullptr) return;
    GstElement* session = nullptr;
    g_signal_emit_by_name(rtpbin, "get-session", 0u, &session);
    if (session != nullptr) {
        g_object_set(session, "bandwidth", media::video::ReportingBandwidth({}), nullptr);
        gst_object_unref(session);
    }
    gst_object_unref(rtpbin);
}

GstPadProbeReturn Counted(GstPad*, GstPadProbeInfo*, gpointer count) {
    static_cast<std::atomic<std::uint64_t>*>(count)->fetch_add(1, std::memory_order_relaxed);
    return GST_PAD_PROBE_OK;
}

bool CountPictures(GstElement* pipeline, std::atomic<std::uint64_t>* count) {
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), kFloorPictureSink);
    if (sink == nullptr) return false;
    GstPad* pad = gst_element_get_static_pad(sink, "sink");
    if (pad != nullptr) {
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, Counted, count, nullptr);
        gst_object_unref(pad);
    }
    gst_object_unref(sink);
    return pad != nullptr;
}

}  // namespace

GstElement* PlayFloorEnd(const std::string& description, std::atomic<std::uint64_t>* pictures, std::string* why) {
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (pipeline != nullptr) gst_object_ref_sink(pipeline);
    if (pipeline == nullptr || error != nullptr) {
        *why = error != nullptr ? error->message : "no pipeline";
        g_clear_error(&error);
        if (pipeline != nullptr) gst_object_unref(pipeline);
        return nullptr;
    }
    LikeACall(pipeline);
    if (!CountPictures(pipeline, pictures)) {
        *why = "no picture sink";
    } else if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        *why = "did not start";
        GstBus* bus = gst_element_get_bus(pipeline);  // and why, when an element said so
        if (GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
            gst_message_parse_error(message, &error, nullptr);
            if (error != nullptr) *why += std::string(": ") + error->message;
            g_clear_error(&error);
            gst_message_unref(message);
        }
        gst_object_unref(bus);
    } else {
        return pipeline;
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return nullptr;
}

std::optional<FloorPorts> ParseFloorPorts(const std::string& text) {
    FloorPorts ports{};
    std::istringstream in(text);
    std::string item;
    std::size_t n = 0;
    while (std::getline(in, item, ',')) {
        if (n == ports.size() || !ParseInt(item.c_str(), 1, 65535, ports[n])) return std::nullopt;
        ++n;
    }
    if (n != ports.size()) return std::nullopt;
    return ports;
}

}  // namespace korvane::bench
