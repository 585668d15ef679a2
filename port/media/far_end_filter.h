// Which datagrams at a call's media sockets are the far end's. The rest (strays, junk,
// a flood of RTP-shaped packets with random SSRCs) is dropped at the receiving udpsrc:
// it never reaches rtpbin's jitter buffers or the decoders, and never counts as a sign
// of life for the media timeout.
#pragma once

#include <gst/gst.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "port/media/datagram_demux.h"

namespace korvane::media {

struct FarEnd {
    sockaddr_storage rtp{};  // where its SDP says its RTP and RTCP are
    sockaddr_storage rtcp{};
    // What it may send us: the codec's number, and those of its retransmissions or FEC.
    std::vector<int> payloadTypes;
};

// A packet its caller leaves with the filter while the packet's stream is on probation
// (in a pipeline, a reference to its buffer).
using HeldPacket = std::shared_ptr<void>;

// The far end is the address its SDP names. Where that never sends (a NAT, a peer that
// sends from another port), it is the one source whose stream of a negotiated payload
// type came first. A stream, the first or one with a new SSRC, is taken once two of its
// packets have come in sequence from one source (RFC 3550's probation): junk with a new
// SSRC in every packet never is. RTCP must come from the far end's host and carry one
// of its SSRCs, or twice the one SSRC of a far end that only reports.
class FarEndFilter {
public:
    explicit FarEndFilter(FarEnd farEnd);
    FarEndFilter(const FarEndFilter&) = delete;
    FarEndFilter& operator=(const FarEndFilter&) = delete;

    // Whether a datagram that came from `from` is the far end's. Any thread: RTP and RTCP
    // arrive on two streaming threads.
    bool Rtp(const sockaddr_storage& from, const std::uint8_t* data, std::size_t size);
    bool Rtcp(const sockaddr_storage& from, const std::uint8_t* data, std::size_t size);

    // As Rtp, but a packet that begins a probation is kept (what `hold` makes of it), and
    // given back as `first` with the packet that ends the probation, to go before that
    // one: a stream loses nothing to its probation. A video stream's first packet begins
    // its first keyframe.
    struct Verdict {
        bool pass = false;
        HeldPacket first;
    };
    Verdict TakeRtp(const sockaddr_storage& from, const std::uint8_t* data, std::size_t size,
                    const std::function<HeldPacket()>& hold);

private:
    // A stream on probation: its source, which of m_ssrcs it would be (the last for RTCP),
    // and its last packet.
    struct Candidate {
        bool used = false;
        sockaddr_storage from{};
        std::size_t slot = 0;
        std::uint32_t ssrc = 0;
        std::uint16_t seq = 0;
        std::uint64_t stamp = 0;
        HeldPacket held;  // the packet that began it, if its caller left it
    };
    // Whether this packet completes its stream's probation (RTCP has no sequence); if so,
    // `first` gets what the candidate held.
    bool Probation(const sockaddr_storage& from, std::size_t slot, std::uint32_t ssrc,
                   std::optional<std::uint16_t> seq, const std::function<HeldPacket()>& hold = {},
                   HeldPacket* first = nullptr);
    // A taken stream came from `from`: the named address, or else the source latched.
    static void Heard(const sockaddr_storage& from, bool named, bool& namedHeard,
                      std::optional<sockaddr_storage>& latch);

    std::mutex m_mutex;
    const FarEnd m_farEnd;
    bool m_namedRtpHeard = false;
    bool m_namedRtcpHeard = false;
    std::optional<sockaddr_storage> m_rtpLatch;
    std::optional<sockaddr_storage> m_rtcpLatch;
    std::vector<std::optional<std::uint32_t>> m_ssrcs;  // per entry of payloadTypes
    std::optional<std::uint32_t> m_reportSsrc;           // RTCP from an SSRC that sends no RTP
    // Per source, so that junk from elsewhere cannot keep the far end's stream on probation.
    std::array<Candidate, 8> m_candidates{};
    std::uint64_t m_clock = 0;
};

// Whether two socket addresses are one endpoint (address and port), or one host; an
// IPv4-mapped IPv6 address is its IPv4 one.
bool SameEndpoint(const sockaddr_storage& a, const sockaddr_storage& b);
bool SameHost(const sockaddr_storage& a, const sockaddr_storage& b);

// Drops at the two receiving udpsrcs what the filter refuses, and caps rtpbin's streams.
// STUN and DTLS go to `others` instead, when there is one (datagram_demux.h); they never
// reach rtpbin either way. Call it before any other probe goes on those pads: a dropped
// buffer reaches no later probe, so the liveness watch sees the far end's packets only.
void FilterFarEnd(GstElement* rtpbin, GstElement* rtpSource, GstElement* rtcpSource, FarEnd farEnd,
                  DatagramConsumer others = {});

}  // namespace korvane::media
