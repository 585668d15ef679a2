// The RTP a call carries on loopback, as it leaves the bandwidth limit: a packet socket on
// lo (root, inside the limited namespace) stamps every UDP datagram that looks like RTP,
// by its flow (ports) and payload type. What the call's two ends hear, independent of
// either: the longest gap in each audio stream and each video stream's rate second by
// second.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvane::bench {

class MediaSniffer {
public:
    using Clock = std::chrono::steady_clock;

    // Starts watching, or says why it cannot (*why).
    static std::unique_ptr<MediaSniffer> Start(std::string* why);
    ~MediaSniffer();
    MediaSniffer(const MediaSniffer&) = delete;
    MediaSniffer& operator=(const MediaSniffer&) = delete;

    // The longest time without a packet in any audio stream of the call between `from` and
    // `to` (one with a packet in between), the stream's first packet counted from `from` (ms);
    // none without audio.
    std::optional<double> LongestAudioGapMs(Clock::time_point from, Clock::time_point to) const;
    // Each video stream's kbit/s in each whole second from `from`, of the streams still
    // running at `to`.
    std::vector<std::vector<double>> VideoKbpsPerSecond(Clock::time_point from, Clock::time_point to) const;
    // Forgets what it saw (before the next call).
    void Clear();

private:
    struct Flow {
        bool audio = false;
        std::vector<std::pair<Clock::time_point, std::uint32_t>> packets;  // arrival, bytes
    };
    MediaSniffer() = default;
    void Run();

    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::map<std::uint32_t, Flow> m_flows;  // source port << 16 | destination port
};

}  // namespace korvane::bench
