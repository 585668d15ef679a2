// Binding the SIP line and screening what reaches it.
#include "port/telephony/sip_line.h"

#include "port/base/clock.h"
#include "port/base/log.h"
#include "port/telephony/descriptor_limit.h"
#include "port/telephony/request_check.h"
#include "port/telephony/request_mend.h"
#include "port/telephony/sip_trace.h"

namespace korvane::telephony {

namespace {

constexpr std::uint64_t kRefusalSweepMs = 200;

// Methods a user agent may be sent that the line does not take: RFC 3261 8.2.1 asks for
// 405 and what it does take. libre answers any other one 501, as for a method unknown.
bool KnownButNotTaken(const pl& method) {
    for (const char* name : {"REGISTER", "SUBSCRIBE", "NOTIFY", "PUBLISH", "MESSAGE", "REFER", "INFO", "UPDATE"})
        if (pl_strcmp(&method, name) == 0) return true;
    return false;
}

}  // namespace

SipLine::~SipLine() { Close(); }

base::Status SipLine::Bind(const std::string& host, std::uint16_t port, const std::string& user) {
    KORVANE_ON_ANY_SERVICE_THREAD();
    sa laddr;
    if (sa_set_str(&laddr, host.c_str(), 0) != 0 || sa_is_any(&laddr)) {
        return base::Fail("bind_address must be a numeric address of this host: \"" + host + "\"");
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
        return base::Fail("DNS client");
    }
    if (sip_alloc(m_sip.Out(), m_dnsc.get(), 32, 32, 32, "Korvane", &SipLine::OnExit, this) != 0) {
        return base::Fail("SIP stack");
    }
    sip_set_trace_handler(m_sip.get(), &TraceSip);
    // UDP and TCP on one port: TCP takes the one UDP got.
    sa_set_port(&laddr, port);
    ::sip* stack = m_sip.get();
    sa actual;
    bool bound = sip_transp_add(stack, SIP_TRANSP_UDP, &laddr) == 0 &&
                 sip_transp_laddr(stack, &actual, SIP_TRANSP_UDP, nullptr) == 0;
    if (bound) {
        sa_set_port(&laddr, sa_port(&actual));
        bound = sip_transp_add(stack, SIP_TRANSP_TCP, &laddr) == 0;
    }
    if (!bound) {
        sip_transp_flush(stack);
        return base::Fail("SIP port " + std::to_string(port) + " is taken on " + host);
    }
    m_address = libre::ToStorage(laddr);
    // libre listens with a backlog of 5: a burst of connections would be refused.
    if (!WidenBacklog(m_address, SOMAXCONN))
        base::Log(base::Level::Warning, base::kTelephony, "SIP over TCP keeps a listen backlog of 5 on %s", host.c_str());
    // Listeners hear requests in the order they were added.
    if (sip_listen(m_screen.Out(), m_sip.get(), true, &SipLine::OnScreen, this) != 0 ||
        sipsess_listen(m_sock.Out(), m_sip.get(), 32, &SipLine::OnConnect, this) != 0 ||
        sip_listen(m_listener.Out(), m_sip.get(), true, &SipLine::OnRequest, this) != 0) {
        return base::Fail("SIP listener");
    }
    m_datagrams.Probe(m_address);
    m_uri = "sip:" + user + "@" + contactHost + ":" + std::to_string(sa_port(&laddr));
    return {};
}

std::uint16_t SipLine::Port() const {
    sa address = libre::FromStorage(m_address);
    return sa_port(&address);
}

void SipLine::Reply(const sip_msg* msg, std::uint16_t code, const char* reason, const char* headers) {
    KORVANE_ON_ANY_SERVICE_THREAD();
    if (!m_sip) return;
    const bool idle = m_refusals.Size() == 0;
    if (m_refusals.Refuse(m_sip.get(), *msg, code, reason, headers, base::MonotonicNs()) && idle)
        m_refusalSweep.Start(kRefusalSweepMs, [this] { SweepRefusals(); });
}

bool SipLine::Ring(const sip_msg* msg, std::function<void()> cancelled) {
    KORVANE_ON_ANY_SERVICE_THREAD();
    if (!m_sip) return false;
    // The 180 sets up an early dialog: it names where the rest goes.
    std::string headers = "Contact: <" + m_uri + (msg->tp == SIP_TRANSP_TCP ? ";transport=tcp" : "") + ">\r\n" +
                          kAllowHeader;
    return m_refusals.Ring(m_sip.get(), *msg, headers.c_str(), std::move(cancelled));
}

void SipLine::StopRinging(const sip_msg* msg) { m_refusals.StopRinging(*msg); }

void SipLine::SweepRefusals() {
    if (m_sip && m_refusals.Sweep(m_sip.get(), base::MonotonicNs()))
        m_refusalSweep.Start(kRefusalSweepMs, [this] { SweepRefusals(); });
}

void SipLine::CloseGracefully() {
    if (m_sip) sip_close(m_sip.get(), false);
}

void SipLine::Close() {
    if (!m_sip && !m_dnsc) return;  // never bound, or closed already
    KORVANE_ON_ANY_SERVICE_THREAD();
    m_refusalSweep.Cancel();
    m_refusals.Clear();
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
    if (line->m_datagrams.Take(*msg)) return true;
    // Retransmissions, ACKs and CANCELs of the INVITEs the line answered itself (those the
    // screen refused too) are answered from what it kept. They are told by the top Via and
    // the Call-ID alone, so whatever else they carry (an ACK with the very fault its
    // INVITE was refused for) does not keep them from ending the retransmissions.
    std::function<void()> cancelled;
    if (Answerable(*msg) && line->m_refusals.Absorb(line->m_sip.get(), *msg, base::MonotonicNs(), &cancelled)) {
        if (cancelled) cancelled();
        return true;
    }
    RequestVerdict verdict = CheckRequest(*msg);
    if (verdict.action == RequestVerdict::Action::Reply) {
        // A refused INVITE is kept for its ACK and retransmissions; anything else is
        // answered again should it come again.
        if (pl_strcmp(&msg->met, "INVITE") == 0)
            line->Reply(msg, verdict.code, verdict.reason, verdict.headers.c_str());
        else
            RespondWithoutTransaction(line->m_sip.get(), *msg, verdict.code, verdict.reason, verdict.headers.c_str());
    }
    if (verdict.action == RequestVerdict::Action::Pass) MendRequest(*msg);
    return verdict.action != RequestVerdict::Action::Pass;
}

void SipLine::OnConnect(const sip_msg* msg, void* arg) {
    KORVANE_ON_ANY_SERVICE_THREAD();
    static_cast<SipLine*>(arg)->m_handler.OnInvite(msg);
}

bool SipLine::OnRequest(const sip_msg* msg, void* arg) {
    auto* line = static_cast<SipLine*>(arg);
    if (pl_strcasecmp(&msg->met, "OPTIONS") == 0) {
        RespondWithoutTransaction(line->m_sip.get(), *msg, 200, "OK", kAllowHeader);
        return true;
    }
    if (KnownButNotTaken(msg->met)) {
        RespondWithoutTransaction(line->m_sip.get(), *msg, 405, "Method Not Allowed", kAllowHeader);
        return true;
    }
    return false;
}

void SipLine::OnExit(void* arg) { static_cast<SipLine*>(arg)->m_handler.OnSipClosed(); }

}  // namespace korvane::telephony
