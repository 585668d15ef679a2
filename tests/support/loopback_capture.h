// What crosses the loopback interface to a set of UDP ports, read off the wire with a
// packet socket (which needs CAP_NET_RAW), and whether any of it is media in the clear.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace korvane::test_support {

struct Datagram {
    int port = 0;  // where it went
    std::vector<std::uint8_t> bytes;
};

class LoopbackCapture {
public:
    // Starts capturing IPv4 UDP to any of `ports` on lo; Ok() says whether it could.
    explicit LoopbackCapture(std::set<int> ports);
    ~LoopbackCapture();
    LoopbackCapture(const LoopbackCapture&) = delete;
    LoopbackCapture& operator=(const LoopbackCapture&) = delete;

    bool Ok() const { return m_fd >= 0; }
    const std::string& Why() const { return m_why; }
    // What was seen so far, in order.
    std::vector<Datagram> Seen();

private:
    void Run();

    std::set<int> m_ports;
    int m_fd = -1;
    std::string m_why;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<Datagram> m_seen;
    std::thread m_thread;
};

// The verdict on captured media, per destination port: RTP whose payloads start with the
// few bytes a codec's payload header takes (an encrypted payload's first byte is
// uniform), or RTCP with a readable SDES CNAME (SRTCP encrypts it), is in the clear.
struct MediaVerdict {
    int rtpPackets = 0;
    int rtcpPackets = 0;
    std::set<int> clearPorts;  // where media in the clear was seen
    std::string report;        // a line per port
    bool Clear() const { return !clearPorts.empty(); }
};
MediaVerdict JudgeMedia(const std::vector<Datagram>& seen);

}  // namespace korvane::test_support
