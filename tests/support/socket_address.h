// Socket addresses written out for tables of cases.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

namespace korvane::test_support {

// A numeric IPv4 address and port.
inline sockaddr_storage Ipv4Address(const char* text, int port) {
    sockaddr_storage out{};
    auto& in = reinterpret_cast<sockaddr_in&>(out);
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, text, &in.sin_addr);
    return out;
}

}  // namespace korvane::test_support
