// Tells when the machine's addresses may have changed: the kernel's address and link
// news on a netlink socket, or, where no such socket can be had, a look every few
// seconds. Service thread.
#pragma once

#include <functional>

#include "port/telephony/libre.h"

namespace korvane::telephony {

class AddressWatch {
public:
    AddressWatch() = default;
    AddressWatch(const AddressWatch&) = delete;
    AddressWatch& operator=(const AddressWatch&) = delete;
    ~AddressWatch() { Stop(); }

    // `changed` runs once a burst of news has settled.
    void Start(std::function<void()> changed);
    void Stop();

private:
    static void OnReadable(int flags, void* arg);
    void Poll();

    int m_fd = -1;
    std::function<void()> m_changed;
    libre::Timer m_timer;
};

}  // namespace korvane::telephony
