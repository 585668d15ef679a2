#include "port/media/rtp_pipeline.h"

#include "port/media/far_end_filter.h"
#include "port/media/codecs.h"
#include "port/media/thread_check.h"

namespace korvane::media {

namespace {

bool LinkPads(GstElement* from, const char* fromPad, GstElement* to, const char* toPad) {
    return gst_element_link_pads(from, fromPad, to, toPad);
}

// Network to rtpbin and back; pay and rtpSink are null without a send branch.
bool LinkRtpbin(GstElement* rtpbin, GstElement* rtpSource, GstElement* rtcpSource, GstElement* rtcpSink,
                GstElement* pay, GstElement* rtpSink) {
    bool linked = LinkPads(rtpSource, "src", rtpbin, "recv_rtp_sink_0") &&
                  LinkPads(rtcpSource, "src", rtpbin, "recv_rtcp_sink_0") &&
                  LinkPads(rtpbin, "send_rtcp_src_0", rtcpSink, "sink");
    if (linked && pay != nullptr && rtpSink != nullptr)
        linked = LinkPads(pay, "src", rtpbin, "send_rtp_sink_0") && LinkPads(rtpbin, "send_rtp_src_0", rtpSink, "sink");
    return linked;
}

}  // namespace

base::Result<std::unique_ptr<RtpPipeline>> RtpPipeline::Parse(const std::string& description) {
    RegisterCodecElements();
    GError* parseError = nullptr;
    GstElement* parsed = gst_parse_launch(description.c_str(), &parseError);
    if (parsed != nullptr) gst_object_ref_sink(parsed);
    GstRef<GstElement> pipeline(parsed);
    if (!pipeline || parseError != nullptr) {
        std::string why = parseError != nullptr ? parseError->message : "pipeline could not be built";
        g_clear_error(&parseError);
        return base::Fail(why);
    }
    std::unique_ptr<RtpPipeline> made(new RtpPipeline());
    made->m_pipeline = std::move(pipeline);
    made->m_rtpbin = made->Find("rtpbin");
    if (!made->m_rtpbin) {
        return base::Fail("pipeline has no rtpbin");
    }
    return made;
}

RtpPipeline::~RtpPipeline() { Stop(); }

GstRef<GstElement> RtpPipeline::Find(const char* name) const {
    return GstRef<GstElement>(gst_bin_get_by_name(GST_BIN(m_pipeline.get()), name));
}

base::Status RtpPipeline::Attach(const RtpTransport& transport, RtpFlow* flow,
                                 const std::function<void()>& beforeLink) {
    std::string rtpHost, rtcpHost;
    int rtpPort = 0, rtcpPort = 0;
    const RtpLine& line = transport.line;
    if (!NumericHost(line.rtp, &rtpHost, &rtpPort) || !NumericHost(line.rtcp, &rtcpHost, &rtcpPort)) {
        return base::Fail("bad remote media address");
    }
    GObjectRef<GSocket> rtpSocket(SocketFromFd(transport.rtpFd));
    GObjectRef<GSocket> rtcpSocket(SocketFromFd(transport.rtcpFd));
    if (!rtpSocket || !rtcpSocket) {
        return base::Fail("media sockets unavailable");
    }
    GstRef<GstElement> rtpsrc = Find("rtpsrc");
    GstRef<GstElement> rtcpsrc = Find("rtcpsrc");
    GstRef<GstElement> rtcpsink = Find("rtcpsink");
    GstRef<GstElement> rtpsink = Find("rtpsink");
    GstRef<GstElement> pay = Find("pay");
    GstRef<GstElement> depay = Find("depay");
    if (!rtpsrc || !rtcpsrc || !rtcpsink || !depay) {
        return base::Fail("pipeline lacks its network elements");
    }
    g_object_set(rtpsrc.get(), "socket", rtpSocket.get(), "close-socket", FALSE, nullptr);
    g_object_set(rtcpsrc.get(), "socket", rtcpSocket.get(), "close-socket", FALSE, nullptr);
    // Sent from the bound ports, so that the far end sees symmetric RTP.
    g_object_set(rtcpsink.get(), "socket", rtcpSocket.get(), "close-socket", FALSE, "host", rtcpHost.c_str(), "port",
                 rtcpPort, nullptr);
    if (rtpsink)
        g_object_set(rtpsink.get(), "socket", rtpSocket.get(), "close-socket", FALSE, "host", rtpHost.c_str(), "port",
                     rtpPort, nullptr);
    if (beforeLink) beforeLink();
    if (!LinkRtpbin(m_rtpbin.get(), rtpsrc.get(), rtcpsrc.get(), rtcpsink.get(), pay.get(), rtpsink.get())) {
        return base::Fail("pipeline could not be linked");
    }
    FilterFarEnd(m_rtpbin.get(), rtpsrc.get(), rtcpsrc.get(), {line.rtp, line.rtcp, line.FarEndTypes()});
    WatchRtpFlow(m_pipeline.get(), rtpsrc.get(), rtcpsrc.get(), rtpsink.get(), flow);
    m_watched = true;
    LinkReceivedStream(m_rtpbin.get(), depay.get());
    return {};
}

base::Status RtpPipeline::Play() {
    if (gst_element_set_state(m_pipeline.get(), GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE) return {};
    return base::Fail("pipeline could not start");
}

void RtpPipeline::Stop() {
    if (!m_pipeline) return;
    KORVANE_ON_MEDIA_WORKER();
    gst_element_set_state(m_pipeline.get(), GST_STATE_NULL);
    if (m_watched) {
        GstRef<GstBus> bus(gst_element_get_bus(m_pipeline.get()));
        gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);
    }
    m_rtpbin.reset();
    m_pipeline.reset();
}

}  // namespace korvane::media
