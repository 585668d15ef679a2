// The media watch, run once a second on a connected call: whether the far end has gone
// quiet for good, and whether each render stream is flowing.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace korvane::telephony {

// No RTP for this long: the stream stopped.
inline constexpr std::int64_t kRtpGapNs = 2'000'000'000;

// What one line has heard, as its session and sockets tell.
struct LineActivity {
    bool owed = false;      // the far end owes it media (MediaPlan::Owed)
    bool receives = false;  // its plan plays what arrives
    bool starting = false;  // a session start is under way: its streams keep what they have
    std::int64_t lastReceivedNs = 0;  // last RTP or RTCP, monotonic; 0: none
    std::int64_t lastRtpNs = 0;
    bool rendered = false;        // what arrived reached the sink (video: a picture was decoded)
    bool heardWhileIdle = false;  // no session, but datagrams waited on its sockets
};

struct WatchInput {
    std::int64_t nowNs = 0;
    std::int64_t sinceNs = 0;  // connected, or the last (re)start of a line
    std::int64_t timeoutNs = 0;
    std::vector<LineActivity> lines;
};

struct WatchVerdict {
    bool hangUp = false;
    // Per line: whether its render stream is flowing; nullopt: leave it as it is.
    std::vector<std::optional<bool>> renderFlowing;
};

WatchVerdict WatchMedia(const WatchInput& input);

}  // namespace korvane::telephony
