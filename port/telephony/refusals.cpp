// Refusals kept as their key and response bytes, resent and forgotten on the line's sweep.
#include "port/telephony/refusals.h"

#include <algorithm>
#include <optional>

namespace korvane::telephony {

namespace {

// RFC 3261's timers for an INVITE server transaction.
constexpr std::int64_t kT1Ns = 500'000'000;
constexpr std::int64_t kT2Ns = 4'000'000'000;
constexpr std::int64_t kT4Ns = 5'000'000'000;
constexpr std::int64_t kTimerHNs = 64 * kT1Ns;

std::string_view View(const pl& p) { return {p.p != nullptr ? p.p : "", p.l}; }

}  // namespace

std::string Refusals::KeyOf(const sip_msg& msg) {
    // An ACK for a final failure carries its INVITE's branch, sent-by and Call-ID.
    std::string key;
    key.reserve(msg.via.branch.l + msg.via.sentby.l + msg.callid.l + 2);
    key.append(View(msg.via.branch)).append(1, '\n').append(View(msg.via.sentby)).append(1, '\n');
    key.append(View(msg.callid));
    return key;
}

namespace {

// Where the request came from, as libre answers it.
void ReplyTo(::sip* stack, const sip_msg& msg, const std::string& response) {
    libre::Handle<mbuf> mb = libre::ToMbuf(response);
    sa to;
    pl end;
    sip_reply_addr(&to, &msg, msg_param_exists(&msg.via.params, "rport", &end) == 0);
    if (mb) sip_send(stack, msg.sock, msg.tp, &to, mb.get());
}

// Sends the response as libre formats it and gives its bytes. libre sends a response
// only through a server transaction, which after a final one would keep the request
// and the response for 5 to 32 s: this one is lent just for the sending. A final
// response leaves the transaction owning itself, with its timers; our reference is its
// only one, and letting go of it cancels them.
std::optional<std::string> Respond(::sip* stack, const sip_msg& invite, std::uint16_t code, const char* reason,
                                   const char* headers) {
    sip_strans* lent = nullptr;
    if (sip_strans_alloc(&lent, stack, &invite, nullptr, nullptr) != 0) return std::nullopt;
    libre::Handle<sip_strans> transaction(lent);
    mbuf* sent = nullptr;
    sip_strans* replying = lent;
    if (sip_treplyf(&replying, &sent, stack, &invite, false, code, reason, "%sContent-Length: 0\r\n\r\n", headers) != 0) {
        transaction.release();  // freed by libre on failure
        return std::nullopt;
    }
    libre::Handle<mbuf> bytes(sent);
    if (!bytes) return std::string();
    mbuf_set_pos(bytes.get(), 0);
    return libre::Text(bytes.get());
}

// The 200 to a CANCEL carries its INVITE's To tag, as the INVITE's responses do.
void AnswerCancel(::sip* stack, const sip_msg& cancel, std::uint64_t inviteTag) {
    const_cast<sip_msg&>(cancel).tag = inviteTag;
    sip_replyf(stack, &cancel, 200, "OK", "Content-Length: 0\r\n\r\n");
}

}  // namespace

bool RespondWithoutTransaction(::sip* stack, const sip_msg& request, std::uint16_t code, const char* reason,
                               const char* headers) {
    return sip_replyf(stack, &request, code, reason, "%sContent-Length: 0\r\n\r\n", headers) == 0;
}

bool Refusals::Ring(::sip* stack, const sip_msg& invite, const char* headers, std::function<void()> cancelled) {
    std::optional<std::string> sent = Respond(stack, invite, 180, "Ringing", headers);
    if (!sent) return false;
    Rung& ringing = m_ringing[KeyOf(invite)];
    ringing.invite = libre::Handle<sip_msg>(static_cast<sip_msg*>(mem_ref(const_cast<sip_msg*>(&invite))));
    ringing.response = std::move(*sent);
    ringing.cancelled = std::move(cancelled);
    return true;
}

void Refusals::StopRinging(const sip_msg& invite) { m_ringing.erase(KeyOf(invite)); }

bool Refusals::Refuse(::sip* stack, const sip_msg& invite, std::uint16_t code, const char* reason,
                      const char* headers, std::int64_t nowNs) {
    std::string key = KeyOf(invite);
    if (m_byKey.count(key) != 0) return true;  // one final response
    m_ringing.erase(key);
    std::optional<std::string> sent = Respond(stack, invite, code, reason, headers);
    while (m_order.size() >= kMaxKept) Forget(m_order.begin());
    if (m_unacknowledged >= kMaxUnacknowledged) {
        auto oldest = std::find_if(m_order.begin(), m_order.end(), [](const Entry& e) { return !e.response.empty(); });
        if (oldest != m_order.end()) Acknowledged(*oldest, nowNs);
    }

    Entry entry;
    entry.key = std::move(key);
    entry.tag = invite.tag;
    if (sent) entry.response = std::move(*sent);
    entry.resend = invite.tp == SIP_TRANSP_UDP && !entry.response.empty();
    pl end;
    sip_reply_addr(&entry.destination, &invite, msg_param_exists(&invite.via.params, "rport", &end) == 0);
    entry.intervalNs = kT1Ns;
    entry.nextSendNs = nowNs + kT1Ns;
    entry.forgetNs = nowNs + kTimerHNs;
    if (!entry.response.empty()) ++m_unacknowledged;
    m_order.push_back(std::move(entry));
    auto it = std::prev(m_order.end());
    m_byKey.emplace(it->key, it);
    return sent.has_value();
}

bool Refusals::Absorb(::sip* stack, const sip_msg& msg, std::int64_t nowNs, std::function<void()>* cancelled) {
    const bool ack = pl_strcmp(&msg.met, "ACK") == 0;
    const bool cancel = pl_strcmp(&msg.met, "CANCEL") == 0;
    if (!ack && !cancel && pl_strcmp(&msg.met, "INVITE") != 0) return false;
    if (m_byKey.empty() && m_ringing.empty()) return false;
    const std::string key = KeyOf(msg);
    if (auto ringing = m_ringing.find(key); ringing != m_ringing.end() && !ack) {
        if (cancel) {
            // Ended here and now, as libre's transaction would end it: whatever the session
            // does next (an Answer already queued) finds it refused.
            Rung ended = std::move(ringing->second);
            m_ringing.erase(ringing);
            AnswerCancel(stack, msg, ended.invite.get()->tag);
            Refuse(stack, *ended.invite.get(), 487, "Request Terminated", "", nowNs);
            *cancelled = std::move(ended.cancelled);
        } else if (!ringing->second.response.empty()) {
            ReplyTo(stack, msg, ringing->second.response);
        }
        return true;
    }
    auto found = m_byKey.find(key);
    if (found == m_byKey.end()) return false;
    Entry& entry = *found->second;
    if (cancel) {  // too late: the final response stands
        AnswerCancel(stack, msg, entry.tag);
        return true;
    }
    if (ack) {
        Acknowledged(entry, nowNs);
        if (entry.forgetNs <= nowNs) Forget(found->second);
        return true;
    }
    // A retransmission: the same response where it came from, or nothing once the ACK came.
    if (!entry.response.empty()) ReplyTo(stack, msg, entry.response);
    return true;
}

void Refusals::Send(::sip* stack, Entry& entry) const {
    libre::Handle<mbuf> mb = libre::ToMbuf(entry.response);
    if (mb) sip_send(stack, nullptr, SIP_TRANSP_UDP, &entry.destination, mb.get());
}

void Refusals::Acknowledged(Entry& entry, std::int64_t nowNs) {
    if (entry.response.empty() && !entry.resend) return;  // already
    if (!entry.response.empty()) --m_unacknowledged;
    // Over UDP the INVITE's late copies are still taken for T4; TCP has none.
    entry.forgetNs = std::min(entry.forgetNs, nowNs + (entry.resend ? kT4Ns : 0));
    std::string().swap(entry.response);
    entry.resend = false;
}

void Refusals::Forget(Order::iterator it) {
    if (!it->response.empty()) --m_unacknowledged;
    m_byKey.erase(it->key);
    m_order.erase(it);
}

bool Refusals::Sweep(::sip* stack, std::int64_t nowNs) {
    for (auto it = m_order.begin(); it != m_order.end();) {
        auto current = it++;
        Entry& entry = *current;
        if (entry.forgetNs <= nowNs) {
            Forget(current);
            continue;
        }
        if (entry.resend && entry.nextSendNs <= nowNs) {
            Send(stack, entry);
            entry.intervalNs = std::min(2 * entry.intervalNs, kT2Ns);
            entry.nextSendNs = nowNs + entry.intervalNs;
        }
    }
    return !m_order.empty();
}

void Refusals::Clear() {
    m_byKey.clear();
    m_order.clear();
    m_unacknowledged = 0;
    m_ringing.clear();
}

}  // namespace korvane::telephony
