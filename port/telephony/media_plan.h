// Where and how one media line runs, planned from what was negotiated and the
// terminals the program selected.
#pragma once

#include <sys/socket.h>

#include "port/telephony/sdp_negotiation.h"

namespace korvane::telephony {

struct MediaPlan {
    bool on = false;  // the line is up: it runs, or the far end owes it media
    bool send = false;
    bool receive = false;
    bool farEndSends = false;  // whatever we play: the direction agreed
    media::RtpLine line;       // what the session runs on, as negotiated

    // Whether a session has anything to do.
    bool Runs() const { return on && (send || receive); }
    // Whether the far end owes us RTP, or at least RTCP for what we send; one that holds
    // the call both ways owes nothing.
    bool Owed() const { return on && (farEndSends || send); }
    bool operator==(const MediaPlan&) const = default;
};

enum class LineKind { Audio, Video };

// `source`: a terminal feeds the line; `sink`: one plays or shows what arrives. An audio
// line is up whenever it was agreed, even with nothing here to play it (the far end
// still owes it media); a video line only while it runs.
MediaPlan PlanMedia(LineKind kind, const NegotiatedLine& line, bool source, bool sink);

// 0.0.0.0 or ::, the older way to hold a call.
bool IsAnyAddress(const sockaddr_storage& address);

}  // namespace korvane::telephony
