// The skeleton of every media session: one pipeline around one rtpbin session, its
// sockets and the far end's addresses, the far-end filter, the watch on the flow, and
// starting and stopping. The audio and video sessions add their codecs and sinks.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "port/base/result.h"
#include "port/media/gst_ref.h"
#include "port/media/rtp_flow.h"
#include "port/media/rtp_line.h"

namespace korvane::media {

struct RtpTransport {
    int rtpFd = -1;  // borrowed bound sockets; the pipeline works on duplicates
    int rtcpFd = -1;
    const RtpLine& line;  // the far end's addresses and what it may send
};

class RtpPipeline {
public:
    // Parses a description that names rtpbin, rtpsrc, rtcpsrc, rtcpsink and depay (what
    // rtpbin's received stream goes to) and, with a send branch, pay and rtpsink; none of
    // them linked to rtpbin.
    static base::Result<std::unique_ptr<RtpPipeline>> Parse(const std::string& description);
    // Stops the pipeline if it still runs.
    ~RtpPipeline();
    RtpPipeline(const RtpPipeline&) = delete;
    RtpPipeline& operator=(const RtpPipeline&) = delete;

    GstElement* Bin() const { return m_pipeline.get(); }
    GstElement* Rtpbin() const { return m_rtpbin.get(); }
    GstRef<GstElement> Find(const char* name) const;

    // Puts the sockets and the far end's addresses on the network elements, then links
    // rtpbin to them and to the payloader and depayloader; rtpbin asks for its helpers
    // when its pads are requested, so what they need is set up in `beforeLink`. Then the
    // far-end filter and the watch go on: `flow` must outlive the pipeline.
    base::Status Attach(const RtpTransport& transport, RtpFlow* flow, const std::function<void()>& beforeLink);
    // Sets the pipeline playing.
    base::Status Play();
    // Stops the pipeline and lets its bus go; once is enough. It waits for GStreamer's
    // threads: the media worker only.
    void Stop();

private:
    RtpPipeline() = default;

    GstRef<GstElement> m_pipeline;
    GstRef<GstElement> m_rtpbin;
    bool m_watched = false;
};

}  // namespace korvane::media
