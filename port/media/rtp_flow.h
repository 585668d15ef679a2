// What every media session's pipeline shares: the watch on its RTP (when packets
// last arrived, the first packet each way, failures on the bus), the link from
// rtpbin's received stream to the depayloader, and socket and address helpers.
#pragma once

#include <gio/gio.h>
#include <gst/gst.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace korvane::media {

// Probes run on GStreamer's streaming threads, the bus handler on whichever thread
// posts (the worker too, as it changes states): they only record and pass the news on.
struct RtpFlow {
    std::function<void()> sending;    // first RTP packet left
    std::function<void()> receiving;  // first RTP packet arrived
    std::function<void(const std::string&)> failed;
    const char* failureText = "media error";  // when the bus gives no text
    std::atomic<std::int64_t> lastReceived{0};  // RTP or RTCP, base::MonotonicNs
    std::atomic<std::int64_t> lastRtp{0};
    std::atomic<bool> sent{false};
    std::atomic<bool> received{false};
};

// Where received RTP or RTCP is read: the sockets' sources, or for encrypted media the
// decoder's pads, past which only what the far end's key opened goes.
struct ReceivedAt {
    GstElement* element;
    const char* pad;
};

// Probes received RTP and RTCP and the RTP sink (null without a send branch), and
// handles the pipeline's bus. `flow` must outlive the pipeline.
void WatchRtpFlow(GstElement* pipeline, ReceivedAt rtp, ReceivedAt rtcp, GstElement* rtpSink, RtpFlow* flow);

// Links rtpbin's received stream to the depayloader's sink once it appears.
void LinkReceivedStream(GstElement* rtpbin, GstElement* depayloader);

// A GSocket on a duplicate of fd (the caller keeps fd); null when that fails.
GSocket* SocketFromFd(int fd);

// The numeric host and port of an IPv4 or IPv6 address; false for anything else.
bool NumericHost(const sockaddr_storage& sa, std::string* host, int* port);

}  // namespace korvane::media
