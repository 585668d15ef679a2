// The media timeout and the render streams' flow.
#include "port/telephony/media_watch.h"

#include <algorithm>

namespace korvane::telephony {

WatchVerdict WatchMedia(const WatchInput& in) {
    WatchVerdict verdict;
    std::int64_t last = in.sinceNs;
    bool owed = false;
    for (const LineActivity& line : in.lines) {
        last = std::max(last, line.lastReceivedNs);
        // A line without a session still counts what reaches its sockets.
        if (line.heardWhileIdle) last = in.nowNs;
        owed = owed || line.owed;
    }
    // The far end is gone: hang up rather than hold the line.
    if (owed && in.nowNs - last > in.timeoutNs) {
        verdict.hangUp = true;
        return verdict;
    }
    // Render streams follow the far end's RTP into what they play: inactive after a gap,
    // active again when it resumes.
    for (const LineActivity& line : in.lines) {
        if (line.starting) {
            verdict.renderFlowing.emplace_back();
            continue;
        }
        verdict.renderFlowing.emplace_back(line.receives && line.rendered && line.lastRtpNs != 0 &&
                                           in.nowNs - line.lastRtpNs < kRtpGapNs);
    }
    return verdict;
}

std::int64_t Heard::Date(std::int64_t stamp, std::int64_t nowNs) {
    // A new session starts from nothing: what its predecessor heard is not its news.
    if (stamp == 0) m_stamp = m_atNs = 0;
    else if (stamp != m_stamp) {
        m_stamp = stamp;
        m_atNs = nowNs;
    }
    return m_atNs;
}

}  // namespace korvane::telephony
