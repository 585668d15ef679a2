// The place of encrypted media (SRTP) in a session's pipeline. rtpbin asks for an encoder
// for what it sends and a decoder for what it receives, RTP and RTCP apart, as each of its
// pads is requested; the protection answers with the element, or null for media in the
// clear. SDES-SRTP's is srtp_protection.h; the pipeline refuses a line that has keys but
// no protection rather than send it in the clear.
//
// What an SRTP protection must mind (found with srtpenc and srtpdec, GStreamer 1.22):
// - the requests must be connected before rtpbin's pads are requested, which is why the
//   network half is built in code (rtp_pipeline.h), not parsed from text;
// - srtpenc takes a session's RTP and RTCP on request pads of its own: answer both
//   encoder requests with the one element, and request its rtp_sink_N or rtcp_sink_N in
//   the answer (that makes the matching src pad rtpbin links to);
// - srtpdec is given its keys through its request-key signal, as caps; the udpsrcs' caps
//   become application/x-srtp and application/x-srtcp;
// - srtpdec fails on a buffer that another owner still holds: whatever goes before it
//   (the far-end filter) passes each buffer on as its only owner;
// - what reads RTCP reads it past the decoder (the session's on-receiving-rtcp), never at
//   rtpbin's input, where it is ciphertext.
#pragma once

#include <gst/gst.h>

#include <functional>

namespace korvane::media {

enum class ProtectionRequest { RtpEncoder, RtcpEncoder, RtpDecoder, RtcpDecoder };

// Called on the thread that requests rtpbin's pads, for rtpbin's session `session`.
// rtpbin adds the element to itself: a new one (a floating reference), or the one given
// for the other half of the same session with a reference of its own (rtpbin lets go of
// one for every request it made).
using MediaProtection = std::function<GstElement*(ProtectionRequest request, guint session)>;

// Connects rtpbin's four requests to `protection`; call it before any pad of rtpbin is
// requested. With a null protection nothing is connected.
void ProtectRtpbin(GstElement* rtpbin, MediaProtection protection);

}  // namespace korvane::media
