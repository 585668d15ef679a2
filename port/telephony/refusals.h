// Offered INVITEs answered without a libre transaction until they are taken: libre keeps
// a refused INVITE's transaction (the parsed request and the response, about 4 KB) until
// its ACK and 5 s after, or 32 s without one, and a session's transaction cannot be
// dropped without its own 486: under a flood that is thousands at once. Here a ringing
// INVITE keeps its 180 and what to tell of a CANCEL; a refused one only its key and,
// until the ACK, its response bytes. Retransmitted INVITEs get the same response and are
// not offered again, a final response is resent over UDP until acknowledged, and the ACK
// and CANCEL are taken here.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

#include "port/telephony/libre.h"

namespace korvane::telephony {

// Answers a request statelessly, keeping nothing: for requests whose retransmission may
// simply be answered again (OPTIONS, a screened non-INVITE), whose transactions libre
// would otherwise hold for 32 s each over UDP.
bool RespondWithoutTransaction(::sip* stack, const sip_msg& request, std::uint16_t code, const char* reason,
                               const char* headers);

class Refusals {
public:
    // Oldest first beyond this; a forgotten refusal's retransmitted INVITE is offered anew.
    static constexpr std::size_t kMaxKept = 8192;
    // Of them, the ones still holding their response until the ACK.
    static constexpr std::size_t kMaxUnacknowledged = 2048;

    // Sends 180 to the INVITE without a transaction and keeps it for its retransmissions
    // until it is refused or StopRinging; `cancelled` runs when its CANCEL comes. False
    // when it could not be sent. Service thread, as is all of it.
    bool Ring(::sip* stack, const sip_msg& invite, const char* headers, std::function<void()> cancelled);
    // Whether the INVITE still rings: a CANCEL refuses it here (487) at once, so that an
    // Answer already on its way finds it gone.
    bool Ringing(const sip_msg& invite) const { return m_ringing.count(KeyOf(invite)) != 0; }
    // The INVITE is libre's from now on (answered), or gone.
    void StopRinging(const sip_msg& invite);
    // Sends the final response `code` (>= 300) to the INVITE without a transaction and
    // remembers it in place of its 180; an INVITE already refused keeps its response.
    // False when it could not be sent (its retransmissions are then taken quietly).
    bool Refuse(::sip* stack, const sip_msg& invite, std::uint16_t code, const char* reason, const char* headers,
                std::int64_t nowNs);
    // A retransmission of a ringing or refused INVITE (answered again, or quietly once
    // acknowledged), the ACK of a refusal, or a CANCEL of either (200; `cancelled` is set
    // to what the ringing one said to run): true when it was dealt with here.
    bool Absorb(::sip* stack, const sip_msg& msg, std::int64_t nowNs, std::function<void()>* cancelled);
    // Resends the responses due and forgets the refusals whose time is up, a few times a
    // second while any is kept: false once none is.
    bool Sweep(::sip* stack, std::int64_t nowNs);
    void Clear();
    std::size_t Size() const { return m_order.size(); }  // refused ones

private:
    struct Entry {
        std::string key;
        std::string response;  // until the ACK
        sa destination{};
        bool resend = false;  // over UDP: the response is ours to repeat until the ACK
        std::int64_t nextSendNs = 0;
        std::int64_t intervalNs = 0;
        std::int64_t forgetNs = 0;
        std::uint64_t tag = 0;  // the INVITE's To tag, for a late CANCEL's 200
    };
    using Order = std::list<Entry>;
    struct Rung {
        libre::Handle<sip_msg> invite;  // the session's own, shared: for the 487 to a CANCEL
        std::string response;
        std::function<void()> cancelled;
    };

    static std::string KeyOf(const sip_msg& msg);
    void Send(::sip* stack, Entry& entry) const;
    void Acknowledged(Entry& entry, std::int64_t nowNs);
    void Forget(Order::iterator it);

    Order m_order;  // oldest first
    std::unordered_map<std::string_view, Order::iterator> m_byKey;  // views of the entries' keys
    std::size_t m_unacknowledged = 0;
    std::unordered_map<std::string, Rung> m_ringing;  // as many as the calls offered
};

}  // namespace korvane::telephony
