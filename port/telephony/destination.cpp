// Parsing what the user typed as a destination, and resolving its host off the SIP loop.
#include "port/telephony/destination.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstring>

namespace korvane::telephony {

namespace {

// Turns typed text into a Destination, prints that back as SIP URIs and looks its host up.
// ParseDestination strips an optional scheme, splits off the user at the last @ and passes the
// pieces to helpers that refuse what they do not recognise instead of repairing it. They fill one
// local Destination, so a failed parse hands nothing half filled to the caller. The parsed host
// can then go to ResolveDestination, which blocks, and the address it yields to RouteUri.
constexpr size_t kMaxLength = 512;

// Plain ASCII ranges, not iswalnum, whose answer depends on the locale: an accented letter has to
// take the percent-encoding path in EncodeUser.
bool IsAlnum(wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9'); }
bool IsHex(wchar_t c) { return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F'); }

// Encodes one code point without checking it; EncodeUser has already kept out surrogates and
// values above 0x10FFFF. U+00E9 gives 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9.
void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// RFC 3261 user: unreserved and a few user-unreserved marks go out as they are;
// existing %XX escapes are kept; non-ASCII is sent as percent-encoded UTF-8. The
// parameter and header introducers (; ? /) and everything else are refused.
std::optional<std::string> EncodeUser(std::wstring_view user) {
    static constexpr wchar_t kMarks[] = L"-_.!~*'()&=+$,";
    std::string out;
    for (size_t i = 0; i < user.size(); ++i) {
        wchar_t c = user[i];
        // wcschr also finds the terminator of kMarks, so without the zero test an embedded NUL
        // would pass as a mark.
        if (IsAlnum(c) || (c != 0 && std::wcschr(kMarks, c) != nullptr)) {
            out += static_cast<char>(c);
        } else if (c == L'%') {
            // A cut-off escape such as a final %4 is refused, and the size test comes first so
            // that the two digits are not read past the end.
            if (i + 2 >= user.size() || !IsHex(user[i + 1]) || !IsHex(user[i + 2])) return std::nullopt;
            out += '%';
            out += static_cast<char>(user[i + 1]);
            out += static_cast<char>(user[i + 2]);
            i += 2;
        } else if (static_cast<std::uint32_t>(c) >= 0xA0 && static_cast<std::uint32_t>(c) <= 0x10FFFF &&
                   !(c >= 0xD800 && c <= 0xDFFF)) {
            // Each UTF-8 byte becomes its own escape, so U+00E9 goes out as %C3%A9.
            std::string bytes;
            AppendUtf8(bytes, static_cast<char32_t>(c));
            static constexpr char kHexDigits[] = "0123456789ABCDEF";
            for (unsigned char b : bytes) {
                out += '%';
                out += kHexDigits[b >> 4];
                out += kHexDigits[b & 0xF];
            }
        } else {
            return std::nullopt;  // controls, spaces, C1 controls, header syntax
        }
    }
    return out;
}

// Narrows the part after the user. Non-ASCII host names are refused, not converted; an empty input
// passes here and fails later in ParseHostPort.
std::optional<std::string> Ascii(std::wstring_view s) {
    std::string out;
    for (wchar_t c : s) {
        if (c <= 0x20 || c >= 0x7F) return std::nullopt;
        out += static_cast<char>(c);
    }
    return out;
}

bool IsDnsName(const std::string& host) {
    if (host.empty() || host.size() > 253) return false;
    size_t start = 0;
    bool lastAllDigits = false;
    // The bound includes size() itself, so that the empty label after a final dot is still looked
    // at: "example.com." ends there and passes, while "." and "a..b" fail.
    while (start <= host.size()) {
        size_t dot = host.find('.', start);
        std::string label = host.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (label.empty()) {
            if (dot == std::string::npos && start > 0) break;  // one trailing dot
            return false;
        }
        if (label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        lastAllDigits = true;
        for (char c : label) {
            if (!IsAlnum(static_cast<wchar_t>(c)) && c != '-') return false;
            if (c < '0' || c > '9') lastAllDigits = false;
        }
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    // 999.1.1.1 is neither an address nor a name.
    return !lastAllDigits;
}

bool ParsePort(const std::string& text, std::uint16_t* port) {
    // Five digits keep the value at 99999 or less, so the sum cannot overflow before the range
    // check.
    if (text.empty() || text.size() > 5) return false;
    unsigned v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    // Zero is refused because a port of 0 in Destination means that none was given.
    if (v == 0 || v > 65535) return false;
    *port = static_cast<std::uint16_t>(v);
    return true;
}

// host[:port] with an optional bracketed IPv6 literal.
bool ParseHostPort(const std::string& text, Destination* d) {
    std::string portText;
    // Kept apart from portText so that "host:" with nothing after the colon is refused, not taken
    // as a host without a port.
    bool hasPort = false;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos) return false;
        d->host = text.substr(1, close - 1);
        std::string rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return false;
            portText = rest.substr(1);
            hasPort = true;
        }
        in6_addr a6;
        if (d->host.empty() || d->host.find('%') != std::string::npos ||
            inet_pton(AF_INET6, d->host.c_str(), &a6) != 1)
            return false;
        d->ipv6 = true;
        d->numeric = true;
    } else {
        // An IPv6 address without brackets fails through this split: "fe80::1" leaves the host
        // "fe80" and the port text ":1", which ParsePort refuses.
        size_t colon = text.find(':');
        d->host = text.substr(0, colon);
        if (colon != std::string::npos) {
            portText = text.substr(colon + 1);
            hasPort = true;
        }
        in_addr a4;
        if (inet_pton(AF_INET, d->host.c_str(), &a4) == 1) {
            d->numeric = true;
        } else if (!IsDnsName(d->host)) {
            return false;
        }
    }
    if (hasPort && !ParsePort(portText, &d->port)) return false;
    return true;
}

std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// ;transport=udp|tcp and other plain token parameters; only transport is kept.
bool ParseUriParams(const std::string& params, Destination* d) {
    // An empty list and one trailing semicolon are accepted, an empty parameter between two
    // semicolons is not. When transport is repeated, the last one wins.
    size_t start = 0;
    while (start < params.size()) {
        size_t semi = params.find(';', start);
        std::string param = params.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
        if (param.empty()) return false;
        size_t eq = param.find('=');
        // With no equals sign eq is npos, and the whole parameter becomes the name. A bare
        // "transport" therefore has an empty value and is refused below.
        std::string name = Lower(param.substr(0, eq));
        std::string value = eq == std::string::npos ? "" : Lower(param.substr(eq + 1));
        for (char c : name + value)
            if (!IsAlnum(static_cast<wchar_t>(c)) && c != '-' && c != '.' && c != '_') return false;
        if (name.empty()) return false;
        if (name == "transport") {
            if (value == "udp") d->transport = SipTransport::Udp;
            else if (value == "tcp") d->transport = SipTransport::Tcp;
            else return false;
        }
        if (semi == std::string::npos) break;
        start = semi + 1;
    }
    return true;
}

}  // namespace

std::optional<Destination> ParseDestination(std::wstring_view text) {
    if (text.empty() || text.size() > kMaxLength) return std::nullopt;
    Destination d;
    std::wstring_view rest = text;
    bool uri = false;
    if (rest.size() >= 4 && (rest[0] == L's' || rest[0] == L'S') && (rest[1] == L'i' || rest[1] == L'I') &&
        (rest[2] == L'p' || rest[2] == L'P') && rest[3] == L':') {
        rest.remove_prefix(4);
        uri = true;
    }
    // Splitting at the last @ leaves an earlier one in the user part, where EncodeUser refuses it:
    // "a@b@host" does not parse.
    size_t at = rest.rfind(L'@');
    if (at != std::wstring_view::npos) {
        auto user = EncodeUser(rest.substr(0, at));
        if (!user || user->empty()) return std::nullopt;
        d.user = *user;
        rest.remove_prefix(at + 1);
    }
    auto hostPart = Ascii(rest);
    if (!hostPart) return std::nullopt;
    std::string hostPort = *hostPart;
    // Parameters are read only after a "sip:" prefix. In "host;transport=tcp" the semicolon stays
    // in the host text and fails the name check.
    if (uri) {
        size_t semi = hostPort.find(';');
        if (semi != std::string::npos) {
            if (!ParseUriParams(hostPort.substr(semi + 1), &d)) return std::nullopt;
            hostPort.resize(semi);
        }
    }
    if (!ParseHostPort(hostPort, &d)) return std::nullopt;
    return d;
}

std::string Destination::Uri() const {
    std::string uri = "sip:";
    if (!user.empty()) uri += user + "@";
    uri += ipv6 ? "[" + host + "]" : host;
    if (port != 0) uri += ":" + std::to_string(port);
    if (transport == SipTransport::Tcp) uri += ";transport=tcp";
    return uri;
}

std::string Destination::RouteUri(const sockaddr_storage& resolved) const {
    char text[INET6_ADDRSTRLEN] = {};
    std::uint16_t p = port != 0 ? port : 5060;
    std::string host;
    // The family of the resolved address decides on the brackets; the ipv6 flag describes only a
    // typed literal, and a name may resolve to either family.
    if (resolved.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&resolved)->sin6_addr, text, sizeof text);
        host = std::string("[") + text + "]";
    } else {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&resolved)->sin_addr, text, sizeof text);
        host = text;
    }
    std::string uri = "sip:" + host + ":" + std::to_string(p);
    if (transport == SipTransport::Tcp) uri += ";transport=tcp";
    return uri;
}

base::Result<sockaddr_storage> ResolveDestination(const Destination& destination, int preferredFamily) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Naming a socket type keeps getaddrinfo from listing the same address once for each type.
    hints.ai_socktype = destination.transport == SipTransport::Tcp ? SOCK_STREAM : SOCK_DGRAM;
    // AI_NUMERICHOST keeps an address literal from causing a name lookup.
    hints.ai_flags = AI_NUMERICSERV | (destination.numeric ? AI_NUMERICHOST : 0);
    std::string port = std::to_string(destination.port != 0 ? destination.port : 5060);
    addrinfo* result = nullptr;
    if (int rc = getaddrinfo(destination.host.c_str(), port.c_str(), &hints, &result); rc != 0 || result == nullptr)
        return base::Fail("cannot resolve " + destination.host + ": " + (rc != 0 ? gai_strerror(rc) : "no address"));
    sockaddr_storage out{};
    // A name with both kinds of address is reached in the primary line's family (the
    // only line's, when bind_address is set).
    const addrinfo* pick = result;
    for (const addrinfo* ai = result; ai != nullptr; ai = ai->ai_next)
        if (ai->ai_family == preferredFamily) {
            pick = ai;
            break;
        }
    // Copied before freeaddrinfo, since ai_addr points into the list being freed.
    std::memcpy(&out, pick->ai_addr, pick->ai_addrlen);
    freeaddrinfo(result);
    return out;
}

}  // namespace korvane::telephony
