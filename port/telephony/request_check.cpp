// Screening requests: libre's decoder is lenient (it finds a CSeq number inside "-1",
// takes "<sip:a" for an address), so the fields a dialog relies on are read again here
// from their raw text.
#include "port/telephony/request_check.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <vector>

namespace korvane::telephony {

namespace {

std::string_view View(const pl& p) { return p.p != nullptr ? std::string_view(p.p, p.l) : std::string_view(); }

bool IsLws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsLws(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsLws(s.back())) s.remove_suffix(1);
    return s;
}

bool IsTokenChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || std::string_view("-.!%*_+`'~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!IsTokenChar(c)) return false;
    return true;
}

// Digits only, at most `max`; a sign, a space inside or an overflow is no number.
bool ParseNumber(std::string_view s, std::uint64_t max, std::uint64_t* out) {
    s = Trim(s);
    if (s.empty() || s.size() > 20) return false;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        if (v > max) return false;
    }
    *out = v;
    return true;
}

const sip_hdr* Header(const sip_msg& msg, sip_hdrid id) { return sip_msg_hdr(&msg, id); }

// scheme ":" something, with nothing that would end or quote it.
bool IsUri(std::string_view u) {
    size_t colon = u.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == u.size()) return false;
    if (std::isalpha(static_cast<unsigned char>(u[0])) == 0) return false;
    for (char c : u.substr(0, colon))
        if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '+' && c != '-' && c != '.') return false;
    for (char c : u)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F || c == '<' || c == '>' || c == '"') return false;
    return true;
}

// *( ";" name [ "=" value ] ), LWS allowed around each part.
bool AreParams(std::string_view rest) {
    rest = Trim(rest);
    if (rest.empty()) return true;
    if (rest.front() != ';') return false;
    rest.remove_prefix(1);
    while (true) {
        size_t next = rest.find(';');
        std::string_view param = rest.substr(0, next);
        size_t eq = param.find('=');
        if (!IsToken(Trim(param.substr(0, eq)))) return false;
        if (eq != std::string_view::npos) {
            std::string_view value = Trim(param.substr(eq + 1));
            if (value.empty()) return false;
            for (char c : value)
                if (c == '<' || c == '>' || c == ',') return false;
        }
        if (next == std::string_view::npos) return true;
        rest.remove_prefix(next + 1);
    }
}

// A display name with a URI in <>, or a bare URI, as From, To and Contact carry them (RFC 3261 20.10).
bool IsAddress(std::string_view v) {
    v = Trim(v);
    if (v.empty()) return false;
    size_t lt;
    if (v.front() == '"') {
        size_t i = 1;
        for (; i < v.size() && v[i] != '"'; ++i)
            if (v[i] == '\\' && ++i == v.size()) return false;  // a trailing backslash escapes nothing
        if (i >= v.size()) return false;                         // unterminated
        lt = v.find_first_not_of(" \t\r\n", i + 1);
        if (lt == std::string_view::npos || v[lt] != '<') return false;
    } else {
        lt = v.find('<');
        if (lt == std::string_view::npos) {
            // A bare URI runs to the first ';', and may hold no ',' or '?'.
            size_t semi = v.find(';');
            std::string_view uri = v.substr(0, semi);
            if (!IsUri(uri) || uri.find_first_of(",?") != std::string_view::npos) return false;
            return semi == std::string_view::npos || AreParams(v.substr(semi));
        }
        for (char c : v.substr(0, lt))
            if (!IsTokenChar(c) && !IsLws(c)) return false;
    }
    size_t gt = v.find('>', lt + 1);
    if (gt == std::string_view::npos || !IsUri(v.substr(lt + 1, gt - lt - 1))) return false;
    return AreParams(v.substr(gt + 1));
}

// "<number> <method>", the number below 2**31 (RFC 3261 8.1.1.5).
bool IsCSeq(std::string_view v, std::string_view method) {
    v = Trim(v);
    size_t space = v.find_first_of(" \t");
    if (space == std::string_view::npos) return false;
    std::uint64_t number = 0;
    if (!ParseNumber(v.substr(0, space), 0x7FFFFFFF, &number)) return false;
    std::string_view met = Trim(v.substr(space));
    return IsToken(met) && met == method;
}

bool IsCallId(std::string_view v) {
    v = Trim(v);
    if (v.empty()) return false;
    for (char c : v)
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) return false;
    return true;
}

// Control characters other than line ends and tabs have no place in a header (a NUL
// would also cut the text wherever it is read as a C string).
bool HasControl(std::string_view head) {
    for (char c : head) {
        auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t' && c != '\r' && c != '\n') || u == 0x7F) return true;
    }
    return false;
}

bool AtMostOne(const sip_msg& msg, sip_hdrid id) { return sip_msg_hdr_count(&msg, id) <= 1; }
bool ExactlyOne(const sip_msg& msg, sip_hdrid id) { return sip_msg_hdr_count(&msg, id) == 1; }

bool CollectValue(const sip_hdr* hdr, const sip_msg*, void* arg) {
    static_cast<std::vector<std::string_view>*>(arg)->push_back(View(hdr->val));
    return false;
}

// Every value of a header, split at commas (libre splits only the headers it knows
// to be lists).
std::vector<std::string_view> ListValues(const sip_msg& msg, sip_hdrid id) {
    std::vector<std::string_view> raw;
    sip_msg_hdr_apply(&msg, true, id, CollectValue, &raw);
    std::vector<std::string_view> values;
    for (std::string_view v : raw) {
        while (true) {
            size_t comma = v.find(',');
            if (std::string_view item = Trim(v.substr(0, comma)); !item.empty()) values.push_back(item);
            if (comma == std::string_view::npos) break;
            v.remove_prefix(comma + 1);
        }
    }
    return values;
}

RequestVerdict BadRequest(const char* reason) { return RequestVerdict::Reply(400, reason); }

RequestVerdict Check(const sip_msg& msg, std::string_view method) {
    const std::string_view body(mbuf_get_left(msg.mb) > 0 ? reinterpret_cast<const char*>(mbuf_buf(msg.mb)) : "",
                                mbuf_get_left(msg.mb));
    // The start line and headers: from the method to where libre left the body.
    std::string_view head;
    if (const auto* start = reinterpret_cast<const std::uint8_t*>(msg.met.p);
        start != nullptr && start >= msg.mb->buf && start <= mbuf_buf(msg.mb))
        head = std::string_view(msg.met.p, static_cast<size_t>(mbuf_buf(msg.mb) - start));

    std::uint64_t length = 0;
    const sip_hdr* clen = Header(msg, SIP_HDR_CONTENT_LENGTH);
    const bool lengthValid = clen == nullptr || ParseNumber(View(clen->val), 0xFFFFFFFF, &length);
    if (head.size() + std::max<std::uint64_t>(length, body.size()) >= kMaxSipMessage)
        return RequestVerdict::Reply(513, "Message Too Large");

    if (HasControl(head)) return BadRequest("Control Character In Header");
    if (!pl_isset(&msg.via.branch)) return BadRequest("Missing Via Branch");
    const std::string_view ruri = View(msg.ruri);
    if (ruri.find_first_of("<>\"") != std::string_view::npos || pl_isset(&msg.uri.headers))
        return BadRequest("Malformed Request-URI");

    const sip_hdr* from = Header(msg, SIP_HDR_FROM);
    if (from == nullptr || !ExactlyOne(msg, SIP_HDR_FROM) || !IsAddress(View(from->val)))
        return BadRequest("Missing or Malformed From");
    if (!pl_isset(&msg.from.tag)) return BadRequest("Missing From Tag");
    const sip_hdr* to = Header(msg, SIP_HDR_TO);
    if (to == nullptr || !ExactlyOne(msg, SIP_HDR_TO) || !IsAddress(View(to->val)))
        return BadRequest("Missing or Malformed To");
    const sip_hdr* callId = Header(msg, SIP_HDR_CALL_ID);
    if (callId == nullptr || !ExactlyOne(msg, SIP_HDR_CALL_ID) || !IsCallId(View(callId->val)))
        return BadRequest("Missing or Malformed Call-ID");
    const sip_hdr* cseq = Header(msg, SIP_HDR_CSEQ);
    if (cseq == nullptr || !ExactlyOne(msg, SIP_HDR_CSEQ) || !IsCSeq(View(cseq->val), method))
        return BadRequest("Missing or Malformed CSeq");

    std::uint64_t hops = 70;
    const sip_hdr* maxForwards = Header(msg, SIP_HDR_MAX_FORWARDS);
    if (!AtMostOne(msg, SIP_HDR_MAX_FORWARDS) ||
        (maxForwards != nullptr && !ParseNumber(View(maxForwards->val), 255, &hops)))
        return BadRequest("Malformed Max-Forwards");
    std::uint64_t seconds = 0;
    const sip_hdr* expires = Header(msg, SIP_HDR_EXPIRES);
    if (!AtMostOne(msg, SIP_HDR_EXPIRES) || (expires != nullptr && !ParseNumber(View(expires->val), 0xFFFFFFFF, &seconds)))
        return BadRequest("Malformed Expires");

    // Over UDP a body shorter than its Content-Length was cut off (RFC 3261 18.3); TCP
    // reads as much as it says.
    if (!lengthValid || !AtMostOne(msg, SIP_HDR_CONTENT_LENGTH) || length > body.size())
        return BadRequest("Bad Content-Length");

    const std::vector<std::string_view> contacts = ListValues(msg, SIP_HDR_CONTACT);
    for (std::string_view contact : contacts) {
        const bool star = contact == "*" && method != "INVITE";
        pl value{contact.data(), contact.size()};
        pl expiry;
        if (!star && !IsAddress(contact)) return BadRequest("Malformed Contact");
        if (msg_param_decode(&value, "expires", &expiry) == 0 && !ParseNumber(View(expiry), 0xFFFFFFFF, &seconds))
            return BadRequest("Malformed Contact");
    }
    if (method == "INVITE" && contacts.size() != 1) return BadRequest("INVITE Needs One Contact");

    if (pl_strcasecmp(&msg.uri.scheme, "sip") != 0) return RequestVerdict::Reply(416, "Unsupported URI Scheme");
    if (hops == 0) return RequestVerdict::Reply(483, "Too Many Hops");

    // No extension is supported: whatever is required is named back (RFC 3261 8.2.2.3;
    // never for CANCEL, and an ACK is taken whatever it requires).
    if (method != "CANCEL" && method != "ACK") {
        std::string unsupported;
        for (std::string_view option : ListValues(msg, SIP_HDR_REQUIRE)) {
            if (!IsToken(option)) return BadRequest("Malformed Require");
            unsupported += (unsupported.empty() ? "" : ", ") + std::string(option);
        }
        if (!unsupported.empty())
            return RequestVerdict::Reply(420, "Bad Extension", "Unsupported: " + unsupported + "\r\n");
    }

    // Reliable provisional responses are never sent, so no PRACK can have a dialog here.
    if (method == "PRACK") return RequestVerdict::Reply(481, "Call/Transaction Does Not Exist");
    return {};
}

}  // namespace

RequestVerdict CheckRequest(const sip_msg& msg) {
    if (!msg.req || msg.mb == nullptr) return {};
    // No answer can reach a sender that says nowhere where it is.
    if (!pl_isset(&msg.via.sentby)) return RequestVerdict::Drop();
    const std::string_view method = View(msg.met);
    RequestVerdict verdict = Check(msg, method);
    // An ACK is never answered: a faulty one is just not taken.
    if (method == "ACK" && verdict.action == RequestVerdict::Action::Reply) return RequestVerdict::Drop();
    return verdict;
}

}  // namespace korvane::telephony
