/*
 * Reports a pipeline's traffic and errors through one RtpFlow. Pad probes stamp arrival times and
 * fire the callback for the first packet each way; the bus handler passes errors to failed. They
 * read the callbacks without a lock, so these have to be in place before WatchRtpFlow. The rest
 * links rtpbin's received pad to a depayloader and converts descriptors and addresses.
 */
#include "port/media/rtp_flow.h"

#include <netdb.h>
#include <unistd.h>

#include <cstdlib>

#include "port/base/clock.h"
#include "port/media/gst_ref.h"
#include "port/media/thread_check.h"

namespace korvane::media {

namespace {

GstPadProbeReturn OnReceived(GstPad*, GstPadProbeInfo*, gpointer data) {
    KORVANE_ON_STREAMING_THREAD();
    static_cast<RtpFlow*>(data)->lastReceived.store(base::MonotonicNs(), std::memory_order_relaxed);
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn OnRtpReceived(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    auto* flow = static_cast<RtpFlow*>(data);
    // RTP moves both stamps, RTCP only lastReceived, so a far end that reports but sends no media
    // can be told apart.
    OnReceived(pad, info, data);
    flow->lastRtp.store(base::MonotonicNs(), std::memory_order_relaxed);
    // exchange hands back the old value, so one caller alone sees false and the callback runs at
    // most once, even with packets on two threads.
    if (!flow->received.exchange(true) && flow->receiving) flow->receiving();
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn OnRtpSent(GstPad*, GstPadProbeInfo*, gpointer data) {
    KORVANE_ON_STREAMING_THREAD();
    auto* flow = static_cast<RtpFlow*>(data);
    if (!flow->sent.exchange(true) && flow->sending) flow->sending();
    return GST_PAD_PROBE_REMOVE;
}

GstBusSyncReply OnBusMessage(GstBus*, GstMessage* message, gpointer data) {
    auto* flow = static_cast<RtpFlow*>(data);
    // Runs for each error, on the thread that posted it: failed must bear repeats, and must not
    // stop the pipeline from a streaming thread, which would wait for itself.
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR && flow->failed) {
        GError* error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        flow->failed(error != nullptr ? error->message : flow->failureText);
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
    GstRef<GstPad> sink(gst_element_get_static_pad(depay, "sink"));
    // A second sender (new SSRC) is not linked; the first keeps the stream.
    if (sink && !gst_pad_is_linked(sink.get())) gst_pad_link(pad, sink.get());
}

// Payloaders may push a frame's packets as one buffer list, so both kinds are watched.
constexpr auto kData = static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST);

void AddProbe(GstElement* element, const char* padName, GstPadProbeCallback callback, RtpFlow* flow) {
    GstRef<GstPad> pad(gst_element_get_static_pad(element, padName));
    if (pad) gst_pad_add_probe(pad.get(), kData, callback, flow, nullptr);
}

}  // namespace

void WatchRtpFlow(GstElement* pipeline, ReceivedAt rtp, ReceivedAt rtcp, GstElement* rtpSink, RtpFlow* flow) {
    GstRef<GstBus> bus(gst_element_get_bus(pipeline));
    gst_bus_set_sync_handler(bus.get(), OnBusMessage, flow, nullptr);
    AddProbe(rtp.element, rtp.pad, OnRtpReceived, flow);
    AddProbe(rtcp.element, rtcp.pad, OnReceived, flow);
    if (rtpSink != nullptr) AddProbe(rtpSink, "sink", OnRtpSent, flow);
}

void LinkReceivedStream(GstElement* rtpbin, GstElement* depayloader) {
    // The signal tells only of pads added from now on, so connect before media arrives. No
    // reference to the depayloader is taken.
    g_signal_connect(rtpbin, "pad-added", G_CALLBACK(OnRtpbinPad), depayloader);
}

GSocket* SocketFromFd(int fd) {
    if (fd < 0) return nullptr;
    // A GSocket owns the descriptor it is made from, hence the copy; if making it fails, the copy
    // is still ours to close. Both share one open socket, so the non-blocking mode GSocket sets
    // reaches the caller's fd too.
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

bool NumericHost(const sockaddr_storage& sa, std::string* host, int* port) {
    if (sa.ss_family != AF_INET && sa.ss_family != AF_INET6) return false;
    char h[NI_MAXHOST];
    char p[NI_MAXSERV];
    socklen_t len = sa.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    // The numeric flags keep this from a DNS lookup, which could block.
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&sa), len, h, sizeof h, p, sizeof p,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return false;
    *host = h;
    *port = std::atoi(p);
    // Port 0 gives false, with host and port already written.
    return *port > 0;
}

}  // namespace korvane::media
