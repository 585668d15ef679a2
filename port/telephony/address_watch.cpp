// Netlink news of addresses and links, read on libre's loop.
#include "port/telephony/address_watch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace korvane::telephony {

namespace {

// An address comes with several messages (and IPv6 ones again when duplicate address
// detection ends): one look once they stop.
constexpr std::uint64_t kSettleMs = 200;
constexpr std::uint64_t kPollMs = 5000;

}  // namespace

void AddressWatch::Start(std::function<void()> changed) {
    KORVANE_ON_ANY_SERVICE_THREAD();
    Stop();
    m_changed = std::move(changed);
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    // Routes too: the default route picks the primary address.
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
        fd_listen(fd, FD_READ, &AddressWatch::OnReadable, this) == 0) {
        m_fd = fd;
        return;
    }
    if (fd >= 0) close(fd);
    Poll();
}

void AddressWatch::Stop() {
    if (m_fd < 0 && !m_changed) return;
    KORVANE_ON_ANY_SERVICE_THREAD();
    m_timer.Cancel();
    if (m_fd >= 0) {
        fd_close(m_fd);
        close(m_fd);
        m_fd = -1;
    }
    m_changed = nullptr;
}

void AddressWatch::Poll() {
    m_timer.Start(kPollMs, [this] {
        // A copy: the look may stop the watch.
        std::function<void()> changed = m_changed;
        Poll();
        changed();
    });
}

void AddressWatch::OnReadable(int, void* arg) {
    auto* watch = static_cast<AddressWatch*>(arg);
    // What changed is not read: the look afterwards lists every address anyway. A
    // full buffer (ENOBUFS) lost news, which that look makes up for too.
    char buffer[8192];
    for (int n = 0; n < 64; ++n) {
        ssize_t got = recv(watch->m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0 && errno != ENOBUFS) break;
    }
    watch->m_timer.Start(kSettleMs, [watch] {
        std::function<void()> changed = watch->m_changed;
        changed();
    });
}

}  // namespace korvane::telephony
