// REGISTER and its answers, on the service thread; the registrar's name is looked up on
// a thread of its own.
#include "port/telephony/registration.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

#include "port/base/log.h"
#include "port/telephony/sip_line.h"

namespace korvane::telephony {

namespace {

constexpr int kMaxRetrySeconds = 300;
constexpr int kMaxAuthRounds = 3;  // per attempt: a server that challenges for ever is refused

std::string Status(const sip_msg* msg) {
    return std::to_string(msg->scode) + " " + std::string(msg->reason.p, msg->reason.l);
}

std::string ErrorText(int err) {
    char buffer[128];
    return str_error(err, buffer, sizeof buffer);
}

struct ContactMatch {
    const std::string* contact;
    std::optional<int> expires;
};

bool MatchContact(const sip_hdr* hdr, const sip_msg*, void* arg) {
    auto* match = static_cast<ContactMatch*>(arg);
    sip_addr addr;
    if (sip_addr_decode(&addr, &hdr->val) != 0 || pl_strcmp(&addr.auri, match->contact->c_str()) != 0) return false;
    pl value;
    if (msg_param_decode(&addr.params, "expires", &value) == 0) match->expires = static_cast<int>(pl_u32(&value));
    return true;
}

}  // namespace

int RetryDelaySeconds(int failures, bool credentialsRefused) {
    if (credentialsRefused) return kMaxRetrySeconds;
    int delay = 2;
    for (int i = 1; i < failures && delay < kMaxRetrySeconds; ++i) delay *= 2;
    return std::min(delay, kMaxRetrySeconds);
}

int RefreshDelaySeconds(int expires) {
    // Well before the end, leaving time for a challenge and a retransmission or two.
    if (expires <= 1) return 1;
    return expires > 120 ? expires - 60 : expires / 2;
}

AccountRegistration::AccountRegistration(ServiceLoop& loop, std::shared_ptr<SipLine> line, Account account,
                                         std::string contactUser, std::function<void()> announce)
    : m_loop(loop),
      m_lookupReturn(std::make_shared<LookupReturn>()),
      m_line(std::move(line)),
      m_stack(m_line->Stack()),
      m_account(std::move(account)),
      m_contactUser(std::move(contactUser)),
      m_announce(std::move(announce)),
      m_expires(m_account.expires) {
    char id[33];
    std::snprintf(id, sizeof id, "%08x%08x%08x%08x", rand_u32(), rand_u32(), rand_u32(), rand_u32());
    m_callId = id;
    std::snprintf(id, sizeof id, "%08x", rand_u32());
    m_fromTag = id;
    m_cseq = rand_u16();
    m_lookupReturn->registration = this;
}

AccountRegistration::~AccountRegistration() {
    std::lock_guard lock(m_lookupReturn->mutex);
    m_lookupReturn->registration = nullptr;
}

void AccountRegistration::Start() {
    KORVANE_ON_SERVICE_THREAD(m_loop);
    if (m_state != State::Idle) return;
    sip_auth_alloc(m_auth.Out(), &AccountRegistration::RegisterAuthHandler, this, false);
    // From the running loop: the service's start-up takes no posts from the lookup yet.
    m_state = State::Resolving;
    m_timer.Start(0, [this] { Attempt(); });
}

void AccountRegistration::Attempt() {
    m_authRounds = 0;
    m_answered = false;
    Resolve();
}

void AccountRegistration::Resolve() {
    m_state = State::Resolving;
    // Detached: shutdown does not wait out a name server's timeouts. The loop outlives
    // this object, so it is reached only while the object is there, under the mutex
    // that its destructor takes.
    std::thread([back = m_lookupReturn, hop = m_account.FirstHop(), transport = m_account.transport] {
        base::Result<sockaddr_storage> found = ResolveSipServer(hop, transport);
        std::lock_guard lock(back->mutex);
        if (back->registration == nullptr) return;
        back->registration->m_loop.Post([back, found] {
            AccountRegistration* registration = nullptr;
            {
                std::lock_guard lock(back->mutex);
                registration = back->registration;
            }
            // Freed only once the loop has ended, so it cannot go while it runs this.
            if (registration != nullptr) registration->Resolved(found);
        });
    }).detach();
}

void AccountRegistration::Resolved(const base::Result<sockaddr_storage>& server) {
    KORVANE_ON_SERVICE_THREAD(m_loop);
    if (m_state != State::Resolving) return;
    if (!server) {
        Failed(server.error(), false);  // names the host and why
        return;
    }
    m_route = ServerRoute(*server, m_account.transport);
    m_server = *server;
    Send();
}

void AccountRegistration::Send() {
    if (m_state != State::Unregistering) m_state = State::Registering;
    pl routeText;
    pl_set_str(&routeText, m_route.c_str());
    uri route;
    if (uri_decode(&route, &routeText) != 0) {
        Failed("bad route " + m_route, false);
        return;
    }
    const std::string routeHeader = m_account.outboundProxy ? "Route: <" + m_route + ";lr>\r\n" : "";
    const int expires = m_state == State::Unregistering ? 0 : m_expires;
    ++m_cseq;
    int err = sip_requestf(m_request.Out(), m_stack, true, "REGISTER", m_account.RegistrarUri().c_str(), &route,
                           m_auth.get(), &AccountRegistration::SendHandler, &AccountRegistration::ResponseHandler, this,
                           "%s"
                           "To: <%s>\r\n"
                           "From: <%s>;tag=%s\r\n"
                           "Call-ID: %s\r\n"
                           "CSeq: %u REGISTER\r\n"
                           "Expires: %d\r\n"
                           "%s"
                           "Content-Length: 0\r\n\r\n",
                           routeHeader.c_str(), m_account.aor.c_str(), m_account.aor.c_str(), m_fromTag.c_str(),
                           m_callId.c_str(), m_cseq, expires, kAllowHeader);
    if (err != 0) {
        if (m_state == State::Unregistering) m_state = State::Done;  // the caller sees false
        else Failed(ErrorText(err), false);
    }
}

int AccountRegistration::SendHandler(enum sip_transp tp, const sa*, const sa* dst, mbuf* mb, void* arg) {
    auto* self = static_cast<AccountRegistration*>(arg);
    // The contact is the line's listening address on the transport that reaches the
    // registrar: written for every request, so a changed address is registered anew.
    sa laddr;
    if (sip_transp_laddr(self->m_stack, &laddr, tp, dst) != 0) return EINVAL;
    char contact[256];
    re_snprintf(contact, sizeof contact, "sip:%s@%J%s", self->m_contactUser.c_str(), &laddr,
                sip_transp_param(tp));
    self->m_contact = contact;
    const int expires = self->m_state == State::Unregistering ? 0 : self->m_expires;
    // The address moved from is gone or no longer ours to give out: calls to it would
    // ring nowhere until it expired.
    const std::string& old = self->m_oldContact;
    if (!old.empty() && old != self->m_contact)
        return mbuf_printf(mb, "Contact: <%s>;expires=%d, <%s>;expires=0\r\n", contact, expires, old.c_str());
    return mbuf_printf(mb, "Contact: <%s>;expires=%d\r\n", contact, expires);
}

void AccountRegistration::ResponseHandler(int err, const sip_msg* msg, void* arg) {
    static_cast<AccountRegistration*>(arg)->OnResponse(err, msg);
}

void AccountRegistration::OnResponse(int err, const sip_msg* msg) {
    KORVANE_ON_SERVICE_THREAD(m_loop);
    if (m_state == State::Done) return;
    // An answer to a REGISTER that a newer one replaced.
    if (err == 0 && msg != nullptr && msg->cseq.num != m_cseq) return;
    if (err == 0 && msg != nullptr && msg->scode < 200) return;
    const bool removing = m_state == State::Unregistering;
    if (err != 0 || msg == nullptr) {
        if (removing) Finish();
        else Failed(ErrorText(err != 0 ? err : EPROTO), false);
        return;
    }
    const std::uint16_t code = msg->scode;
    if (code < 300) {
        m_oldContact.clear();
        if (removing) {
            Report(base::Level::Info, "unregistered");
            Finish();
        } else {
            Registered(msg);
        }
        return;
    }
    if (code == 401 || code == 407) {
        // libre's digest: qop=auth with nonce counts; a repeated challenge without
        // stale=true means the credentials were refused.
        if (!m_account.password.empty() && m_authRounds++ < kMaxAuthRounds) {
            int refused = sip_auth_authenticate(m_auth.get(), msg);
            // Credentials kept from an earlier attempt are for a nonce the server may have
            // forgotten (it restarted): one fresh answer before taking them for refused.
            if (refused != 0 && !m_answered) {
                sip_auth_reset(m_auth.get());
                refused = sip_auth_authenticate(m_auth.get(), msg);
            }
            if (refused == 0) {
                m_answered = true;
                Send();
                return;
            }
        }
        if (removing) Finish();
        else Failed(Status(msg) + (m_account.password.empty() ? " (no password set)" : " (user or password refused)"),
                    true);
        return;
    }
    if (code == 423 && !removing) {
        const sip_hdr* min = sip_msg_hdr(msg, SIP_HDR_MIN_EXPIRES);
        int wanted = min != nullptr ? static_cast<int>(pl_u32(&min->val)) : 0;
        if (wanted > m_expires && m_authRounds++ < kMaxAuthRounds) {
            m_expires = wanted;
            Send();
            return;
        }
    }
    if (removing) Finish();
    else Failed(Status(msg), code == 403);
}

void AccountRegistration::Registered(const sip_msg* msg) {
    ContactMatch match{&m_contact, std::nullopt};
    sip_msg_hdr_apply(msg, true, SIP_HDR_CONTACT, &MatchContact, &match);
    int granted = m_expires;
    if (match.expires) granted = *match.expires;
    else if (const sip_hdr* e = sip_msg_hdr(msg, SIP_HDR_EXPIRES)) granted = static_cast<int>(pl_u32(&e->val));
    if (granted <= 0) {
        // The registrar kept none of our binding.
        Failed(Status(msg) + " without our contact", false);
        return;
    }
    const bool changed = m_state != State::Registered;
    m_state = State::Registered;
    m_failures = 0;
    if (changed) Report(base::Level::Info, "registered (expires " + std::to_string(granted) + " s)");
    if (!m_announced) {
        m_announced = true;
        if (m_announce) m_announce();
    }
    // Over TCP the connection is the way in: CRLF pings tell when it has gone.
    if (msg->tp == SIP_TRANSP_TCP && !m_keepalive)
        sip_keepalive_start(m_keepalive.Out(), m_stack, msg, 30, &AccountRegistration::KeepaliveHandler, this);
    m_timer.Start(static_cast<std::uint64_t>(RefreshDelaySeconds(granted)) * 1000, [this] {
        if (m_state != State::Registered) return;
        m_authRounds = 0;
        m_answered = false;
        Send();
    });
}

void AccountRegistration::Failed(const std::string& why, bool credentialsRefused) {
    m_state = State::Failed;
    m_refused = credentialsRefused;
    m_keepalive.reset();
    ++m_failures;
    int delay = RetryDelaySeconds(m_failures, credentialsRefused);
    Report(base::Level::Warning, "failed: " + why + "; retrying in " + std::to_string(delay) + " s");
    m_timer.Start(static_cast<std::uint64_t>(delay) * 1000, [this] {
        if (m_state == State::Failed) Attempt();
    });
}

void AccountRegistration::KeepaliveHandler(int err, void* arg) {
    auto* self = static_cast<AccountRegistration*>(arg);
    // libre is inside the keepalive: let go of it once the handler has returned.
    self->m_loop.Post([self, err] { self->ConnectionLost(err); });
}

void AccountRegistration::ConnectionLost(int err) {
    KORVANE_ON_SERVICE_THREAD(m_loop);
    if (m_state != State::Registered) return;
    m_keepalive.reset();
    m_timer.Cancel();
    Report(base::Level::Warning, "registrar connection lost (" + ErrorText(err) + "); registering again");
    m_state = State::Failed;
    Attempt();
}

bool AccountRegistration::Unregister(std::function<void()> done) {
    KORVANE_ON_SERVICE_THREAD(m_loop);
    m_timer.Cancel();
    m_keepalive.reset();
    const bool bound = m_state == State::Registered || m_state == State::Registering;
    if (!bound || m_route.empty()) {
        m_state = State::Done;
        return false;
    }
    m_state = State::Unregistering;
    m_unregistered = std::move(done);
    m_authRounds = 0;
    m_answered = false;
    Send();
    return m_state == State::Unregistering;
}

void AccountRegistration::Finish() {
    m_state = State::Done;
    if (auto done = std::exchange(m_unregistered, nullptr)) done();
}

void AccountRegistration::MoveTo(std::shared_ptr<SipLine> line) {
    KORVANE_ON_SERVICE_THREAD(m_loop);
    if (!line || line == m_line) return;
    const State was = m_state;
    if (was == State::Unregistering || was == State::Done) return;
    // A binding may exist for the contact last sent, even if its answer never came.
    if ((was == State::Registered || was == State::Registering) && !m_contact.empty() && m_oldContact.empty())
        m_oldContact = m_contact;
    m_keepalive.reset();  // it watches a connection of the old line
    m_request.reset();    // its answer would come to the old line
    m_line = std::move(line);
    m_stack = m_line->Stack();
    // Not started yet, being looked up (the lookup's answer sends from the new line), or
    // waiting out a refused password, which no address can change: the next step will do.
    if (was == State::Idle || was == State::Resolving || (was == State::Failed && m_refused)) return;
    m_timer.Cancel();
    Report(base::Level::Info, "contact moved to " + m_line->Uri() + "; registering again");
    m_failures = 0;
    Attempt();
}

void AccountRegistration::Stop() {
    KORVANE_ON_SERVICE_THREAD(m_loop);
    m_state = State::Done;
    m_request.reset();
    m_timer.Cancel();
    m_keepalive.reset();
}

void AccountRegistration::Report(base::Level level, const std::string& text) {
    if (text == m_lastReport) return;
    m_lastReport = text;
    base::Log(level, base::kTelephony, "account %s: %s", m_account.aor.c_str(), text.c_str());
}

bool AccountRegistration::FromServer(const sa& source) const {
    KORVANE_ON_SERVICE_THREAD(m_loop);
    if (!m_server) return false;
    sa server = libre::FromStorage(*m_server);
    return sa_cmp(&server, &source, SA_ALL);
}

int AccountRegistration::Credentials(const Account& account, char** user, char** password) {
    if (account.password.empty()) return EAUTH;
    int err = str_dup(user, account.authUser.c_str());
    if (err == 0) err = str_dup(password, account.password.c_str());
    return err;
}

int AccountRegistration::RegisterAuthHandler(char** user, char** password, const char* realm, void* arg) {
    auto* self = static_cast<AccountRegistration*>(arg);
    self->m_realm = realm != nullptr ? realm : "";
    return Credentials(self->m_account, user, password);
}

int AccountRegistration::AuthHandler(char** user, char** password, const char* realm, void* arg) {
    auto* self = static_cast<AccountRegistration*>(arg);
    if (!AnswersChallenge(self->m_account, self->m_realm, realm)) return EAUTH;
    return Credentials(self->m_account, user, password);
}

}  // namespace korvane::telephony
