// The line's probe: an OPTIONS from the line's own address, told by its Call-ID.
#include "port/telephony/datagram_read.h"

#include <unistd.h>

namespace korvane::telephony {

void DatagramRead::Probe(const sockaddr_storage& line) {
    // The prefix and two 16-digit hex numbers take 37 characters, 38 with the terminator, so 40
    // are enough.
    char id[40];
    re_snprintf(id, sizeof id, "read-%016llx%016llx", static_cast<unsigned long long>(rand_u64()),
                static_cast<unsigned long long>(rand_u64()));
    const sa to = libre::FromStorage(line);
    sa from = to;
    // Port 0 lets bind pick a free one; getsockname then writes it back into from, so that Via and
    // From carry the real port.
    sa_set_port(&from, 0);
    const int fd = socket(line.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    socklen_t length = from.len;
    if (bind(fd, &from.u.sa, from.len) != 0 || getsockname(fd, &from.u.sa, &length) != 0) {
        close(fd);
        return;
    }
    char request[512];
    const int n = re_snprintf(request, sizeof request,
                              "OPTIONS sip:%J SIP/2.0\r\n"
                              "Via: SIP/2.0/UDP %J;branch=z9hG4bK%s\r\n"
                              "Max-Forwards: 70\r\n"
                              "From: <sip:%J>;tag=%s\r\n"
                              "To: <sip:%J>\r\n"
                              "Call-ID: %s\r\n"
                              "CSeq: 1 OPTIONS\r\n"
                              "Content-Length: 0\r\n\r\n",
                              &to, &from, id, &from, id, &to, id);
    // The id is kept only once the whole datagram has gone out; otherwise Take gets no new id to
    // match.
    if (n > 0 && sendto(fd, request, static_cast<size_t>(n), 0, &to.u.sa, to.len) == n) m_callId = id;
    close(fd);
}

bool DatagramRead::Take(const sip_msg& msg) {
    // Comes before the Call-ID check and takes any UDP request, so a lost probe only delays the
    // widening until the next one.
    if (msg.tp == SIP_TRANSP_UDP && msg.sock != nullptr && msg.sock != m_widened) {
        udp_rxsz_set(static_cast<udp_sock*>(msg.sock), kWhole);
        m_widened = msg.sock;
    }
    if (m_callId.empty() || pl_strcmp(&msg.callid, m_callId.c_str()) != 0) return false;
    // The id matches once: a later request that repeats it gets false.
    m_callId.clear();
    return true;
}

}  // namespace korvane::telephony
