/*
 * Reserves pairs of neighbouring UDP ports and holds their sockets in a move-only owner. Bind
 * opens both sockets through BindUdp and hands them to an RtpPorts, whose Close runs on
 * destruction and before a move assignment. A descriptor of -1 means none, and Close and both
 * Drain methods skip it. The Drain methods empty the sockets' queues without blocking.
 */
#include "port/media/rtp_ports.h"

#include <netinet/in.h>
#include <unistd.h>

#include <random>
#include <string>
#include <utility>

namespace korvane::media {

namespace {

int BindUdp(const sockaddr_storage& address, std::uint16_t port) {
    // A copy, so the caller's address keeps its own port.
    sockaddr_storage sa = address;
    socklen_t len;
    if (sa.ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port = htons(port);
        len = sizeof(sockaddr_in6);
    } else {
        reinterpret_cast<sockaddr_in*>(&sa)->sin_port = htons(port);
        len = sizeof(sockaddr_in);
    }
    int fd = socket(sa.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// The source is left with -1 for both descriptors, so its destructor closes nothing; it still
// reports the old port.
RtpPorts::RtpPorts(RtpPorts&& other) noexcept
    : m_rtp(std::exchange(other.m_rtp, -1)), m_rtcp(std::exchange(other.m_rtcp, -1)), m_port(other.m_port) {}

RtpPorts& RtpPorts::operator=(RtpPorts&& other) noexcept {
    if (this != &other) {
        Close();
        m_rtp = std::exchange(other.m_rtp, -1);
        m_rtcp = std::exchange(other.m_rtcp, -1);
        m_port = other.m_port;
    }
    return *this;
}

RtpPorts::~RtpPorts() { Close(); }

void RtpPorts::Close() {
    if (m_rtp >= 0) close(m_rtp);
    if (m_rtcp >= 0) close(m_rtcp);
    m_rtp = m_rtcp = -1;
}

bool RtpPorts::Drain(int limit) {
    char scratch[2048];
    bool any = false;
    // An empty datagram makes recv return 0, which still counts; only a negative result, as when
    // nothing waits, ends the loop before the limit.
    for (int fd : {m_rtp, m_rtcp})
        for (int n = 0; fd >= 0 && n < limit && recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) >= 0; ++n) any = true;
    return any;
}

bool RtpPorts::Drain(const Heard& heard, int limit) {
    std::uint8_t scratch[2048];
    bool any = false;
    for (int fd : {m_rtp, m_rtcp})
        for (int n = 0; fd >= 0 && n < limit; ++n) {
            sockaddr_storage from{};
            socklen_t len = sizeof from;
            ssize_t got = recvfrom(fd, scratch, sizeof scratch, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
            if (got < 0) break;
            // `heard` stands left of || so that it runs for every datagram read, even once `any`
            // is true. Of one longer than 2048 bytes it sees only the first 2048.
            any = heard(fd == m_rtcp, from, scratch, static_cast<std::size_t>(got)) || any;
        }
    return any;
}

base::Result<RtpPorts> RtpPorts::Bind(const sockaddr_storage& address, std::uint16_t first, std::uint16_t last) {
    if (first % 2 != 0) ++first;
    if (last <= first) return base::Fail("no RTP ports in " + std::to_string(first) + "-" + std::to_string(last));
    // Random start: two calls set up at once should not race for the same pair.
    static thread_local std::minstd_rand rng{std::random_device{}()};
    const unsigned pairs = (last - first) / 2;
    unsigned start = rng() % pairs;
    for (unsigned i = 0; i < pairs && i < 200; ++i) {
        // Steps through the pairs from the random start and wraps: with first 16384 and 8191
        // pairs, a start of 8190 tries 32764, then 16384.
        auto port = static_cast<std::uint16_t>(first + 2 * ((start + i) % pairs));
        int rtp = BindUdp(address, port);
        if (rtp < 0) continue;
        int rtcp = BindUdp(address, static_cast<std::uint16_t>(port + 1));
        if (rtcp < 0) {
            // No RtpPorts owns this descriptor yet, so unless it is closed here the even port
            // stays taken.
            close(rtp);
            continue;
        }
        RtpPorts ports;
        ports.m_rtp = rtp;
        ports.m_rtcp = rtcp;
        ports.m_port = port;
        return ports;
    }
    return base::Fail("no free pair of RTP ports in " + std::to_string(first) + "-" + std::to_string(last));
}

}  // namespace korvane::media
