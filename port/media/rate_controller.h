// How fast a call sends, from what the far end's RTCP says of the path: its receiver
// reports (loss, and the round trip from LSR/DLSR) and its TMMBR or REMB where it sends
// them. The video encoder gets what the path carries less audio's share; audio keeps
// priority, at a rate that is never starved. A value with no clock or I/O of its own:
// every input carries its time, and the same inputs give the same targets.
#pragma once

#include <cstdint>
#include <optional>

namespace korvane::media {

struct RateLimits {
    int videoCeilingKbps = 800;  // our setting, or the far end's b=AS/b=TIAS where lower
    int videoFloorKbps = 64;     // below this the picture is not worth its bits
    int audioKbps = 64;          // what the audio encoder runs at on a path with room
    int audioFloorKbps = 24;     // what it still runs at on a narrow one: speech stays clear
    int framesPerSecond = 30;    // the capture rate, the most the encoder is given
    int videoStartKbps = 200;    // where a call starts, below its ceiling: a path's room is found from there
    // The far end reports (its SDP asks for RTCP feedback): one that has not by a while after
    // the start is taken for a path too full for it to. Phones that send no RTCP at all exist.
    bool reportsExpected = true;
};

// One receiver report block about our video stream.
struct ReceiverReport {
    std::int64_t atMs = 0;         // when it arrived, on a monotonic clock
    std::uint8_t fractionLost = 0;  // of 256, since the far end's previous report
    std::uint32_t cumulativeLost = 0;
    std::uint32_t highestSequence = 0;  // extended
    std::optional<int> roundTripMs;     // none before the far end has one of our SRs
};

struct RateTargets {
    int videoKbps = 0;
    int audioKbps = 0;
    int framesPerSecond = 0;
    bool operator==(const RateTargets&) const = default;
};

// Packet headers (IP, UDP, RTP) at 50 audio packets a second: what audio costs the path
// above its encoder's rate.
inline constexpr int kAudioOverheadKbps = 16;

class RateController {
public:
    explicit RateController(const RateLimits& limits);

    // The far end's report about our video stream. One that says nothing new (the far end
    // reports once for each stream it sends) changes nothing.
    RateTargets OnReport(const ReceiverReport& report);
    // Now, with no report since the last one: long enough without, the path is taken for
    // too full for them to come through.
    RateTargets OnSilence(std::int64_t nowMs);
    // The most the far end takes of our video stream (TMMBR, or REMB for it), bits a
    // second; it holds until the next one.
    RateTargets OnFarEndLimit(std::uint64_t bitsPerSecond);
    // Our ceiling changed (a new negotiation).
    RateTargets OnCeiling(int videoCeilingKbps);
    // The audio that runs beside the video: its rate with room and its floor.
    RateTargets OnAudio(int kbps, int floorKbps);

    RateTargets Targets() const { return m_targets; }
    // Whether the path has filled up at all yet (a cut came of it).
    bool PathFilledUp() const { return m_everDecreased; }
    // What the path is thought to carry of ours, audio and video together.
    int EstimateKbps() const { return static_cast<int>(m_estimateKbps); }

private:
    RateTargets Split();
    void Decrease(double filledKbps, double toKbps, std::int64_t nowMs, bool measured);
    std::optional<double> LossSince(const ReceiverReport& report) const;

    RateLimits m_limits;
    double m_estimateKbps;
    std::optional<int> m_farEndLimitKbps;
    std::optional<ReceiverReport> m_last;
    std::optional<int> m_leastRoundTripMs;
    std::optional<double> m_reportIntervalMs;  // the far end's, as it has been
    int m_roundTrips = 0;                      // reports that gave one
    std::optional<std::int64_t> m_firstAskedMs;  // the first OnSilence
    std::optional<double> m_filledAtKbps;      // what we sent when the path last filled up
    std::int64_t m_lastDecreaseMs = 0;
    std::int64_t m_lastIncreaseMs = 0;
    bool m_everDecreased = false;
    RateTargets m_targets;
};

}  // namespace korvane::media
