// libre reads at most 8 KB of a datagram (udp_rxsz_set's default): a longer request
// arrives cut and, cut in its headers, is dropped by the decoder before the line could
// answer it 513. libre 1.1.0 names its SIP socket nowhere but in the requests it decodes
// (sip_msg.sock, the udp_sock for UDP), so the line sends itself one small request when
// it binds, and the first request to arrive has the socket read datagrams whole.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <string>

#include "port/telephony/libre.h"

namespace korvane::telephony {

class DatagramRead {
public:
    // The largest UDP payload there is.
    static constexpr std::size_t kWhole = 65535;

    // Sends the request from a socket of its own to the line's UDP address. Service thread.
    void Probe(const sockaddr_storage& line);
    // Has the socket the request came through read datagrams whole, once. True when the
    // request is the probe itself, which nobody answers.
    bool Take(const sip_msg& msg);

private:
    std::string m_callId;  // the probe's, until it came
    const void* m_widened = nullptr;
};

}  // namespace korvane::telephony
