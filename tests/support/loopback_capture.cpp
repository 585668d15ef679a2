/*
 * Records UDP datagrams crossing lo and decides from their bytes whether media went unencrypted.
 * The constructor binds a packet socket and starts a thread, which filters packets by destination
 * port and appends their payloads to a mutex-guarded list that Seen copies out. JudgeMedia needs
 * only such a list, no socket: it splits RTP from RTCP, then tests RTP by the spread of first
 * payload bytes and RTCP by its CNAME.
 */
#include "tests/support/loopback_capture.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

namespace korvane::test_support {

LoopbackCapture::LoopbackCapture(std::set<int> ports) : m_ports(std::move(ports)) {
    // Cooked packets: the IP header first, whatever the link.
    m_fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
    if (m_fd < 0) {
        m_why = std::string("no packet socket: ") + std::strerror(errno);
        return;
    }
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_IP);
    at.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
    if (at.sll_ifindex == 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        // Built before close, which may change errno. With m_fd back at -1, Ok() is false and the
        // destructor finds no thread to join and nothing to close.
        m_why = std::string("cannot capture on lo: ") + std::strerror(errno);
        close(m_fd);
        m_fd = -1;
        return;
    }
    m_thread = std::thread([this] { Run(); });
}

LoopbackCapture::~LoopbackCapture() {
    m_stop = true;
    // The thread polls m_fd, so it must end before the descriptor is closed; an idle poll returns
    // after 50 ms and then sees m_stop.
    if (m_thread.joinable()) m_thread.join();
    if (m_fd >= 0) close(m_fd);
}

std::vector<Datagram> LoopbackCapture::Seen() {
    std::lock_guard lock(m_mutex);
    return m_seen;
}

void LoopbackCapture::Run() {
    std::vector<std::uint8_t> packet(65536);
    while (!m_stop) {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        sockaddr_ll from{};
        socklen_t length = sizeof from;
        const ssize_t got =
            recvfrom(m_fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
        // Loopback shows each packet going out and coming in: the second is enough.
        if (got < 20 || from.sll_pkttype == PACKET_OUTGOING) continue;
        // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes, so UDP starts at byte
        // 20 and its destination port is bytes 22 and 23.
        const size_t ipLength = static_cast<size_t>(packet[0] & 0x0F) * 4;
        if ((packet[0] >> 4) != 4 || packet[9] != IPPROTO_UDP || static_cast<size_t>(got) < ipLength + 8) continue;
        const std::uint8_t* udp = packet.data() + ipLength;
        const int port = (udp[2] << 8) | udp[3];
        if (m_ports.count(port) == 0) continue;
        std::lock_guard lock(m_mutex);
        const std::uint8_t* end = packet.data() + got;
        m_seen.push_back({port, std::vector<std::uint8_t>(udp + 8, end)});
    }
}

namespace {

// The payload of an RTP packet, past its CSRCs and header extension; empty if none.
std::vector<std::uint8_t> RtpPayload(const std::vector<std::uint8_t>& b) {
    if (b.size() < 12) return {};
    size_t offset = 12 + 4 * static_cast<size_t>(b[0] & 0x0F);
    // The extension's length counts words after its own 4-byte header. With b[0] = 0x92 and one
    // extension word, the offset goes 12 + 8 = 20, then 20 + 4 + 4 = 28.
    if ((b[0] & 0x10) != 0 && b.size() >= offset + 4) offset += 4 + 4 * static_cast<size_t>((b[offset + 2] << 8) | b[offset + 3]);
    return offset < b.size() ? std::vector<std::uint8_t>(b.begin() + static_cast<long>(offset), b.end())
                             : std::vector<std::uint8_t>{};
}

// Whether an SDES chunk in the compound packet has a CNAME of printable text.
bool ReadableCname(const std::vector<std::uint8_t>& b) {
    size_t offset = 0;
    while (offset + 4 <= b.size() && (b[offset] >> 6) == 2) {
        // The length field holds words less one, so 6 means 28 bytes; the added one keeps each
        // step at 4 or more, so the walk ends.
        const size_t length = (static_cast<size_t>((b[offset + 2] << 8) | b[offset + 3]) + 1) * 4;
        // In an SDES packet (type 202) byte 8 follows the header and SSRC: the item type, 1 for
        // CNAME, then its text length.
        if (b[offset + 1] == 202 && offset + 10 <= b.size() && b[offset + 8] == 1) {
            const size_t n = b[offset + 9];
            bool printable = n > 0 && offset + 10 + n <= b.size();
            for (size_t i = 0; printable && i < n; ++i) printable = b[offset + 10 + i] >= 32 && b[offset + 10 + i] < 127;
            if (printable) return true;
        }
        offset += length;
    }
    return false;
}

}  // namespace

MediaVerdict JudgeMedia(const std::vector<Datagram>& seen) {
    MediaVerdict verdict;
    std::map<int, std::vector<std::uint8_t>> firsts;
    std::map<int, int> rtcp, readable;
    for (const Datagram& d : seen) {
        const auto& b = d.bytes;
        if (b.size() < 8 || (b[0] >> 6) != 2) continue;
        // SRTCP leaves the first 8 bytes readable, so encrypted reports are counted here too.
        if (b[1] >= 200 && b[1] <= 204) {
            ++verdict.rtcpPackets;
            ++rtcp[d.port];
            if (ReadableCname(b)) ++readable[d.port];
            continue;
        }
        const std::vector<std::uint8_t> payload = RtpPayload(b);
        if (payload.empty()) continue;
        ++verdict.rtpPackets;
        firsts[d.port].push_back(payload[0]);
    }
    for (const auto& [port, bytes] : firsts) {
        // Fifty uniform draws from 256 values give about 45 distinct ones on average. A port with
        // fewer than 50 packets is not called clear by its RTP.
        const size_t distinct = std::set<std::uint8_t>(bytes.begin(), bytes.end()).size();
        // Uniform bytes take well over 32 values in 50 packets; payload headers a few.
        const bool clear = bytes.size() >= 50 && distinct < 32;
        if (clear) verdict.clearPorts.insert(port);
        verdict.report += "port " + std::to_string(port) + " RTP: " + std::to_string(bytes.size()) + " packets, " +
                          std::to_string(distinct) + " distinct first payload bytes" + (clear ? ": CLEAR\n" : "\n");
    }
    for (const auto& [port, count] : rtcp) {
        if (readable[port] > 0) verdict.clearPorts.insert(port);
        verdict.report += "port " + std::to_string(port) + " RTCP: " + std::to_string(count) + " packets, " +
                          std::to_string(readable[port]) + " with a readable CNAME\n";
    }
    return verdict;
}

}  // namespace korvane::test_support
