#include "port/media/datagram_demux.h"

namespace korvane::media {

namespace {

constexpr std::size_t kStunHeader = 20;
constexpr std::uint32_t kStunMagicCookie = 0x2112A442;

// RFC 5389 6: the two top bits zero, the cookie, and a length (a multiple of 4) that
// covers the rest of the datagram.
bool IsStun(std::span<const std::uint8_t> d) {
    if (d.size() < kStunHeader || d[0] > 3) return false;
    const std::size_t length = std::size_t{d[2]} << 8 | d[3];
    const std::uint32_t cookie =
        std::uint32_t{d[4]} << 24 | std::uint32_t{d[5]} << 16 | std::uint32_t{d[6]} << 8 | d[7];
    return cookie == kStunMagicCookie && length % 4 == 0 && kStunHeader + length == d.size();
}

}  // namespace

DatagramKind KindOf(std::span<const std::uint8_t> datagram) {
    if (datagram.empty()) return DatagramKind::Other;
    const std::uint8_t first = datagram[0];
    if (first >= 128 && first <= 191) return DatagramKind::RtpOrRtcp;
    if (first >= 20 && first <= 63) return DatagramKind::Dtls;
    if (IsStun(datagram)) return DatagramKind::Stun;
    return DatagramKind::Other;
}

}  // namespace korvane::media
