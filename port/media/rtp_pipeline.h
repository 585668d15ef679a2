// The network half of every media session, built here in code: one rtpbin session, the
// udpsrcs and udpsinks on the call's sockets aimed at the far end, the far-end filter and
// the flow watch on them, and the places of encrypted media (media_protection.h) and of
// the other protocols that share the media ports (datagram_demux.h). A session brings
// only its codec branches, as bins, and sets rtpbin up for them; the pipeline links them.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <string>

#include "port/base/result.h"
#include "port/media/datagram_demux.h"
#include "port/media/far_end_filter.h"
#include "port/media/gst_ref.h"
#include "port/media/media_protection.h"
#include "port/media/rtp_flow.h"
#include "port/media/rtp_line.h"

namespace korvane::media {

struct RtpTransport {
    int rtpFd = -1;  // borrowed bound sockets; the pipeline works on duplicates
    int rtcpFd = -1;
    const RtpLine& line;  // the far end's addresses, what it may send, and the keys
    MediaProtection protection = {};  // null: media in the clear
    DatagramConsumer others = {};     // STUN and DTLS on the sockets; null: dropped
};

// A session's codec work, as bins of its own.
struct CodecBranches {
    // Raw media to RTP, whose one src pad is the payloader's; null: nothing is sent.
    GstRef<GstElement> send;
    // RTP to what plays it, whose one sink pad is the depayloader's; null: what the far
    // end sends anyway is taken and dropped.
    GstRef<GstElement> receive;
    CapsRef rtpCaps;  // the far end's RTP, as rtpbin is to take it
};

// A codec branch from pipeline text, made a bin whose unlinked pads are its own; or why
// GStreamer could not make it.
base::Result<GstRef<GstElement>> ParseBranch(const std::string& description);

class RtpPipeline {
public:
    // A pipeline with rtpbin in it, its requests for encoders and decoders given to the
    // transport's protection; or why not (addresses or sockets that cannot be used, keys
    // with no protection to use them). `flow` must outlive the pipeline.
    static base::Result<std::unique_ptr<RtpPipeline>> Create(const RtpTransport& transport, RtpFlow* flow);
    // Stops the pipeline if it still runs.
    ~RtpPipeline();
    RtpPipeline(const RtpPipeline&) = delete;
    RtpPipeline& operator=(const RtpPipeline&) = delete;

    GstElement* Bin() const { return m_pipeline.get(); }
    // For the session's settings and helpers. rtpbin asks for its helpers (aux senders
    // and receivers, encoders, decoders) when Link requests its pads: what they need is
    // set up before.
    GstElement* Rtpbin() const { return m_rtpbin.get(); }

    // Adds the branches and the sockets' elements, with the far-end filter and then the
    // watch on them, and links them all to rtpbin. Once.
    base::Status Link(CodecBranches branches);
    // Sets the pipeline playing.
    base::Status Play();
    // Stops the pipeline and lets its bus go; once is enough. It waits for GStreamer's
    // threads: the media worker only.
    void Stop();

private:
    RtpPipeline() = default;

    // A socket's element, in the pipeline.
    GstElement* Add(const char* factory, const char* name);

    GstRef<GstElement> m_pipeline;
    GstRef<GstElement> m_rtpbin;
    GObjectRef<GSocket> m_rtpSocket;
    GObjectRef<GSocket> m_rtcpSocket;
    std::string m_rtpHost, m_rtcpHost;
    int m_rtpPort = 0, m_rtcpPort = 0;
    FarEnd m_farEnd;
    DatagramConsumer m_others;
    RtpFlow* m_flow = nullptr;
    bool m_linked = false;
    bool m_watched = false;
    bool m_protected = false;  // the sockets carry SRTP
    std::shared_ptr<std::atomic<GstElement*>> m_decoder = std::make_shared<std::atomic<GstElement*>>(nullptr);
};

}  // namespace korvane::media
