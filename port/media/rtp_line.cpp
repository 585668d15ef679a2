/*
 * Compares, wipes and fills in the values that describe one RTP session; the pipeline takes its
 * far-end payload types from here.
 */
#include "port/media/rtp_line.h"

#include <netinet/in.h>

#include <strings.h>

#include <cstring>

namespace korvane::media {

MediaKey::~MediaKey() {
    // explicit_bzero because a compiler may drop a plain memset on memory about to be freed.
    if (!material.empty()) explicit_bzero(material.data(), material.size());  // an empty one has no buffer
}

bool SocketAddress::operator==(const SocketAddress& other) const {
    if (storage.ss_family != other.storage.ss_family) return false;
    if (storage.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(storage);
        const auto& b = reinterpret_cast<const sockaddr_in&>(other.storage);
        return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
    }
    if (storage.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(storage);
        const auto& b = reinterpret_cast<const sockaddr_in6&>(other.storage);
        return a.sin6_port == b.sin6_port && a.sin6_scope_id == b.sin6_scope_id &&
               std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof a.sin6_addr) == 0;
    }
    // For another family the whole storage counts, unset bytes too; two default addresses are
    // equal, as both are all zero.
    return std::memcmp(&storage, &other.storage, sizeof storage) == 0;
}

std::vector<int> RtpLine::FarEndTypes() const {
    std::vector<int> types{codec.receivePayloadType};
    // -1 means no retransmission: types 96 and 97 give {96, 97}, 96 and -1 give {96}.
    if (codec.receiveRtxPayloadType >= 0) types.push_back(codec.receiveRtxPayloadType);
    return types;
}

RtpLine LineFor(const Codec& codec) {
    RtpLine line;
    line.codec.name = codec.name;
    // A codec numbered 111 gets 111 both ways; the retransmission types stay -1.
    line.codec.sendPayloadType = line.codec.receivePayloadType = codec.payloadType;
    line.codec.clockRate = codec.clockRate;
    line.codec.channels = codec.channels;
    return line;
}

}  // namespace korvane::media
