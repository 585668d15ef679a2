/*
 * Captures the IPv4 datagrams on loopback in a thread of its own and sorts those that look like
 * audio or video RTP into flows by port pair. The thread runs from Start until the destructor
 * stops it; the queries and Clear take the same mutex as the thread, so they can be called during
 * a call. Arrival times are steady clock readings made after each read, so a query's bounds must
 * come from that clock too.
 */
#include "media_sniffer.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "port/media/codecs.h"

namespace korvane::bench {

namespace {

// What two Korvanes number their codecs: the registry's first choices.
int PayloadTypeOf(media::MediaKind kind) { return media::PreferredCodec(kind).payloadType; }

}  // namespace

std::unique_ptr<MediaSniffer> MediaSniffer::Start(std::string* why) {
    // With SOCK_DGRAM the kernel strips the link-level header, so what Run reads begins at the IP
    // header.
    const int fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
    if (fd < 0) {
        *why = std::string("no packet socket (root only): ") + std::strerror(errno);
        return nullptr;
    }
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_IP);
    at.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
    // if_nametoindex gives 0 for an unknown name, and binding to index 0 would watch every
    // interface, so it counts as a failure.
    if (at.sll_ifindex == 0 || bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        *why = "cannot watch lo";
        close(fd);
        return nullptr;
    }
    std::unique_ptr<MediaSniffer> sniffer(new MediaSniffer());
    sniffer->m_fd = fd;
    // The thread starts last because Run reads m_fd without the lock. Its plain pointer stays
    // valid since the destructor joins before the members go.
    sniffer->m_thread = std::thread([s = sniffer.get()] { s->Run(); });
    return sniffer;
}

MediaSniffer::~MediaSniffer() {
    // Stop, join, then close: closing first would leave the thread polling a descriptor number
    // that could already belong to something else. The 50 ms poll timeout lets the thread see the
    // flag on a silent link.
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_fd >= 0) close(m_fd);
}

void MediaSniffer::Run() {
    const int audio = PayloadTypeOf(media::MediaKind::Audio), video = PayloadTypeOf(media::MediaKind::Video);
    unsigned char p[2048];
    while (!m_stop) {
        pollfd waiting{m_fd, POLLIN, 0};
        if (poll(&waiting, 1, 50) != 1) continue;
        sockaddr_ll from{};
        socklen_t length = sizeof from;
        const ssize_t n = recvfrom(m_fd, p, sizeof p, 0, reinterpret_cast<sockaddr*>(&from), &length);
        // Each datagram on lo is seen going out and coming in: once is enough.
        if (n < 20 || from.sll_pkttype == PACKET_OUTGOING) continue;
        const Clock::time_point now = Clock::now();
        const auto* ip = reinterpret_cast<const iphdr*>(p);
        // ihl counts 32-bit words, so 5 means 20 bytes. With 8 for UDP and 12 for the fixed RTP
        // header, a datagram then needs 40 bytes before its fields are read.
        const std::size_t header = std::size_t{ip->ihl} * 4;
        if (ip->protocol != IPPROTO_UDP || static_cast<std::size_t>(n) < header + 8 + 12) continue;
        const auto* udp = reinterpret_cast<const udphdr*>(p + header);
        const unsigned char* rtp = p + header + 8;
        if ((rtp[0] >> 6) != 2) continue;
        const int type = rtp[1] & 0x7f;
        if (type != audio && type != video) continue;  // RTCP (200-206 less the marker bit) and retransmissions
        // The two directions of a call swap the ports and so get different keys, which keeps them
        // as separate flows.
        const std::uint32_t key = std::uint32_t{ntohs(udp->source)} << 16 | ntohs(udp->dest);
        std::lock_guard lock(m_mutex);
        Flow& flow = m_flows[key];
        flow.audio = type == audio;
        flow.packets.emplace_back(now, static_cast<std::uint32_t>(n));
    }
}

std::optional<double> MediaSniffer::LongestAudioGapMs(Clock::time_point from, Clock::time_point to) const {
    std::lock_guard lock(m_mutex);
    std::optional<double> longest;
    for (const auto& [key, flow] : m_flows) {
        // A stream of the call before, whose last packets came after it was let go of, is no
        // stream of this one.
        const bool inCall = std::any_of(flow.packets.begin(), flow.packets.end(),
                                        [&](const auto& p) { return p.first >= from && p.first <= to; });
        if (!flow.audio || !inCall) continue;
        // Silence at both edges counts: for a window of 0 to 1000 ms with packets at 200 and 900,
        // the gaps are 200, 700 and 100, and the result is 700.
        Clock::time_point last = from;
        double gap = 0;
        for (const auto& [at, bytes] : flow.packets) {
            if (at < from || at > to) continue;
            gap = std::max(gap, std::chrono::duration<double, std::milli>(at - last).count());
            last = at;
        }
        gap = std::max(gap, std::chrono::duration<double, std::milli>(to - last).count());
        longest = std::max(longest.value_or(0), gap);
    }
    return longest;
}

std::vector<std::vector<double>> MediaSniffer::VideoKbpsPerSecond(Clock::time_point from, Clock::time_point to) const {
    std::lock_guard lock(m_mutex);
    const auto seconds = static_cast<std::size_t>(std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
    std::vector<std::vector<double>> rates;
    for (const auto& [key, flow] : m_flows) {
        // Only the streams still running at the end: not the call before's last packets.
        const bool running = !flow.packets.empty() && flow.packets.back().first >= to - std::chrono::seconds(2);
        if (flow.audio || !running) continue;
        std::vector<double> kbps(seconds, 0);
        for (const auto& [at, bytes] : flow.packets) {
            // Casting to seconds rounds towards zero, so without this check a packet 0.4 s before
            // `from` would land in second 0.
            if (at < from) continue;
            const auto second = static_cast<std::size_t>(std::chrono::duration_cast<std::chrono::seconds>(at - from).count());
            // A last part-second has no slot: 10.7 s gives 10 slots, and later packets are dropped
            // here. Sizes include the IP and UDP headers; 1250 bytes add 10 kbit.
            if (second < seconds) kbps[second] += bytes * 8 / 1000.0;
        }
        rates.push_back(std::move(kbps));
    }
    return rates;
}

void MediaSniffer::Clear() {
    std::lock_guard lock(m_mutex);
    m_flows.clear();
}

}  // namespace korvane::bench
