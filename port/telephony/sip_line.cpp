// Binding the SIP line and screening what reaches it.
#include "port/telephony/sip_line.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include "port/telephony/request_check.h"

namespace korvane::telephony {

std::optional<std::string> PrimaryAddress() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in probe{};
    probe.sin_family = AF_INET;
    probe.sin_port = htons(9);
    inet_pton(AF_INET, "192.0.2.1", &probe.sin_addr);
    std::optional<std::string> result;
    if (connect(fd, reinterpret_cast<sockaddr*>(&probe), sizeof probe) == 0) {
        sockaddr_in local{};
        socklen_t len = sizeof local;
        char text[INET_ADDRSTRLEN];
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_addr.s_addr != INADDR_ANY &&
            inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr)
            result = text;
    }
    close(fd);
    return result;
}

SipLine::~SipLine() { Close(); }

bool SipLine::Bind(const std::string& host, std::uint16_t port, const std::string& user, std::string* error) {
    KORVANE_ON_ANY_SERVICE_THREAD();
    sa laddr;
    if (sa_set_str(&laddr, host.c_str(), 0) != 0 || sa_is_any(&laddr)) {
        *error = "bind_address must be a numeric address of this host: \"" + host + "\"";
        return false;
    }
    const std::string contactHost = sa_af(&laddr) == AF_INET6 ? "[" + host + "]" : host;

    uint32_t count = 4;
    sa servers[4];
    char domain[64] = "";
    if (dns_srv_get(domain, sizeof domain, servers, &count) != 0 || count == 0) {
        sa_set_str(&servers[0], "127.0.0.1", 53);
        count = 1;
    }
    if (dnsc_alloc(m_dnsc.Out(), nullptr, servers, count) != 0) {
        *error = "DNS client";
        return false;
    }
    if (sip_alloc(m_sip.Out(), m_dnsc.get(), 32, 32, 32, "Korvane", &SipLine::OnExit, this) != 0) {
        *error = "SIP stack";
        return false;
    }
    // UDP and TCP on one port: the configured one, or the next free.
    bool bound = false;
    for (int attempt = 0; attempt < 50 && !bound; ++attempt) {
        std::uint16_t tryPort = port == 0 ? 0 : static_cast<std::uint16_t>(port + attempt);
        if (port != 0 && tryPort < port) break;  // wrapped
        sa_set_port(&laddr, tryPort);
        ::sip* stack = m_sip.get();
        if (sip_transp_add(stack, SIP_TRANSP_UDP, &laddr) != 0) {
            sip_transp_flush(stack);
            continue;
        }
        sa actual;
        if (sip_transp_laddr(stack, &actual, SIP_TRANSP_UDP, nullptr) != 0) {
            sip_transp_flush(stack);
            continue;
        }
        sa_set_port(&laddr, sa_port(&actual));
        if (sip_transp_add(stack, SIP_TRANSP_TCP, &laddr) != 0) {
            sip_transp_flush(stack);
            continue;
        }
        bound = true;
    }
    if (!bound) {
        *error = "no free SIP port from " + std::to_string(port) + " on " + host;
        return false;
    }
    m_address = libre::ToStorage(laddr);
    // Listeners hear requests in the order they were added.
    if (sip_listen(m_screen.Out(), m_sip.get(), true, &SipLine::OnScreen, this) != 0 ||
        sipsess_listen(m_sock.Out(), m_sip.get(), 32, &SipLine::OnConnect, this) != 0 ||
        sip_listen(m_listener.Out(), m_sip.get(), true, &SipLine::OnRequest, this) != 0) {
        *error = "SIP listener";
        return false;
    }
    m_uri = "sip:" + user + "@" + contactHost + ":" + std::to_string(sa_port(&laddr));
    return true;
}

void SipLine::Reply(const sip_msg* msg, std::uint16_t code, const char* reason) {
    KORVANE_ON_ANY_SERVICE_THREAD();
    sip_treply(nullptr, m_sip.get(), msg, code, reason);
}

void SipLine::CloseGracefully() {
    if (m_sip) sip_close(m_sip.get(), false);
}

void SipLine::Close() {
    if (!m_sip && !m_dnsc) return;  // never bound, or closed already
    KORVANE_ON_ANY_SERVICE_THREAD();
    m_listener.reset();
    m_screen.reset();
    if (m_sock) sipsess_close_all(m_sock.get());
    m_sock.reset();
    // Forced: a graceful close can keep the loop waiting for ever.
    if (m_sip) sip_close(m_sip.get(), true);
    m_sip.reset();
    m_dnsc.reset();
}

bool SipLine::OnScreen(const sip_msg* msg, void* arg) {
    KORVANE_ON_ANY_SERVICE_THREAD();
    auto* line = static_cast<SipLine*>(arg);
    RequestVerdict verdict = CheckRequest(*msg);
    if (verdict.action == RequestVerdict::Action::Reply)
        sip_treplyf(nullptr, nullptr, line->m_sip.get(), msg, false, verdict.code, verdict.reason,
                    "%sContent-Length: 0\r\n\r\n", verdict.headers.c_str());
    return verdict.action != RequestVerdict::Action::Pass;
}

void SipLine::OnConnect(const sip_msg* msg, void* arg) {
    KORVANE_ON_ANY_SERVICE_THREAD();
    static_cast<SipLine*>(arg)->m_handler.OnInvite(msg);
}

bool SipLine::OnRequest(const sip_msg* msg, void* arg) {
    auto* line = static_cast<SipLine*>(arg);
    if (pl_strcasecmp(&msg->met, "OPTIONS") == 0) {
        sip_treplyf(nullptr, nullptr, line->m_sip.get(), msg, false, 200, "OK", "%sContent-Length: 0\r\n\r\n",
                    kAllowHeader);
        return true;
    }
    return false;
}

void SipLine::OnExit(void* arg) { static_cast<SipLine*>(arg)->m_handler.OnSipClosed(); }

}  // namespace korvane::telephony
