// Mending in place: the message is libre's, shared by every handler that sees it, and
// its views point into its own buffer, which stays as it is.
#include "port/telephony/request_mend.h"

#include <string_view>

#include "port/telephony/request_check.h"
#include "port/telephony/sip_grammar.h"

namespace korvane::telephony {

namespace {

std::string_view View(const pl& p) { return p.p != nullptr ? std::string_view(p.p, p.l) : std::string_view(); }

}  // namespace

void DiscardTrailingOctets(const sip_msg& msg) {
    // Over TCP libre reads as much as the length says and no more.
    if (msg.tp != SIP_TRANSP_UDP || msg.mb == nullptr) return;
    const auto length = grammar::ParseNumber(grammar::TrimLws(View(msg.clen)), 0xFFFFFFFF);
    if (length && *length < mbuf_get_left(msg.mb)) mbuf_set_end(msg.mb, msg.mb->pos + *length);
}

void JoinContact(const sip_msg& msg) {
    if (pl_strcmp(&msg.met, "INVITE") != 0) return;
    const auto contact = InviteContact(msg);
    auto* first = const_cast<sip_hdr*>(sip_msg_hdr(&msg, SIP_HDR_CONTACT));
    if (contact && first != nullptr && View(first->val) != *contact) first->val = pl{contact->data(), contact->size()};
}

void MendRequest(const sip_msg& msg) {
    DiscardTrailingOctets(msg);
    JoinContact(msg);
}

}  // namespace korvane::telephony
