// The service's one sweep over its calls, and what it looks after besides.
#include <malloc.h>

#include <memory>
#include <vector>

#include "port/base/clock.h"
#include "port/telephony/descriptor_limit.h"
#include "port/telephony/telephony_service.h"

namespace korvane::telephony {

namespace {

constexpr std::uint64_t kSweepMs = 200;  // the ring timeout and the media watch are this exact
// Memory goes back to the system once calls have stopped ending for a while, or at this
// pace while they keep ending: trimming after each of a flood's calls costs more than
// the calls. The quiet outlasts libre's hold on an ended INVITE transaction (T4, 5 s
// over UDP), whose memory would otherwise be freed only after the trim.
constexpr std::int64_t kQuietNs = 6'000'000'000;
constexpr std::int64_t kTrimEveryNs = 10'000'000'000;
// And once more when libre's longest transaction timers (64 T1) have let go of the rest.
constexpr std::int64_t kLateNs = 35'000'000'000;

}  // namespace

void Service::StartSweep() {
    m_sweep.Start(kSweepMs, [this] { OnSweep(); });
}

void Service::OnCallEnded() {
    m_trimDue = true;
    m_lastEndNs = base::MonotonicNs();
}

void Service::OnSweep() {
    KORVANE_ON_SERVICE_THREAD(m_loop);
    // The calls' timeouts run on their clock, read once a sweep; what the process hands
    // back to the system goes by the monotonic clock.
    const std::int64_t callsNow = m_context.clock->NowNs();
    const std::int64_t now = base::MonotonicNs();
    // A call may end, and leave the map, while the others are swept.
    std::vector<std::shared_ptr<CallSession>> calls;
    calls.reserve(m_calls.size());
    for (auto& [raw, call] : m_calls) calls.push_back(call);
    for (const std::shared_ptr<CallSession>& call : calls) call->Sweep(callsNow);

    const bool trim = m_trimDue && (now - m_lastEndNs >= kQuietNs || now - m_lastTrimNs >= kTrimEveryNs);
    const bool late = m_lateTrimDue && !m_trimDue && now - m_lastEndNs >= kLateNs;
    if (trim || late) {
        // A call's media free megabytes across the arenas of GStreamer's streaming threads,
        // which glibc would otherwise keep.
        m_lateTrimDue = trim;
        m_trimDue = false;
        m_lastTrimNs = now;
        m_media->Post([] { malloc_trim(0); });
    }
    CheckDescriptorsLeft();
    StartSweep();
}

}  // namespace korvane::telephony
