// Listing the machine's addresses and asking the routing table for a source address.
#include "port/telephony/local_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace korvane::telephony {

namespace {

// The system calls want the length of the concrete structure, not of sockaddr_storage. Anything
// but AF_INET6 is measured as IPv4, so SourceFor turns other families away before it asks.
socklen_t LengthOf(const sockaddr_storage& address) {
    return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

std::optional<sockaddr_storage> Parse(const char* text) {
    sockaddr_storage out{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
    if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        return out;
    }
    // Both views share the same bytes, so the storage is cleared again before it is read as IPv6;
    // nothing of the IPv4 attempt can end up in the flow information.
    out = {};
    if (inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        return out;
    }
    return std::nullopt;
}

// Any family but AF_INET is read as IPv6, so callers pass only those two.
bool IsAny(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr == htonl(INADDR_ANY);
    return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6&>(address).sin6_addr);
}

}  // namespace

// Connecting a datagram socket makes the kernel choose a route and bind a source address, which
// getsockname then reads back. Every failure, from an unsupported family to a missing route, comes
// out as nullopt.
std::optional<sockaddr_storage> SourceFor(const sockaddr_storage& destination) {
    if (destination.ss_family != AF_INET && destination.ss_family != AF_INET6) return std::nullopt;
    int fd = socket(destination.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    // The port is filled in on a copy, so the caller's destination keeps its own.
    sockaddr_storage to = destination;
    // connect() refuses port 0 on some kernels; any port finds the same route.
    auto& port = to.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(to).sin6_port
                                          : reinterpret_cast<sockaddr_in&>(to).sin_port;
    if (port == 0) port = htons(9);
    std::optional<sockaddr_storage> result;
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    // The order counts: before connect succeeds the socket has no source address to report. A
    // wildcard name says nothing about the route and is dropped as well.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), LengthOf(to)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && !IsAny(local)) {
        // The kernel also picked a temporary port for this socket; it means nothing once the
        // socket is closed.
        if (local.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6&>(local).sin6_port = 0;
        else reinterpret_cast<sockaddr_in&>(local).sin_port = 0;
        result = local;
    }
    close(fd);
    return result;
}

// The IPv6 probe is tried only when IPv4 has no source address, so a host with both routes reports
// its IPv4 address. Both literals are valid numeric addresses, so Parse has a value to
// dereference.
std::optional<std::string> PrimaryAddress() {
    // Documentation addresses: only the route to them is looked up.
    for (const char* probe : {"192.0.2.1", "2001:db8::1"})
        if (auto source = SourceFor(*Parse(probe))) return HostText(*source);
    return std::nullopt;
}

std::vector<sockaddr_storage> LocalAddresses() {
    std::vector<sockaddr_storage> found;
    ifaddrs* list = nullptr;
    // A failed listing gives an empty vector; callers cannot tell it from a machine without usable
    // addresses.
    if (getifaddrs(&list) != 0) return found;
    for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
        // getifaddrs leaves the address null for an interface that has none, so this is tested
        // before the family is read.
        if (ifa->ifa_addr == nullptr || (ifa->ifa_flags & IFF_UP) == 0) continue;
        sockaddr_storage address{};
        if (ifa->ifa_addr->sa_family == AF_INET) {
            std::memcpy(&address, ifa->ifa_addr, sizeof(sockaddr_in));
        } else if (ifa->ifa_addr->sa_family == AF_INET6) {
            std::memcpy(&address, ifa->ifa_addr, sizeof(sockaddr_in6));
            auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
            // A link-local address means nothing without its interface (a scope id),
            // which neither SIP URIs nor SDP carry: callers reach us on the others.
            if (IN6_IS_ADDR_LINKLOCAL(&v6.sin6_addr)) continue;
            v6.sin6_scope_id = 0;
        } else {
            continue;
        }
        if (IsAny(address)) continue;
        // An address found on two interfaces is listed once, at its first place.
        if (std::none_of(found.begin(), found.end(), [&](const auto& a) { return SameHost(a, address); }))
            found.push_back(address);
    }
    freeifaddrs(list);
    // IPv4 before IPv6, each in the system's order, the primary address first.
    std::stable_partition(found.begin(), found.end(), [](const auto& a) { return a.ss_family == AF_INET; });
    if (auto primary = PrimaryAddress()) {
        auto parsed = Parse(primary->c_str());
        auto it = std::find_if(found.begin(), found.end(), [&](const auto& a) { return SameHost(a, *parsed); });
        // Moves one element to the front and shifts those before it by one: {A, B, C} with C
        // primary becomes {C, A, B}. A primary IPv6 address therefore comes before the IPv4 ones.
        // If it is not in the list, the order stays.
        if (it != found.end()) std::rotate(found.begin(), it, it + 1);
    }
    return found;
}

std::optional<sockaddr_storage> NumericAddress(const std::string& text) { return Parse(text.c_str()); }

// Families other than IPv4 and IPv6 never match, not even an address with itself.
bool SameHost(const sockaddr_storage& a, const sockaddr_storage& b) {
    if (a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
    if (a.ss_family == AF_INET6)
        return IN6_ARE_ADDR_EQUAL(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                                  &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr);
    return false;
}

// Any other family gives an empty string. The buffer has room for the longest IPv6 text, so IPv4
// fits too.
std::string HostText(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
    else if (address.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text, sizeof text);
    return text;
}

}  // namespace korvane::telephony
