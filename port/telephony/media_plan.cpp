// Media plans from the negotiated lines.
#include "port/telephony/media_plan.h"

#include <netinet/in.h>

namespace korvane::telephony {

// A family that is neither IPv4 nor IPv6, such as a zeroed storage, does not count as a hold.
bool IsAnyAddress(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr == htonl(INADDR_ANY);
    if (address.ss_family == AF_INET6)
        return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6&>(address).sin6_addr);
    return false;
}

MediaPlan PlanMedia(LineKind kind, const NegotiatedLine& negotiated, bool source, bool sink) {
    MediaPlan plan;
    if (!negotiated.agreed || negotiated.Codec() == nullptr) return plan;
    plan.line = negotiated.line;
    plan.send = source && negotiated.direction.send;
    plan.receive = sink && negotiated.direction.receive;
    plan.farEndSends = negotiated.direction.receive;
    // The older way to hold: the far end's address set to 0.0.0.0, neither side sends
    // anything, RTCP included, so the line runs no session.
    if (IsAnyAddress(negotiated.line.rtp)) {
        plan.send = false;
        plan.receive = false;
        plan.farEndSends = false;
    }
    plan.on = kind == LineKind::Audio || plan.send || plan.receive;
    return plan;
}

}  // namespace korvane::telephony
