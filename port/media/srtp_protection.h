// SDES-SRTP in rtpbin: srtpenc for what a session sends, srtpdec for what it receives,
// keyed from the RTP line (media_protection.h says what the wiring must mind).
#pragma once

#include "port/media/media_protection.h"
#include "port/media/rtp_line.h"

namespace korvane::media {

// Whether this machine has srtpenc and srtpdec.
bool HaveSrtp();

// The protection for a line's keys, keys[0] ours to send with and keys[1] the far end's:
// null for a line in the clear, and null as well when the keys cannot be used (a suite
// not known, a key of the wrong length, no SRTP elements), which the pipeline refuses.
// The protection keeps its own copies, zeroed when the last pipeline using it lets go.
MediaProtection SrtpProtection(const RtpLine& line);

}  // namespace korvane::media
