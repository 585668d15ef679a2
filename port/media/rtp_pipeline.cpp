/*
 * Builds and runs the GStreamer network side of a media session: Create, then Link, then Play, and
 * Stop at the end. Create makes the pipeline and its rtpbin and keeps the addresses, sockets and
 * far-end terms in members until Link uses them. Received packets run from a udpsrc through rtpbin
 * to the receive branch, or to a fakesink without one; sent ones run from the send branch through
 * rtpbin to a udpsink.
 */
#include "port/media/rtp_pipeline.h"

#include <utility>

#include "port/media/codecs.h"
#include "port/media/thread_check.h"

namespace korvane::media {

namespace {

// Naming a request pad such as recv_rtp_sink_0 makes GStreamer create it, so linking is also what
// sets up rtpbin's session 0.
bool LinkPads(GstElement* from, const char* fromPad, GstElement* to, const char* toPad) {
    return gst_element_link_pads(from, fromPad, to, toPad);
}

// Sent from the bound ports, so that the far end sees symmetric RTP.
void Aim(GstElement* sink, GSocket* socket, const std::string& host, int port) {
    // The source and the sink of a port share one GSocket, so neither may close it. Without
    // async=FALSE the pipeline's state change would wait for a first packet on this sink.
    g_object_set(sink, "socket", socket, "close-socket", FALSE, "host", host.c_str(), "port", port, "sync", FALSE,
                 "async", FALSE, nullptr);
}

}  // namespace

base::Result<GstRef<GstElement>> ParseBranch(const std::string& description) {
    RegisterCodecElements();
    GError* error = nullptr;
    GstElement* parsed = gst_parse_bin_from_description(description.c_str(), TRUE, &error);
    // The parsed bin comes with a floating reference; sinking it gives the GstRef one of its own,
    // which also frees a bin that came back together with an error.
    if (parsed != nullptr) gst_object_ref_sink(parsed);
    GstRef<GstElement> branch(parsed);
    if (!branch || error != nullptr) {
        std::string why = error != nullptr ? error->message : "pipeline could not be built";
        g_clear_error(&error);
        return base::Fail(why);
    }
    return branch;
}

base::Result<std::unique_ptr<RtpPipeline>> RtpPipeline::Create(const RtpTransport& transport, RtpFlow* flow) {
    RegisterCodecElements();
    const RtpLine& line = transport.line;
    // SrtpProtection returns null for keys it cannot use; without this check such a line would run
    // in the clear.
    if (!line.keys.empty() && !transport.protection) return base::Fail("encrypted media is not supported here");
    std::unique_ptr<RtpPipeline> made(new RtpPipeline());
    if (!NumericHost(line.rtp, &made->m_rtpHost, &made->m_rtpPort) ||
        !NumericHost(line.rtcp, &made->m_rtcpHost, &made->m_rtcpPort)) {
        return base::Fail("bad remote media address");
    }
    made->m_rtpSocket.reset(SocketFromFd(transport.rtpFd));
    made->m_rtcpSocket.reset(SocketFromFd(transport.rtcpFd));
    if (!made->m_rtpSocket || !made->m_rtcpSocket) {
        return base::Fail("media sockets unavailable");
    }
    made->m_pipeline.reset(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr))));
    GstElement* rtpbin = gst_element_factory_make("rtpbin", "rtpbin");
    if (rtpbin == nullptr) return base::Fail("no rtpbin");
    // This reference is ours; the floating one goes to the pipeline in gst_bin_add.
    made->m_rtpbin.reset(GST_ELEMENT(gst_object_ref(rtpbin)));
    gst_bin_add(GST_BIN(made->m_pipeline.get()), rtpbin);
    if (transport.protection) {
        // The decoder rtpbin takes is where received media are watched: before it they
        // are ciphertext, which anyone can send. Without keys the media are in the clear.
        made->m_protected = !line.keys.empty();
        // The callback shares this cell instead of holding the RtpPipeline, so it does not depend
        // on the object's lifetime.
        auto decoder = made->m_decoder;
        ProtectRtpbin(rtpbin, [decoder, protection = transport.protection](ProtectionRequest request, guint session) {
            GstElement* element = protection(request, session);
            // Only the RTP request is stored, yet Link watches both rtp_src and rtcp_src on that
            // element: the protection must answer the RTCP request with the same one, as
            // SrtpProtection does per session.
            if (request == ProtectionRequest::RtpDecoder) decoder->store(element);
            return element;
        });
    }
    made->m_farEnd = {line.rtp, line.rtcp, line.FarEndTypes()};
    made->m_others = transport.others;
    made->m_flow = flow;
    return made;
}

RtpPipeline::~RtpPipeline() { Stop(); }

// The pipeline owns the element and the pointer is borrowed; null when the factory is missing,
// which callers check.
GstElement* RtpPipeline::Add(const char* factory, const char* name) {
    GstElement* element = gst_element_factory_make(factory, name);
    if (element != nullptr) gst_bin_add(GST_BIN(m_pipeline.get()), element);
    return element;
}

base::Status RtpPipeline::Link(CodecBranches branches) {
    if (m_linked || !m_pipeline) return base::Fail("pipeline cannot be linked again");
    // Set before any work, so a failed Link cannot be tried again either: it may have left
    // elements in the pipeline, and m_farEnd and m_others can be moved from only once.
    m_linked = true;
    GstBin* bin = GST_BIN(m_pipeline.get());
    GstElement* rtpbin = m_rtpbin.get();
    // The names are the sockets' threads' (rtpsrc:src), which the benchmarks go by.
    GstElement* rtpSource = Add("udpsrc", "rtpsrc");
    GstElement* rtcpSource = Add("udpsrc", "rtcpsrc");
    GstElement* rtcpSink = Add("udpsink", "rtcpsink");
    GstElement* rtpSink = branches.send ? Add("udpsink", "rtpsink") : nullptr;
    GstElement* receive = branches.receive ? branches.receive.get() : Add("fakesink", nullptr);
    if (rtpSource == nullptr || rtcpSource == nullptr || rtcpSink == nullptr || receive == nullptr ||
        (branches.send && rtpSink == nullptr)) {
        return base::Fail("pipeline lacks its network elements");
    }
    if (branches.receive) {
        gst_bin_add(bin, receive);
    } else {
        // Add has already put the fakesink in the pipeline. With async off, playing does not wait
        // for a far end that may send nothing.
        g_object_set(receive, "sync", FALSE, "async", FALSE, nullptr);
    }
    if (branches.send) gst_bin_add(bin, branches.send.get());

    g_object_set(rtpSource, "socket", m_rtpSocket.get(), "close-socket", FALSE, nullptr);
    // What comes in encrypted is SRTP and SRTCP until rtpbin's decoder has read it.
    if (branches.rtpCaps && m_protected) {
        // Caps may be shared, so the name is changed on a copy; the other fields, such as the
        // payload type, stay for rtpbin to read.
        CapsRef caps(gst_caps_copy(branches.rtpCaps.get()));
        gst_structure_set_name(gst_caps_get_structure(caps.get(), 0), "application/x-srtp");
        g_object_set(rtpSource, "caps", caps.get(), nullptr);
    } else if (branches.rtpCaps) {
        g_object_set(rtpSource, "caps", branches.rtpCaps.get(), nullptr);
    }
    g_object_set(rtcpSource, "socket", m_rtcpSocket.get(), "close-socket", FALSE, nullptr);
    if (m_protected) {
        CapsRef caps(gst_caps_new_empty_simple("application/x-srtcp"));
        g_object_set(rtcpSource, "caps", caps.get(), nullptr);
    }
    Aim(rtcpSink, m_rtcpSocket.get(), m_rtcpHost, m_rtcpPort);
    if (rtpSink != nullptr) Aim(rtpSink, m_rtpSocket.get(), m_rtpHost, m_rtpPort);

    bool linked = LinkPads(rtpSource, "src", rtpbin, "recv_rtp_sink_0") &&
                  LinkPads(rtcpSource, "src", rtpbin, "recv_rtcp_sink_0") &&
                  LinkPads(rtpbin, "send_rtcp_src_0", rtcpSink, "sink");
    if (linked && branches.send)
        linked = LinkPads(branches.send.get(), "src", rtpbin, "send_rtp_sink_0") &&
                 LinkPads(rtpbin, "send_rtp_src_0", rtpSink, "sink");
    if (!linked) return base::Fail("pipeline could not be linked");
    FilterFarEnd(rtpbin, rtpSource, rtcpSource, std::move(m_farEnd), std::move(m_others));
    // Loaded only after the links above, since requesting the receive pads is what makes rtpbin
    // ask for its decoder.
    GstElement* decoder = m_decoder->load();
    if (m_protected && decoder == nullptr) return base::Fail("encrypted media have no decoder");
    if (m_protected) {
        WatchRtpFlow(m_pipeline.get(), {decoder, "rtp_src"}, {decoder, "rtcp_src"}, rtpSink, m_flow);
    } else {
        WatchRtpFlow(m_pipeline.get(), {rtpSource, "src"}, {rtcpSource, "src"}, rtpSink, m_flow);
    }
    m_watched = true;
    // rtpbin adds its pad for received RTP only when a stream arrives, so this link cannot be made
    // by name like the others.
    LinkReceivedStream(rtpbin, receive);
    return {};
}

base::Status RtpPipeline::Play() {
    // An asynchronous change counts as started; only an outright failure is reported.
    if (gst_element_set_state(m_pipeline.get(), GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE) return {};
    return base::Fail("pipeline could not start");
}

void RtpPipeline::Stop() {
    // Returns before the thread check, so destroying a pipeline already stopped, or one Create
    // gave up on early, is allowed on any thread.
    if (!m_pipeline) return;
    KORVANE_ON_MEDIA_WORKER();
    // Goes first: the streaming threads must have ended before the bus handler, the elements and
    // the sockets are let go.
    gst_element_set_state(m_pipeline.get(), GST_STATE_NULL);
    if (m_watched) {
        GstRef<GstBus> bus(gst_element_get_bus(m_pipeline.get()));
        gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);
    }
    m_rtpbin.reset();
    m_pipeline.reset();
    m_rtpSocket.reset();
    m_rtcpSocket.reset();
}

}  // namespace korvane::media
