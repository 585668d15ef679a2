// A pair of bound UDP sockets (RTP on an even port, RTCP on the next) for one media
// stream. Binding reserves the ports for the SDP; nothing is read or sent on them
// until a pipeline is given the sockets after the call is connected.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "port/base/result.h"

namespace korvane::media {

class RtpPorts {
public:
    RtpPorts() = default;
    RtpPorts(RtpPorts&& other) noexcept;
    RtpPorts& operator=(RtpPorts&& other) noexcept;
    RtpPorts(const RtpPorts&) = delete;
    RtpPorts& operator=(const RtpPorts&) = delete;
    ~RtpPorts();

    // Binds both sockets on `address` (its port is ignored), trying even ports in
    // [first, last]; fails when no pair is free.
    static base::Result<RtpPorts> Bind(const sockaddr_storage& address, std::uint16_t first = 16384,
                                       std::uint16_t last = 32766);

    // Discards the datagrams waiting on both sockets, at most `limit` on each (a flood
    // must not hold the caller); whether there was any.
    bool Drain(int limit = 256);
    // The same, telling `heard` each datagram (on the RTCP socket or not, its sender, its
    // bytes); whether it took any.
    using Heard = std::function<bool(bool rtcp, const sockaddr_storage& from, const std::uint8_t* data,
                                     std::size_t size)>;
    bool Drain(const Heard& heard, int limit = 256);

    int RtpFd() const { return m_rtp; }
    int RtcpFd() const { return m_rtcp; }
    std::uint16_t RtpPort() const { return m_port; }

private:
    void Close();

    int m_rtp = -1;
    int m_rtcp = -1;
    std::uint16_t m_port = 0;
};

}  // namespace korvane::media
