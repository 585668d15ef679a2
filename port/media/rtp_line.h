// The terms one RTP session runs on, as the two ends agreed them: where the far end is,
// the codec and its numbers, retransmission and feedback. The negotiation makes it, the
// media plan carries it and the sessions are built from it, as one value: a field added
// here is compared, carried and restarted on without more code (a re-INVITE that changes
// any of it restarts the line).
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "port/media/codecs.h"

namespace korvane::media {

// A socket address that compares by what it names (family, address, port, and an IPv6
// address's scope), not by the bytes sockaddr_storage leaves unset.
struct SocketAddress {
    sockaddr_storage storage{};

    SocketAddress() = default;
    SocketAddress(const sockaddr_storage& address) : storage(address) {}  // NOLINT: stands in for one
    operator const sockaddr_storage&() const { return storage; }            // NOLINT
    bool operator==(const SocketAddress& other) const;
};

// A codec as the two ends numbered it.
struct RtpCodec {
    std::string name;             // the registry's (codecs.h)
    int sendPayloadType = -1;     // the far end's number for it: what we send with
    int receivePayloadType = -1;  // ours, as our SDP declared it: what the far end sends with
    int clockRate = 0;
    int channels = 1;
    std::string fmtp;  // the far end's parameters for it
    // Retransmission (RFC 4588) of this codec's packets, where both ends have it: the far
    // end's rtx type (what we resend with) and ours (what its resent packets come with).
    int sendRtxPayloadType = -1;
    int receiveRtxPayloadType = -1;
    CodecParameters parameters = {};  // what the codec's entry makes of the far end's fmtp
    bool operator==(const RtpCodec&) const = default;
};

// A key of encrypted media: its suite and material. Never written to a log; every copy
// zeroes its material when it goes.
struct MediaKey {
    std::string suite;
    std::vector<std::uint8_t> material;
    bool operator==(const MediaKey&) const = default;
    ~MediaKey();
};

struct RtpLine {
    SocketAddress rtp;  // where the far end wants RTP
    SocketAddress rtcp;  // and RTCP
    RtpCodec codec;
    Feedback feedback;  // what the far end does for us: resends what we ask for (nack), keyframes (pli, fir)
    // The most the far end takes on this line (its b=TIAS, else its b=AS), kbit/s; 0: it set none.
    int maxBitrateKbps = 0;
    // Audio: how long a packet we send lasts, the far end's a=ptime when it asks for 10 to
    // 60 ms, else 20.
    int packetMs = kDefaultPacketMs;
    // The keys of encrypted media (SRTP), empty for media in the clear: ours to send with,
    // then the far end's. Room for the far end's addresses that connectivity checks chose.
    std::vector<MediaKey> keys;
    std::vector<SocketAddress> candidates;
    bool operator==(const RtpLine&) const = default;

    // The payload types the far end may send: the codec's, and its retransmissions'.
    std::vector<int> FarEndTypes() const;
};

// A line for the codec at the number we offer it with, both ways, to a far end not yet
// known: what two Korvanes agree on.
RtpLine LineFor(const Codec& codec);

}  // namespace korvane::media
