// Media plans from the negotiated lines.
#include "port/telephony/media_plan.h"

#include <netinet/in.h>

#include <cstring>

namespace korvane::telephony {

// The addresses are compared byte by byte over the whole storage, so ports, scope ids and unused
// bytes count too. Two plans for the same host and port are equal only if the rest of the storage
// also matches, as it does when it was zeroed before filling.
bool MediaPlan::operator==(const MediaPlan& other) const {
    return on == other.on && std::memcmp(&rtp, &other.rtp, sizeof rtp) == 0 &&
           std::memcmp(&rtcp, &other.rtcp, sizeof rtcp) == 0 && send == other.send && receive == other.receive &&
           farEndSends == other.farEndSends && codec == other.codec && sendPayloadType == other.sendPayloadType &&
           receivePayloadType == other.receivePayloadType && rate == other.rate &&
           sendRtxPayloadType == other.sendRtxPayloadType && receiveRtxPayloadType == other.receiveRtxPayloadType &&
           nack == other.nack && fec == other.fec;
}

// A family that is neither IPv4 nor IPv6, such as a zeroed storage, does not count as a hold.
bool IsAnyAddress(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr == htonl(INADDR_ANY);
    if (address.ss_family == AF_INET6)
        return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6&>(address).sin6_addr);
    return false;
}

MediaPlan PlanMedia(LineKind kind, const NegotiatedLine& line, bool source, bool sink) {
    MediaPlan plan;
    const AgreedCodec* codec = line.Codec();
    // The default plan is off, so Runs() and Owed() are both false for a refused line.
    if (!line.agreed || codec == nullptr) return plan;
    plan.rtp = line.rtp;
    plan.rtcp = line.rtcp;
    plan.send = source && line.direction.send;
    plan.receive = sink && line.direction.receive;
    // Taken from the agreed direction, without regard to the sink: an audio line with no terminals
    // that agreed to receive has Runs() false but Owed() true.
    plan.farEndSends = line.direction.receive;
    // The older way to hold: the far end's address set to 0.0.0.0, neither side sends
    // anything, RTCP included, so the line runs no session.
    if (IsAnyAddress(line.rtp)) {
        plan.send = false;
        plan.receive = false;
        plan.farEndSends = false;
    }
    // Audio on hold stays on with nothing to send or receive; video in the same case is off.
    plan.on = kind == LineKind::Audio || plan.send || plan.receive;
    plan.codec = codec->name;
    plan.sendPayloadType = codec->sendPayloadType;
    plan.receivePayloadType = codec->receivePayloadType;
    // A video plan keeps the rate at 0.
    if (kind == LineKind::Audio) plan.rate = codec->clockRate;
    plan.sendRtxPayloadType = codec->sendRtxPayloadType;
    plan.receiveRtxPayloadType = codec->receiveRtxPayloadType;
    plan.nack = line.nack;
    plan.fec = codec->FarEndDecodesFec();
    return plan;
}

}  // namespace korvane::telephony
