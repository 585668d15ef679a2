#include "port/media/rate_controller.h"

#include <algorithm>
#include <cmath>

namespace korvane::media {

namespace {

// Loss a clean path shows now and then; up to kHeavyLoss the rate is held, for random loss
// on a path with room is no sign of a full one (and until the first cut, it still climbs).
// Past it the path is over-full.
constexpr double kCleanLoss = 0.02;
constexpr double kHeavyLoss = 0.10;
constexpr double kOverfullLoss = 0.25;
// A round trip this much above the least one seen means a queue on the way; growing, it
// means we fill it. Probing waits until it has drained to half that.
constexpr int kQueueMs = 50;
constexpr int kFullQueueMs = 150;
constexpr double kFullQueueCut = 0.6;
// Up by this share a second on a clean path, once this long has passed since the last cut.
// Until the first cut the path's room is not known, and the rate climbs from its start much
// faster: to an 800 kbit/s ceiling within three seconds or so.
constexpr double kProbePerSecond = 0.12;
constexpr double kStartProbePerSecond = 0.6;
// Far below where the path last filled up, the rate climbs back faster: a cut that went
// deep (reports lost altogether) need not take long to undo.
constexpr double kRecoverPerSecond = 0.4;
constexpr double kRecoverBelow = 0.7;
// Close to it, slower still: the last stretch is where the queue fills. Past it without
// a sign of a queue, the path has more room than it had: faster again.
constexpr double kNearPerSecond = 0.06;
constexpr double kNearAbove = 0.9;
constexpr double kPastPerSecond = 0.2;
constexpr std::int64_t kSettleMs = 1500;
constexpr std::int64_t kCutSpacingMs = 1000;
constexpr std::int64_t kLongestProbeStepMs = 2000;
// Fewer frames below these rates: each frame keeps enough bits not to turn to blocks. A
// rate comes back only well above where it went, so that a path near one does not toggle.
constexpr int kHalfRateBelowKbps = 160;
constexpr int kThirdRateBelowKbps = 96;
// At the floor a moving CIF picture costs that much even at the coarsest quantizer.
constexpr int kQuarterRateBelowKbps = 72;
constexpr double kHysteresis = 1.25;
// No report for this many of the far end's usual intervals (at least kLeastSilenceMs) is a
// path too full for its reports to come through: down by kSilenceCut each second of it.
constexpr double kSilentIntervals = 2.5;
constexpr std::int64_t kLeastSilenceMs = 1200;
constexpr double kSilenceCut = 0.5;

int AudioWire(int audioKbps) { return audioKbps + kAudioOverheadKbps; }

}  // namespace

RateController::RateController(const RateLimits& limits)
    : m_limits(limits),
      m_estimateKbps(std::min(limits.videoCeilingKbps, limits.videoStartKbps) + AudioWire(limits.audioKbps)) {
    m_targets.framesPerSecond = limits.framesPerSecond;
    m_targets.audioKbps = limits.audioKbps;
    Split();
}

std::optional<double> RateController::LossSince(const ReceiverReport& report) const {
    // Between two reports that both arrived, the counts say exactly what was lost, even when
    // reports in between were lost on the way; the fraction covers only the last interval.
    if (m_last) {
        const auto expected = static_cast<std::int32_t>(report.highestSequence - m_last->highestSequence);
        const auto lost = static_cast<std::int32_t>(report.cumulativeLost - m_last->cumulativeLost);
        if (expected == 0 && report.atMs - m_last->atMs >= 1000) return 1.0;  // nothing of ours arrived
        // The same count again soon after: the far end reports once for each stream it sends.
        if (expected <= 0) return std::nullopt;
        if (expected >= 10) return std::clamp(static_cast<double>(lost) / expected, 0.0, 1.0);
    }
    return report.fractionLost / 256.0;
}

RateTargets RateController::OnReport(const ReceiverReport& report) {
    const std::optional<double> lost = LossSince(report);
    if (!lost) return m_targets;
    const double loss = *lost;
    const double sending = m_targets.videoKbps + AudioWire(m_targets.audioKbps);
    bool queueGrowing = false;
    bool queueFull = false;
    bool queueDrained = true;
    bool queueBuilding = false;
    if (report.roundTripMs) {
        const int rtt = *report.roundTripMs;
        ++m_roundTrips;
        m_leastRoundTripMs = std::min(m_leastRoundTripMs.value_or(rtt), rtt);
        const int queue = rtt - *m_leastRoundTripMs;
        const bool growing = !m_last || !m_last->roundTripMs || rtt > *m_last->roundTripMs;
        queueGrowing = queue > kQueueMs && growing;
        queueFull = queue > kFullQueueMs;
        queueDrained = queue < kQueueMs / 2;
        queueBuilding = !queueDrained;
    }
    const std::int64_t now = report.atMs;
    if (m_last) {
        const double interval = static_cast<double>(now - m_last->atMs);
        m_reportIntervalMs = m_reportIntervalMs ? (*m_reportIntervalMs + interval) / 2 : interval;
    } else {
        m_lastIncreaseMs = now;
    }
    auto decrease = [&](double to) { Decrease(sending, to, now, false); };
    // What got through says more of the path than what was sent; nothing at all (a cut) says
    // nothing of how much it carries once it is back.
    auto lossCut = [&](double to) {
        if (loss >= 1) Decrease(sending, to, now, false);
        else Decrease(sending * (1 - loss), to, now, true);
    };
    // Reports in the second after a cut speak of what was sent before it, and the queue takes
    // that long to drain: only what got through, on an over-full path, cuts again.
    // A queue that still grows past a full one is cut again all the same: the far end's
    // jitter buffer drops what comes that late, whatever the path loses.
    const bool justCut = m_everDecreased && now - m_lastDecreaseMs < kCutSpacingMs;
    if (loss > kOverfullLoss) {
        // What got through is what the path carries now, less a margin to drain its queue.
        lossCut(sending * (1 - loss) * 0.9);
    } else if (queueFull && queueGrowing) {
        decrease(sending * kFullQueueCut);
    } else if (justCut) {
        m_lastIncreaseMs = now;
    } else if (queueFull) {
        decrease(sending * kFullQueueCut);
    } else if (loss > kHeavyLoss && (queueBuilding || !report.roundTripMs)) {
        // Heavy loss with no queue to show for it is the path's own (a radio link's), not
        // ours to cure by sending less; the round trip tells them apart where it is known.
        lossCut(sending * (1 - loss / 2));
    } else if (queueGrowing) {
        decrease(sending * 0.85);
    } else if (loss < kCleanLoss && queueDrained && m_everDecreased && now - m_lastDecreaseMs >= kSettleMs) {
        const std::int64_t since = std::min(now - m_lastIncreaseMs, kLongestProbeStepMs);
        const double filled = m_filledAtKbps.value_or(0);
        const double rate = m_estimateKbps < kRecoverBelow * filled ? kRecoverPerSecond
                            : m_estimateKbps < kNearAbove * filled  ? kProbePerSecond
                            : m_estimateKbps < filled               ? kNearPerSecond
                                                                    : kPastPerSecond;
        if (since > 0) m_estimateKbps *= std::pow(1 + rate, since / 1000.0);
        m_lastIncreaseMs = now;
    } else if (!m_everDecreased && loss <= kHeavyLoss && m_roundTrips >= 2 && queueDrained) {
        // Climbing from the start needs round trips: a queue building shows there first.
        const std::int64_t since = std::min(now - m_lastIncreaseMs, kLongestProbeStepMs);
        if (since > 0) m_estimateKbps *= std::pow(1 + kStartProbePerSecond, since / 1000.0);
        m_lastIncreaseMs = now;
    } else {
        m_lastIncreaseMs = now;  // held: the next probe step counts from here
    }
    m_last = report;
    return Split();
}

void RateController::Decrease(double filledKbps, double toKbps, std::int64_t nowMs, bool measured) {
    // Where the path filled up: what we sent when the first of a run of cuts came, or less
    // where a report in the run measured what got through. Later cuts of a run that measure
    // nothing come of the same queue and say nothing new.
    const bool newRun = !m_everDecreased || nowMs - m_lastDecreaseMs >= kSettleMs;
    if (newRun || !m_filledAtKbps) m_filledAtKbps = filledKbps;
    else if (measured) m_filledAtKbps = std::min(*m_filledAtKbps, filledKbps);
    m_estimateKbps = std::min(m_estimateKbps, toKbps);
    m_lastDecreaseMs = m_lastIncreaseMs = nowMs;
    m_everDecreased = true;
}

RateTargets RateController::OnSilence(std::int64_t nowMs) {
    // Before the first report the silence counts from the first time asked, and is allowed
    // twice the least: a path full from the start lets no report through at all.
    if (!m_firstAskedMs) m_firstAskedMs = nowMs;
    if (!m_last && !m_limits.reportsExpected) return m_targets;
    const std::int64_t since = m_last ? m_last->atMs : *m_firstAskedMs;
    const auto usual = static_cast<std::int64_t>(kSilentIntervals * m_reportIntervalMs.value_or(kLeastSilenceMs));
    const std::int64_t silence = m_last ? std::max(kLeastSilenceMs, usual) : 2 * kLeastSilenceMs;
    if (nowMs - since < silence || (m_everDecreased && nowMs - m_lastDecreaseMs < 1000)) return m_targets;
    const double sending = m_targets.videoKbps + AudioWire(m_targets.audioKbps);
    Decrease(sending, sending * kSilenceCut, nowMs, false);
    return Split();
}

RateTargets RateController::OnFarEndLimit(std::uint64_t bitsPerSecond) {
    m_farEndLimitKbps = static_cast<int>(std::min<std::uint64_t>(bitsPerSecond / 1000, 1'000'000));
    return Split();
}

RateTargets RateController::OnCeiling(int videoCeilingKbps) {
    m_limits.videoCeilingKbps = videoCeilingKbps;
    return Split();
}

RateTargets RateController::OnAudio(int kbps, int floorKbps) {
    if (m_targets.audioKbps == m_limits.audioKbps) m_targets.audioKbps = kbps;
    else m_targets.audioKbps = floorKbps;
    m_limits.audioKbps = kbps;
    m_limits.audioFloorKbps = floorKbps;
    return Split();
}

RateTargets RateController::Split() {
    const RateLimits& l = m_limits;
    // Never probed past what both media would send at their ceilings: above it a later cut
    // would take long to reach what is really sent.
    m_estimateKbps = std::clamp(m_estimateKbps, static_cast<double>(l.videoFloorKbps + AudioWire(l.audioFloorKbps)),
                                static_cast<double>(l.videoCeilingKbps + AudioWire(l.audioKbps)));
    // Audio first: at its own rate while video keeps four times its floor beside it, else at
    // its floor, where speech is still clear; on a narrow path the picture gets the difference.
    const double roomForFullAudio = AudioWire(l.audioKbps) + 4.0 * l.videoFloorKbps;
    // Until the path first filled up, its room is not known to be short.
    const bool fullAudio = !m_everDecreased ||
                           (m_targets.audioKbps == l.audioKbps ? m_estimateKbps >= roomForFullAudio
                                                               : m_estimateKbps >= roomForFullAudio * kHysteresis);
    m_targets.audioKbps = fullAudio ? l.audioKbps : l.audioFloorKbps;
    int ceiling = l.videoCeilingKbps;
    if (m_farEndLimitKbps) ceiling = std::min(ceiling, *m_farEndLimitKbps);
    // The far end's word goes below our floor too: it knows what it can take.
    const int video = static_cast<int>(m_estimateKbps) - AudioWire(m_targets.audioKbps);
    m_targets.videoKbps = std::max(std::min(l.videoFloorKbps, ceiling), std::min(ceiling, video));
    // The frame rate steps down at once and back up with a margin.
    const int v = m_targets.videoKbps;
    const int full = l.framesPerSecond;
    auto rateAt = [&](double scale) {
        if (v >= kHalfRateBelowKbps * scale) return full;
        if (v >= kThirdRateBelowKbps * scale) return std::max(1, full / 2);
        if (v >= kQuarterRateBelowKbps * scale) return std::max(1, full / 3);
        return std::max(1, full / 4);
    };
    const int lower = rateAt(1.0);
    m_targets.framesPerSecond = lower < m_targets.framesPerSecond ? lower
                                                                  : std::max(m_targets.framesPerSecond,
                                                                             rateAt(kHysteresis));
    m_targets.framesPerSecond = std::min(m_targets.framesPerSecond, full);
    return m_targets;
}

}  // namespace korvane::media
