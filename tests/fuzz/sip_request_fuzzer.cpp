// libFuzzer target for what a peer's request meets before any dialog: libre's decoder,
// then the line's screening and mending, then for an INVITE that passes, the
// negotiation of its offer. Whatever the screening lets through must carry what the
// dialogs rely on.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "port/telephony/request_check.h"
#include "port/telephony/request_mend.h"
#include "port/telephony/sdp_negotiation.h"
#include "port/telephony/sip_grammar.h"

using namespace korvane::telephony;

namespace {

std::string_view View(const pl& p) { return p.p != nullptr ? std::string_view(p.p, p.l) : std::string_view(); }

LocalMedia Local() {
    LocalMedia local;
    auto& in = reinterpret_cast<sockaddr_in&>(local.address);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    local.audioPort = 20000;
    local.videoPort = 20002;
    local.abilities = korvane::media::MediaAbilities::All();
    return local;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return libre_init(); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A datagram as libre's UDP read would hand it over: at most kMaxSipMessage bytes.
    if (size > kMaxSipMessage) size = kMaxSipMessage;
    libre::Handle<mbuf> mb(mbuf_alloc(size + 1));
    if (!mb || mbuf_write_mem(mb.get(), data, size) != 0) return 0;
    mbuf_set_pos(mb.get(), 0);
    libre::Handle<sip_msg> msg;
    if (sip_msg_decode(msg.Out(), mb.get()) != 0) return 0;
    msg.get()->tp = SIP_TRANSP_UDP;

    const RequestVerdict verdict = CheckRequest(*msg.get());
    switch (verdict.action) {
        case RequestVerdict::Action::Reply:
            // Only failures, and only whole header lines: no bare LF that would split one.
            if (verdict.code < 400 || verdict.code > 599) __builtin_trap();
            for (std::size_t i = 0; i < verdict.headers.size(); ++i)
                if (verdict.headers[i] == '\n' && (i == 0 || verdict.headers[i - 1] != '\r'))
                    __builtin_trap();
            break;
        case RequestVerdict::Action::Drop:
            break;
        case RequestVerdict::Action::Pass: {
            if (!msg.get()->req) break;
            const sip_msg& m = *msg.get();
            MendRequest(m);
            // The body is what the length says; an INVITE's contact is whole for the dialog.
            if (!pl_isset(&m.via.sentby) || !pl_isset(&m.from.tag) || !pl_isset(&m.callid) ||
                View(m.cseq.met) != View(m.met) ||
                (pl_isset(&m.clen) &&
                 mbuf_get_left(m.mb) != grammar::ParseNumber(grammar::TrimLws(View(m.clen)), 0xFFFFFFFF)))
                __builtin_trap();
            if (View(m.met) == "INVITE") {
                const sip_hdr* contact = sip_msg_hdr(&m, SIP_HDR_CONTACT);
                auto expected = InviteContact(m);
                if (contact == nullptr || !expected || View(contact->val) != *expected) __builtin_trap();
            }
            if (View(m.met) == "INVITE") {
                auto outcome = AnswerOffer(Local(), {1, 1}, libre::Text(m.mb));
                if (auto* answered = std::get_if<AnsweredOffer>(&outcome); answered && !answered->agreed.audio.agreed)
                    __builtin_trap();
            }
            break;
        }
    }
    return 0;
}
