// Screening requests: libre's decoder is lenient (it finds a CSeq number inside "-1",
// takes "<sip:a" for an address) and splits list headers at commas the grammar keeps
// (inside <>, after an escaped quote), so what a dialog relies on is read again here
// from the raw text, by the grammar (sip_grammar.h). Everything else is libre's, or
// is ignored as RFC 3261 8.2.2 asks of headers a user agent does not need.
#include "port/telephony/request_check.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "port/telephony/sip_grammar.h"

namespace korvane::telephony {

namespace {

using grammar::ParseNumber;
using grammar::TrimLws;

std::string_view View(const pl& p) { return p.p != nullptr ? std::string_view(p.p, p.l) : std::string_view(); }

std::optional<unsigned long long> Number(const pl& p, unsigned long long max) {
    return ParseNumber(TrimLws(View(p)), max);
}

const sip_hdr* Header(const sip_msg& msg, sip_hdrid id) { return sip_msg_hdr(&msg, id); }
bool AtMostOne(const sip_msg& msg, sip_hdrid id) { return sip_msg_hdr_count(&msg, id) <= 1; }
bool ExactlyOne(const sip_msg& msg, sip_hdrid id) { return sip_msg_hdr_count(&msg, id) == 1; }

// The value of every line of a header, whole: libre cuts the lines of the headers it
// knows to be lists at commas, and the pieces of one line share its name.
std::vector<std::string_view> Lines(const sip_msg& msg, sip_hdrid id) {
    std::vector<std::string_view> lines;
    const char* name = nullptr;
    for (const le* e = list_head(&msg.hdrl); e != nullptr; e = e->next) {
        const auto* hdr = static_cast<const sip_hdr*>(e->data);
        if (hdr->id != id) continue;
        if (hdr->name.p == name && !lines.empty() && hdr->val.p != nullptr && lines.back().data() != nullptr) {
            const char* start = lines.back().data();
            lines.back() = std::string_view(start, static_cast<size_t>(hdr->val.p + hdr->val.l - start));
        } else {
            lines.push_back(View(hdr->val));
            name = hdr->name.p;
        }
    }
    return lines;
}

// The elements of every line of a list header; nullopt when one does not split.
std::optional<std::vector<std::string_view>> Elements(const sip_msg& msg, sip_hdrid id) {
    std::vector<std::string_view> elements;
    for (std::string_view line : Lines(msg, id)) {
        auto split = grammar::SplitList(line);
        if (!split) return std::nullopt;
        elements.insert(elements.end(), split->begin(), split->end());
    }
    return elements;
}

bool IsControl(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t' && c != '\r' && c != '\n') || u == 0x7F;
}

// Outside a quoted string only LWS may be below 0x20; inside one, a quoted-pair may
// escape any character but CR and LF (RFC 3261 25.1).
bool HasStrayControl(std::string_view s) {
    bool quoted = false;
    for (size_t i = 0; i < s.size(); ++i) {
        if (quoted && s[i] == '\\' && i + 1 < s.size() && s[i + 1] != '\r' && s[i + 1] != '\n') {
            ++i;
        } else if (s[i] == '"') {
            quoted = !quoted;
        } else if (IsControl(s[i])) {
            return true;
        }
    }
    return false;
}

bool HasStrayControl(const sip_msg& msg) {
    if (HasStrayControl(View(msg.met))) return true;
    for (const le* e = list_head(&msg.hdrl); e != nullptr; e = e->next) {
        const auto* hdr = static_cast<const sip_hdr*>(e->data);
        if (HasStrayControl(View(hdr->name)) || HasStrayControl(View(hdr->val))) return true;
    }
    return false;
}

// From and To as the dialog reads them: one of each, by the grammar, so that the tags
// are where libre looks for them.
bool IsTagAddress(const sip_msg& msg, sip_hdrid id) {
    const sip_hdr* hdr = Header(msg, id);
    return hdr != nullptr && ExactlyOne(msg, id) && grammar::ParseAddress(View(hdr->val)).has_value();
}

// "<number> <method>", the number below 2**31 (RFC 3261 8.1.1.5).
bool IsCSeq(std::string_view v, std::string_view method) {
    v = TrimLws(v);
    const auto space = std::find_if(v.begin(), v.end(), grammar::IsLws);
    if (space == v.end()) return false;
    const size_t at = static_cast<size_t>(space - v.begin());
    return ParseNumber(v.substr(0, at), 0x7FFFFFFF).has_value() && TrimLws(v.substr(at)) == method;
}

// callid = word [ "@" word ], read loosely: any printable run, for it is only compared.
bool IsCallId(std::string_view v) {
    v = TrimLws(v);
    return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) {
        return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7F;
    });
}

RequestVerdict BadRequest(const char* reason) { return RequestVerdict::Reply(400, reason); }

// One refusal a row, each with what makes the request impossible to answer or to
// process: the step of RFC 3261 8.2 (or the rule it applies) or what the call needs.
RequestVerdict Check(const sip_msg& msg, std::string_view method) {
    const std::string_view body(mbuf_get_left(msg.mb) > 0 ? reinterpret_cast<const char*>(mbuf_buf(msg.mb)) : "",
                                mbuf_get_left(msg.mb));
    // The start line and headers: from the method to where libre left the body.
    std::string_view head;
    if (const auto* start = reinterpret_cast<const std::uint8_t*>(msg.met.p);
        start != nullptr && start >= msg.mb->buf && start <= mbuf_buf(msg.mb))
        head = std::string_view(msg.met.p, static_cast<size_t>(mbuf_buf(msg.mb) - start));
    const sip_hdr* clen = Header(msg, SIP_HDR_CONTENT_LENGTH);
    const auto length = clen != nullptr ? Number(clen->val, 0xFFFFFFFF) : std::optional<unsigned long long>(0);
    const sip_hdr* maxForwards = Header(msg, SIP_HDR_MAX_FORWARDS);
    const auto hops = maxForwards != nullptr ? Number(maxForwards->val, 255) : std::optional<unsigned long long>(70);
    const sip_hdr* expires = Header(msg, SIP_HDR_EXPIRES);
    const sip_hdr* callId = Header(msg, SIP_HDR_CALL_ID);
    const sip_hdr* cseq = Header(msg, SIP_HDR_CSEQ);

    // 21.5.14: more than the line takes of one request, over either transport.
    if (head.size() + std::max<std::uint64_t>(length.value_or(0), body.size()) >= kMaxSipMessage)
        return RequestVerdict::Reply(513, "Message Too Large");
    // 25.1 has a control character nowhere but in a quoted-pair: this is no SIP, and a
    // NUL would cut whatever is read of it as a C string.
    if (HasStrayControl(msg)) return BadRequest("Control Character In Header");

    // 8.2.2.1: whom the request is for is read from its Request-URI.
    const auto ruri = grammar::ParseUri(View(msg.ruri));
    if (!ruri) return BadRequest("Malformed Request-URI");
    // 8.2.2.1: a scheme we do not speak, whatever else is wrong.
    if (!grammar::SameText(ruri->scheme, "sip")) return RequestVerdict::Reply(416, "Unsupported URI Scheme");
    // 8.2.2.1 reads its user and host; no Request-URI carries headers (19.1.1).
    const auto sipRuri = grammar::ParseSipUri(*ruri);
    if (!sipRuri || !sipRuri->headers.empty()) return BadRequest("Malformed Request-URI");

    // 8.2.6.2: the answer copies From, To, Call-ID and CSeq; the dialog is told by the
    // tags and the Call-ID (12.2.2), so one of each, where libre looks for them.
    if (!IsTagAddress(msg, SIP_HDR_FROM)) return BadRequest("Missing or Malformed From");
    if (!pl_isset(&msg.from.tag)) return BadRequest("Missing From Tag");
    if (!IsTagAddress(msg, SIP_HDR_TO)) return BadRequest("Missing or Malformed To");
    if (callId == nullptr || !ExactlyOne(msg, SIP_HDR_CALL_ID) || !IsCallId(View(callId->val)))
        return BadRequest("Missing or Malformed Call-ID");
    // 17.2.3: the transaction is told by the CSeq, whose method is the request's (8.1.1.5).
    if (cseq == nullptr || !ExactlyOne(msg, SIP_HDR_CSEQ) || !IsCSeq(View(cseq->val), method))
        return BadRequest("Missing or Malformed CSeq");
    // The loop check below reads it: 0-255 (20.22).
    if (!AtMostOne(msg, SIP_HDR_MAX_FORWARDS) || !hops) return BadRequest("Malformed Max-Forwards");
    // 13.3.1: an INVITE's Expires bounds how long it rings; one that does not read bounds
    // nothing.
    if (!AtMostOne(msg, SIP_HDR_EXPIRES) || (expires != nullptr && !Number(expires->val, 0xFFFFFFFF)))
        return BadRequest("Malformed Expires");
    // 18.3: without a length that reads there is no telling where the body ends, and over
    // UDP a body shorter than it says was cut off (TCP reads as much as it says). Octets
    // beyond it are discarded, not refused (request_mend.h).
    if (!length || !AtMostOne(msg, SIP_HDR_CONTENT_LENGTH) || *length > body.size())
        return BadRequest("Bad Content-Length");
    // 8.1.1.8: an INVITE carries exactly one SIP or SIPS contact, the remote target of the
    // dialog (12.1.1). Other requests' contacts are not read.
    if (method == "INVITE" && !InviteContact(msg)) return BadRequest("INVITE Needs One Contact");

    // 16.3 step 3, as a user agent takes it from the proxy it may be mistaken for.
    if (*hops == 0) return RequestVerdict::Reply(483, "Too Many Hops");

    // 8.2.2.3: no extension is supported, so whatever is required is named back; never
    // for a CANCEL, and an ACK is taken whatever it requires.
    if (method != "CANCEL" && method != "ACK") {
        const auto options = Elements(msg, SIP_HDR_REQUIRE);
        if (!options) return BadRequest("Malformed Require");
        std::string unsupported;
        for (std::string_view option : *options) {
            if (!grammar::IsToken(option)) return BadRequest("Malformed Require");
            unsupported += (unsupported.empty() ? "" : ", ") + std::string(option);
        }
        if (!unsupported.empty())
            return RequestVerdict::Reply(420, "Bad Extension", "Unsupported: " + unsupported + "\r\n");
    }

    // 12.2.2: reliable provisional responses are never sent, so no PRACK has a dialog.
    if (method == "PRACK") return RequestVerdict::Reply(481, "Call/Transaction Does Not Exist");
    return {};
}

}  // namespace

bool Answerable(const sip_msg& msg) {
    if (!pl_isset(&msg.via.sentby)) return false;
    const auto via = grammar::ParseVia(View(msg.via.val));
    if (!via || via->sentBy.port == 0) return false;
    pl maddr;
    return msg_param_decode(&msg.via.params, "maddr", &maddr) != 0 || grammar::IsHost(View(maddr));
}

RequestVerdict CheckRequest(const sip_msg& msg) {
    if (!msg.req || msg.mb == nullptr) return {};
    // No answer can reach a sender whose top Via says nowhere we could send to.
    if (!Answerable(msg)) return RequestVerdict::Drop();
    const std::string_view method = View(msg.met);
    RequestVerdict verdict = Check(msg, method);
    // An ACK is never answered: a faulty one is just not taken.
    if (method == "ACK" && verdict.action == RequestVerdict::Action::Reply) return RequestVerdict::Drop();
    return verdict;
}

std::optional<std::string_view> InviteContact(const sip_msg& msg) {
    const auto contacts = Elements(msg, SIP_HDR_CONTACT);
    if (!contacts || contacts->size() != 1) return std::nullopt;
    const auto address = grammar::ParseAddress(contacts->front());
    if (!address) return std::nullopt;
    const auto uri = grammar::ParseUri(address->uri);
    if (!uri || !grammar::ParseSipUri(*uri)) return std::nullopt;
    return contacts->front();
}

}  // namespace korvane::telephony
