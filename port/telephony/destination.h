// What a user may type as a call's destination, parsed strictly: `user@host[:port]`,
// `host[:port]` or a `sip:` URI, the host an IPv4 address, a bracketed IPv6 address
// or a DNS name. Nothing else is accepted, so no user text reaches the wire unparsed.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "port/base/result.h"

namespace korvane::telephony {

enum class SipTransport { Udp, Tcp };

struct Destination {
    std::string user;  // percent-encoded UTF-8, possibly empty
    std::string host;  // a name, an IPv4 address, or an IPv6 address without brackets
    bool ipv6 = false;
    bool numeric = false;   // host is an address literal
    std::uint16_t port = 0;  // 0: the default 5060
    SipTransport transport = SipTransport::Udp;

    // sip:user@host:port;transport=tcp, the host bracketed when IPv6.
    std::string Uri() const;
    // sip:address:port[;transport=tcp] for routing a name to the address it resolved
    // to (the SIP stack marks the route loose).
    std::string RouteUri(const sockaddr_storage& resolved) const;
};

std::optional<Destination> ParseDestination(std::wstring_view text);

// The system resolver (getaddrinfo, so /etc/hosts counts), with the destination's port.
// Blocks; never run it on the SIP loop.
// Addresses of `preferredFamily` (the primary line's) come first.
base::Result<sockaddr_storage> ResolveDestination(const Destination& destination, int preferredFamily = AF_INET);

}  // namespace korvane::telephony
