// The machine's own addresses a SIP line can listen on, and which of them the system
// sends from to reach a destination.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>
#include <vector>

namespace korvane::telephony {

// The address a default route would use (IPv4 first, then IPv6), found without
// sending anything.
std::optional<std::string> PrimaryAddress();

// Every IPv4 and IPv6 address of the interfaces that are up, the primary one first;
// ports are 0.
std::vector<sockaddr_storage> LocalAddresses();

// The local address the system would send from to reach `destination` (a connected
// UDP socket's name; nothing is sent); nullopt when there is no route.
std::optional<sockaddr_storage> SourceFor(const sockaddr_storage& destination);

// A numeric IPv4 or IPv6 address (port 0); nullopt for anything else.
std::optional<sockaddr_storage> NumericAddress(const std::string& text);

// Same family and address; ports and scopes are not compared.
bool SameHost(const sockaddr_storage& a, const sockaddr_storage& b);

// The address as text, IPv6 without brackets.
std::string HostText(const sockaddr_storage& address);

}  // namespace korvane::telephony
