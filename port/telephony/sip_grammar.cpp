// The rules of RFC 3261 25.1 that the parsers below use, each named as the RFC names it.
// LWS is read loosely (any run of SP, HTAB, CR and LF): libre has already cut the
// message into header lines, and a folded line keeps its CRLF.
#include "port/telephony/sip_grammar.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace korvane::telephony::grammar {

namespace {

// Cuts SIP header values and URIs into parts that are views of the caller's text, so that text
// must outlive every result. Small character tests and scanners sit underneath; the parsers mostly
// work by shortening a view from the front and give nullopt at the first thing that does not fit.
// ParseAddress checks its URI with ParseUri and hands what follows to ParseParams, while
// ParseSipUri starts from a Uri that ParseUri has delimited. No state is kept between calls.
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlphanum(char c) { return IsAlpha(c) || IsDigit(c); }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool In(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

// ':', '[' and '/' are not token characters, which is why ParseParams needs its own branch for
// IPv6 and ParseVia can split the protocol at its slashes. '%' is a plain character here, whereas
// URI parts read it as an escape through AllEscapedOr.
bool IsTokenChar(char c) { return IsAlphanum(c) || In(c, "-.!%*_+`'~"); }
bool IsUnreserved(char c) { return IsAlphanum(c) || In(c, "-_.!~*'()"); }

std::string_view TrimLeft(std::string_view s) {
    while (!s.empty() && IsLws(s.front())) s.remove_prefix(1);
    return s;
}

// Gives back `from` itself when no token starts there; callers take that as "token missing".
size_t TokenEnd(std::string_view s, size_t from) {
    while (from < s.size() && IsTokenChar(s[from])) ++from;
    return from;
}

// Whether every character of s is `allowed` or part of an escape ("%" HEXDIG HEXDIG).
template <class Allowed>
bool AllEscapedOr(std::string_view s, Allowed allowed) {
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%') {
            // Both hex digits must lie inside s: for "%4", i + 2 is 2 and equals the size, so it
            // is refused before s[2] is read.
            if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
            // Lands on the second hex digit; the loop's own ++i then steps past it.
            i += 2;
        } else if (!allowed(s[i])) {
            return false;
        }
    }
    // An empty s passes, so callers whose grammar wants at least one character test for that
    // themselves.
    return true;
}

// quoted-string from the DQUOTE at `from`: the index just past its closing DQUOTE, or
// npos. qdtext is LWS, %x21, %x23-5B, %x5D-7E or UTF8-NONASCII; quoted-pair is "\"
// followed by any of %x00-09, %x0B-0C, %x0E-7F.
size_t QuotedEnd(std::string_view s, size_t from) {
    // Takes s[from] to be the opening quote without looking. For the six characters "a\"b" (quotes
    // included) the escaped quote is skipped and the result is 6.
    for (size_t i = from + 1; i < s.size(); ++i) {
        // Where char is signed, UTF-8 bytes would be negative and fall under the 0x21 test below;
        // unsigned, they pass. Their sequences are not checked.
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '"') return i + 1;
        if (c == '\\') {
            // Steps onto the escaped character, so an escaped quote cannot close the string. A
            // backslash at the very end leaves it open.
            if (++i == s.size()) return std::string_view::npos;
            const auto escaped = static_cast<unsigned char>(s[i]);
            if (escaped == '\r' || escaped == '\n' || escaped > 0x7F) return std::string_view::npos;
        } else if (!IsLws(s[i]) && (c < 0x21 || c == 0x7F)) {
            return std::string_view::npos;
        }
    }
    return std::string_view::npos;
}

bool IsIpv4(std::string_view s) {
    int groups = 0;
    while (true) {
        size_t digits = 0;
        unsigned value = 0;
        while (digits < s.size() && IsDigit(s[digits])) value = value * 10 + static_cast<unsigned>(s[digits++] - '0');
        // A long run of digits may wrap `value`, but the digit count refuses it regardless.
        // Leading zeros are read as decimal: "010" counts as 10.
        if (digits == 0 || digits > 3 || value > 255) return false;
        s.remove_prefix(digits);
        if (++groups == 4) return s.empty();
        if (s.empty() || s.front() != '.') return false;
        s.remove_prefix(1);
    }
}

bool IsIpv6(std::string_view s) {
    if (s.empty() || s.size() >= INET6_ADDRSTRLEN) return false;
    in6_addr address;
    // inet_pton wants a terminated string and a view has no terminator, hence the copy; the size
    // test above keeps it short.
    return inet_pton(AF_INET6, std::string(s).c_str(), &address) == 1;
}

// hostname = *( domainlabel "." ) toplabel [ "." ]; a label is alphanum, with "-"
// inside only, and the top one starts with a letter.
bool IsHostname(std::string_view s) {
    // Only one final dot is dropped: "example.org." passes, while "." becomes empty and is refused
    // below.
    if (!s.empty() && s.back() == '.') s.remove_suffix(1);
    if (s.empty()) return false;
    std::string_view label;
    while (true) {
        const size_t dot = s.find('.');
        label = s.substr(0, dot);
        if (label.empty() || label.front() == '-' || label.back() == '-') return false;
        for (char c : label)
            if (!IsAlphanum(c) && c != '-') return false;
        if (dot == std::string_view::npos) break;
        s.remove_prefix(dot + 1);
    }
    return IsAlpha(label.front());
}

// *( ";" pname [ "=" pvalue ] ), pname and pvalue 1*paramchar.
bool AreUriParams(std::string_view s) {
    auto paramchar = [](char c) { return IsUnreserved(c) || In(c, "[]/:&+$"); };
    while (!s.empty()) {
        if (s.front() != ';') return false;
        s.remove_prefix(1);
        const size_t end = s.find(';');
        const std::string_view param = s.substr(0, end);
        const size_t eq = param.find('=');
        const std::string_view name = param.substr(0, eq);
        if (name.empty() || !AllEscapedOr(name, paramchar)) return false;
        // ";lr" is a parameter without a value and passes; ";lr=" is refused. A second "=" fails
        // too, as paramchar does not include it.
        if (eq != std::string_view::npos) {
            const std::string_view value = param.substr(eq + 1);
            if (value.empty() || !AllEscapedOr(value, paramchar)) return false;
        }
        if (end == std::string_view::npos) break;
        // Leaves the next ";" in front for the test at the top of the loop. A trailing ";"
        // therefore yields an empty name and is refused.
        s.remove_prefix(end);
    }
    return true;
}

// header *( "&" header ), header = hname "=" hvalue.
bool AreUriHeaders(std::string_view s) {
    auto hnvchar = [](char c) { return IsUnreserved(c) || In(c, "[]/?:+$"); };
    while (true) {
        const size_t end = s.find('&');
        const std::string_view header = s.substr(0, end);
        const size_t eq = header.find('=');
        // A header needs a name and an "=", but its value may be empty. Empty text has no "=", so
        // a URI ending in a bare "?" is refused here.
        if (eq == 0 || eq == std::string_view::npos) return false;
        if (!AllEscapedOr(header.substr(0, eq), hnvchar) || !AllEscapedOr(header.substr(eq + 1), hnvchar))
            return false;
        if (end == std::string_view::npos) return true;
        s.remove_prefix(end + 1);
    }
}

}  // namespace

bool IsLws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view TrimLws(std::string_view s) {
    s = TrimLeft(s);
    while (!s.empty() && IsLws(s.back())) s.remove_suffix(1);
    return s;
}

bool IsToken(std::string_view s) { return !s.empty() && TokenEnd(s, 0) == s.size(); }

bool SameText(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal takes b's length on trust. tolower is
    // undefined for negative values, hence the casts.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::optional<unsigned long long> ParseNumber(std::string_view s, unsigned long long max) {
    if (s.empty()) return std::nullopt;
    unsigned long long value = 0;
    for (char c : s) {
        if (!IsDigit(c)) return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Tested after each digit, so the value multiplied next is never above max: with 65535,
        // "65536" stops at its last digit and a longer run cannot grow further.
        if (value > max) return std::nullopt;
    }
    return value;
}

// Empty text gives an empty list, not nullopt. "; a = b ;c" gives a with value b, then c with an
// empty value.
std::optional<Params> ParseParams(std::string_view text) {
    Params params;
    text = TrimLeft(text);
    while (!text.empty()) {
        if (text.front() != ';') return std::nullopt;
        text = TrimLeft(text.substr(1));
        const size_t nameEnd = TokenEnd(text, 0);
        if (nameEnd == 0) return std::nullopt;
        Param param{text.substr(0, nameEnd), {}};
        text = TrimLeft(text.substr(nameEnd));
        // An "=" with nothing usable after it ends in nullopt, so an empty param.value always
        // means that no "=" was written; a quoted empty string keeps its two quotes.
        if (!text.empty() && text.front() == '=') {
            text = TrimLeft(text.substr(1));
            size_t end = 0;
            if (!text.empty() && text.front() == '"') {
                end = QuotedEnd(text, 0);
            } else if (!text.empty() && text.front() == '[') {
                // An IPv6 reference: a host, and no token.
                end = text.find(']');
                // `end` is the index of "]": in "[::1]" it is 4, the address is the 3 characters
                // from 1, and the increment below takes the bracket into the value.
                if (end != std::string_view::npos && !IsIpv6(text.substr(1, end - 1))) end = std::string_view::npos;
                if (end != std::string_view::npos) ++end;
            } else {
                end = TokenEnd(text, 0);  // host names and IPv4 addresses are tokens too
                if (end == 0) end = std::string_view::npos;
            }
            if (end == std::string_view::npos) return std::nullopt;
            param.value = text.substr(0, end);
            text = TrimLeft(text.substr(end));
        }
        params.push_back(param);
    }
    return params;
}

// The pointer goes into `params` and holds only while that vector lives unchanged.
const Param* FindParam(const Params& params, std::string_view name) {
    for (const Param& p : params)
        if (SameText(p.name, name)) return &p;
    return nullptr;
}

bool IsHost(std::string_view s) {
    // IPv6 counts as a host only in brackets; bare, its colons fail both tests below.
    if (!s.empty() && s.front() == '[') return s.size() > 2 && s.back() == ']' && IsIpv6(s.substr(1, s.size() - 2));
    return IsIpv4(s) || IsHostname(s);
}

std::optional<HostPort> ParseHostPort(std::string_view text) {
    if (text.empty()) return std::nullopt;
    size_t hostEnd = text.front() == '[' ? text.find(']') : text.find(':');
    if (text.front() == '[') {
        if (hostEnd == std::string_view::npos) return std::nullopt;
        ++hostEnd;
    }
    HostPort hp{text.substr(0, hostEnd), -1};
    if (!IsHost(hp.host)) return std::nullopt;
    // Covers both a host that reaches the end and an npos from the search for ":"; the port stays
    // -1.
    if (hostEnd >= text.size()) return hp;
    if (text[hostEnd] != ':') return std::nullopt;
    // "host:" fails because ParseNumber refuses empty text. Port 0 is accepted and stays distinct
    // from -1.
    const auto port = ParseNumber(text.substr(hostEnd + 1), 65535);
    if (!port) return std::nullopt;
    hp.port = static_cast<int>(*port);
    return hp;
}

std::optional<Uri> ParseUri(std::string_view text) {
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size() || !IsAlpha(text.front()))
        return std::nullopt;
    for (char c : text.substr(0, colon))
        if (!IsAlphanum(c) && !In(c, "+-.")) return std::nullopt;
    for (char c : text.substr(colon + 1)) {
        const auto u = static_cast<unsigned char>(c);
        // Bytes above 0x7F pass; without the unsigned cast they could compare as below 0x20.
        if (u <= 0x20 || u == 0x7F || In(c, "<>\"")) return std::nullopt;
    }
    return Uri{text.substr(0, colon), text.substr(colon + 1)};
}

bool IsSipScheme(std::string_view scheme) { return SameText(scheme, "sip") || SameText(scheme, "sips"); }

std::optional<SipUri> ParseSipUri(const Uri& uri) {
    if (!IsSipScheme(uri.scheme)) return std::nullopt;
    std::string_view rest = uri.rest;
    SipUri sip;
    // "@" may stand nowhere else in a SIP URI: whatever is before it is the userinfo.
    if (const size_t at = rest.find('@'); at != std::string_view::npos) {
        const std::string_view userinfo = rest.substr(0, at);
        // The first colon splits user from password, so "alice:" gives an empty password, the same
        // as none at all.
        const size_t colon = userinfo.find(':');
        sip.user = userinfo.substr(0, colon);
        if (sip.user.empty() || !AllEscapedOr(sip.user, [](char c) { return IsUnreserved(c) || In(c, "&=+$,;?/"); }))
            return std::nullopt;
        if (colon != std::string_view::npos) {
            sip.password = userinfo.substr(colon + 1);
            if (!AllEscapedOr(sip.password, [](char c) { return IsUnreserved(c) || In(c, "&=+$,"); }))
                return std::nullopt;
        }
        rest.remove_prefix(at + 1);
    }
    const size_t question = rest.find('?');
    if (question != std::string_view::npos) {
        sip.headers = rest.substr(question + 1);
        if (!AreUriHeaders(sip.headers)) return std::nullopt;
        rest = rest.substr(0, question);
    }
    // An IPv6 reference holds colons but no semicolon.
    const size_t semi = rest.find(';', rest.empty() || rest.front() != '[' ? 0 : rest.find(']'));
    sip.params = semi == std::string_view::npos ? std::string_view() : rest.substr(semi);
    if (!AreUriParams(sip.params)) return std::nullopt;
    const std::string_view hostPort = rest.substr(0, semi);
    if (hostPort.empty()) return std::nullopt;
    auto hp = ParseHostPort(hostPort);
    if (!hp) return std::nullopt;
    sip.hostPort = *hp;
    return sip;
}

std::optional<Address> ParseAddress(std::string_view value) {
    value = TrimLws(value);
    if (value.empty()) return std::nullopt;
    Address address;
    size_t laquot = std::string_view::npos;
    if (value.front() == '"') {
        const size_t end = QuotedEnd(value, 0);
        if (end == std::string_view::npos) return std::nullopt;
        address.display = value.substr(0, end);
        laquot = end;
        while (laquot < value.size() && IsLws(value[laquot])) ++laquot;
        if (laquot == value.size() || value[laquot] != '<') return std::nullopt;
    } else {
        // *(token LWS) before "<"; anything else makes it an addr-spec.
        size_t i = 0;
        // Each turn takes one token and the LWS after it. "Alice Smith <" reaches "<" on the
        // second turn, with display "Alice Smith"; a value starting with "<" gets there at once,
        // with an empty display.
        while (true) {
            const size_t end = TokenEnd(value, i);
            size_t next = end;
            while (next < value.size() && IsLws(value[next])) ++next;
            if (next < value.size() && value[next] == '<') {
                address.display = TrimLws(value.substr(0, end));
                laquot = next;
                break;
            }
            if (end == i || next == end || next == value.size()) break;
            i = next;
        }
    }
    std::string_view rest;
    if (laquot != std::string_view::npos) {
        const size_t raquot = value.find('>', laquot + 1);
        if (raquot == std::string_view::npos) return std::nullopt;
        // Parameters inside the brackets stay with the URI; those after ">" are the header's.
        // <sip:a@b;lr>;tag=1 gives the URI sip:a@b;lr and one parameter, tag.
        address.uri = value.substr(laquot + 1, raquot - laquot - 1);
        address.bracketed = true;
        rest = value.substr(raquot + 1);
    } else {
        size_t end = 0;
        while (end < value.size() && value[end] != ';' && !IsLws(value[end])) ++end;
        address.uri = value.substr(0, end);
        if (address.uri.find_first_of(",?") != std::string_view::npos) return std::nullopt;
        rest = value.substr(end);
    }
    // Only delimits the URI, so schemes other than sip pass; a caller that needs SIP parts goes on
    // to ParseSipUri.
    if (!ParseUri(address.uri)) return std::nullopt;
    auto params = ParseParams(rest);
    if (!params) return std::nullopt;
    address.params = std::move(*params);
    return address;
}

std::optional<std::vector<std::string_view>> SplitList(std::string_view value) {
    std::vector<std::string_view> elements;
    auto add = [&](std::string_view element) {
        if (element = TrimLws(element); !element.empty()) elements.push_back(element);
    };
    bool quoted = false;
    bool bracketed = false;
    size_t start = 0;
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (quoted) {
            // Skips the escaped character. After a final backslash the loop ends with `quoted`
            // still set, which gives nullopt.
            if (c == '\\') ++i;
            else if (c == '"') quoted = false;
        } else if (bracketed) {
            // Quotes and commas between the brackets are passed over; only ">" matters here.
            bracketed = c != '>';
        } else if (c == '"') {
            quoted = true;
        } else if (c == '<') {
            bracketed = true;
        } else if (c == ',') {
            add(value.substr(start, i - start));
            start = i + 1;
        }
    }
    if (quoted || bracketed) return std::nullopt;
    // The last element has no comma after it to trigger the add in the loop.
    add(value.substr(start));
    return elements;
}

std::optional<Via> ParseVia(std::string_view value) {
    std::string_view s = TrimLws(value);
    // Both helpers advance the shared `s` and drop the LWS that follows, so "SIP / 2.0 / UDP"
    // reads like "SIP/2.0/UDP".
    auto token = [&](std::string_view* out) {
        const size_t end = TokenEnd(s, 0);
        *out = s.substr(0, end);
        s = TrimLeft(s.substr(end));
        return end > 0;
    };
    auto slash = [&] {
        if (s.empty() || s.front() != '/') return false;
        s = TrimLeft(s.substr(1));
        return true;
    };
    Via via;
    if (!token(&via.protocol) || !slash() || !token(&via.version) || !slash()) return std::nullopt;
    // Not read with token(), which would swallow the LWS that must separate the transport from the
    // host.
    const size_t transportEnd = TokenEnd(s, 0);
    via.transport = s.substr(0, transportEnd);
    if (transportEnd == 0 || transportEnd == s.size() || !IsLws(s[transportEnd])) return std::nullopt;
    s = TrimLeft(s.substr(transportEnd));

    // sent-by = host [ COLON port ], COLON = SWS ":" SWS.
    size_t hostEnd = 0;
    if (!s.empty() && s.front() == '[') {
        hostEnd = s.find(']');
        if (hostEnd == std::string_view::npos) return std::nullopt;
        ++hostEnd;
    } else {
        while (hostEnd < s.size() && !IsLws(s[hostEnd]) && !In(s[hostEnd], ":;,")) ++hostEnd;
    }
    via.sentBy.host = s.substr(0, hostEnd);
    if (!IsHost(via.sentBy.host)) return std::nullopt;
    s = TrimLeft(s.substr(hostEnd));
    // ParseHostPort allows no LWS around the colon, so host and port are read separately here.
    if (!s.empty() && s.front() == ':') {
        s = TrimLeft(s.substr(1));
        size_t digits = 0;
        while (digits < s.size() && IsDigit(s[digits])) ++digits;
        const auto port = ParseNumber(s.substr(0, digits), 65535);
        // No digits after the colon leaves ParseNumber an empty view, and the Via is refused.
        if (!port) return std::nullopt;
        via.sentBy.port = static_cast<int>(*port);
        s = TrimLeft(s.substr(digits));
    }
    // A comma is refused as well, so a header with several Vias has to go through SplitList first.
    if (!s.empty() && s.front() != ';') return std::nullopt;
    via.params = s;
    return via;
}

}  // namespace korvane::telephony::grammar
