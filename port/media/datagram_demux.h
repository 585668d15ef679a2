// What else than RTP and RTCP may arrive on a call's media sockets, told apart by the
// first byte as RFC 7983 does: STUN (connectivity checks, 0-3) and DTLS (the handshake of
// keyed media, 20-63). They are handed to whichever consumer will speak them, not to
// rtpbin; with none (today) they are dropped with the rest of what is not the far end's.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace korvane::media {

enum class DatagramKind {
    RtpOrRtcp,  // 128-191: version 2; what the far-end filter judges
    Stun,       // 0-3, with STUN's magic cookie and a length that matches
    Dtls,       // 20-63
    Other,      // junk, and protocols nothing here speaks (ZRTP, TURN channels)
};

DatagramKind KindOf(std::span<const std::uint8_t> datagram);

enum class MediaSocket { Rtp, Rtcp };

struct ForeignDatagram {
    MediaSocket socket;  // which of the two it arrived on
    DatagramKind kind;   // Stun or Dtls
    const sockaddr_storage& from;
    std::span<const std::uint8_t> bytes;  // valid during the call only
};

// Called on the socket's streaming thread (RTP and RTCP have one each, so two at once);
// it must copy what it keeps and hand the work on, never block.
using DatagramConsumer = std::function<void(const ForeignDatagram&)>;

}  // namespace korvane::media
