#include "port/media/rate_controller.h"

#include <algorithm>
#include <cmath>

namespace korvane::media {

namespace {

// Loss a clean path shows now and then; up to kHeavyLoss the rate is held, for random loss
// on a path with room is no sign of a full one. Past it the path is over-full.
constexpr double kCleanLoss = 0.02;
constexpr double kHeavyLoss = 0.10;
constexpr double kOverfullLoss = 0.25;
// A round trip this much above the least one seen means a queue on the way; growing, it
// means we fill it. Probing waits until it has drained to half that.
constexpr int kQueueMs = 80;
constexpr int kFullQueueMs = 250;
// Up by this share a second on a clean path, once this long has passed since the last cut:
// from a 600 kbit/s path back to an 800 kbit/s ceiling in about ten seconds.
constexpr double kProbePerSecond = 0.12;
constexpr std::int64_t kSettleMs = 1500;
constexpr std::int64_t kLongestProbeStepMs = 2000;
// Fewer frames below these rates: each frame keeps enough bits not to turn to blocks. A
// rate comes back only well above where it went, so that a path near one does not toggle.
constexpr int kHalfRateBelowKbps = 160;
constexpr int kThirdRateBelowKbps = 96;
constexpr double kHysteresis = 1.25;

int AudioWire(int audioKbps) { return audioKbps + kAudioOverheadKbps; }

}  // namespace

RateController::RateController(const RateLimits& limits)
    : m_limits(limits), m_estimateKbps(limits.videoCeilingKbps + AudioWire(limits.audioKbps)) {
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
        if (expected >= 10) return std::clamp(static_cast<double>(lost) / expected, 0.0, 1.0);
    }
    return report.fractionLost / 256.0;
}

RateTargets RateController::OnReport(const ReceiverReport& report) {
    const double loss = *LossSince(report);
    const double sending = m_targets.videoKbps + AudioWire(m_targets.audioKbps);
    bool queueGrowing = false;
    bool queueFull = false;
    bool queueDrained = true;
    if (report.roundTripMs) {
        const int rtt = *report.roundTripMs;
        m_leastRoundTripMs = std::min(m_leastRoundTripMs.value_or(rtt), rtt);
        const int queue = rtt - *m_leastRoundTripMs;
        const bool growing = !m_last || !m_last->roundTripMs || rtt > *m_last->roundTripMs;
        queueGrowing = queue > kQueueMs && growing;
        queueFull = queue > kFullQueueMs;
        queueDrained = queue < kQueueMs / 2;
    }
    const std::int64_t now = report.atMs;
    auto decrease = [&](double to) {
        m_estimateKbps = std::min(m_estimateKbps, to);
        m_lastDecreaseMs = m_lastIncreaseMs = now;
        m_everDecreased = true;
    };
    if (loss > kOverfullLoss) {
        // What got through is what the path carries now, less a margin to drain its queue.
        decrease(sending * (1 - loss) * 0.9);
    } else if (loss > kHeavyLoss) {
        decrease(sending * (1 - loss / 2));
    } else if (queueGrowing || queueFull) {
        decrease(sending * 0.85);
    } else if (loss < kCleanLoss && queueDrained && (!m_everDecreased || now - m_lastDecreaseMs >= kSettleMs)) {
        const std::int64_t since = std::min(now - m_lastIncreaseMs, kLongestProbeStepMs);
        if (since > 0) m_estimateKbps *= std::pow(1 + kProbePerSecond, since / 1000.0);
        m_lastIncreaseMs = now;
    } else {
        m_lastIncreaseMs = now;  // held: the next probe step counts from here
    }
    m_last = report;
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
    // Audio first: at its own rate while video keeps twice its floor beside it, else at its floor.
    const double roomForFullAudio = AudioWire(l.audioKbps) + 2.0 * l.videoFloorKbps;
    const bool fullAudio = m_targets.audioKbps == l.audioKbps ? m_estimateKbps >= roomForFullAudio
                                                              : m_estimateKbps >= roomForFullAudio * kHysteresis;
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
        return std::max(1, full / 3);
    };
    const int lower = rateAt(1.0);
    m_targets.framesPerSecond = lower < m_targets.framesPerSecond ? lower
                                                                  : std::max(m_targets.framesPerSecond,
                                                                             rateAt(kHysteresis));
    m_targets.framesPerSecond = std::min(m_targets.framesPerSecond, full);
    return m_targets;
}

}  // namespace korvane::media
