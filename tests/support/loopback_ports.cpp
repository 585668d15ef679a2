/*
 * Learns about ports by binding short-lived sockets: success means free, failure means taken. The
 * probes close on return, so a port from FreePorts is not reserved and its user should bind it
 * soon.
 */
#include "loopback_ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

#include "unique_fd.h"

namespace korvane::test_support {

namespace {

bool Bindable(int type, int port) {
    UniqueFd fd(socket(AF_INET, type | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    return bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

}  // namespace

// Tries the text as IPv4, then as IPv6; anything else, a host name included, is false. Port 0
// stays in the address, so only the address is tested.
bool CanBind(const std::string& address) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        len = sizeof *v4;
    } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        len = sizeof *v6;
    } else {
        return false;
    }
    UniqueFd fd(socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    return fd && bind(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len) == 0;
}

// Process 1234 starts at 20000 + 34 * 30 = 21020. FreePorts(2) then tests 21020 and 21021 and
// moves next to 21023, even if the attempt fails, so later calls get other ports.
int FreePorts(int count) {
    // Below the kernel's ephemeral range, where the services' own RTP ports land.
    static int next = 20000 + (getpid() % 400) * 30;
    for (int tries = 0; tries < 400; ++tries) {
        int port = next;
        next += count + 1;
        if (next > 32000) next = 20000;
        bool free = Bindable(SOCK_STREAM, port);
        for (int i = 0; free && i < count; ++i) free = Bindable(SOCK_DGRAM, port + i);
        if (free) return port;
    }
    return 0;
}

bool WaitBound(int port, std::chrono::milliseconds timeout, bool tcp) {
    auto until = std::chrono::steady_clock::now() + timeout;
    // Probes before looking at the clock, so even a zero timeout checks once.
    while (Bindable(tcp ? SOCK_STREAM : SOCK_DGRAM, port)) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace korvane::test_support
