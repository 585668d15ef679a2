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
    std::int64_t lastReceivedNs = 0;  // last RTP or RTCP, on the call's clock; 0: none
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

// A session stamps what arrives with the media threads' clock, while the call's timeouts
// run on the call's own: each sweep dates, on the call's clock, a stamp it has not seen
// before. The date is as exact as the sweep.
class Heard {
public:
    // The session's latest stamp (0: nothing yet, or no session); returns the call's time
    // of the last new one, 0 while there is none.
    std::int64_t Date(std::int64_t stamp, std::int64_t nowNs);
    std::int64_t At() const { return m_atNs; }

private:
    std::int64_t m_stamp = 0;
    std::int64_t m_atNs = 0;
};

}  // namespace korvane::telephony
