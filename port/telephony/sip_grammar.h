// RFC 3261's grammar (section 25.1) for what the line reads of a request: tokens,
// quoted strings, generic parameters, URIs, addresses (name-addr / addr-spec), the
// elements of a header list and the Via's sent-by. Each parser takes a whole value
// and gives its parts as views into it, or nullopt when the value breaks the grammar.
// Nothing is copied or unescaped.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace korvane::telephony::grammar {

bool IsLws(char c);
std::string_view TrimLws(std::string_view s);
bool IsToken(std::string_view s);
// Names, schemes and such compare case-blind (ASCII).
bool SameText(std::string_view a, std::string_view b);
// 1*DIGIT no larger than `max`.
std::optional<unsigned long long> ParseNumber(std::string_view s, unsigned long long max);

// name [ EQUAL value ]; a quoted value keeps its quotes, a missing one is empty.
struct Param {
    std::string_view name;
    std::string_view value;
};
using Params = std::vector<Param>;

// *( SEMI generic-param ), generic-param = token [ EQUAL gen-value ],
// gen-value = token / host / quoted-string.
std::optional<Params> ParseParams(std::string_view text);
// The first parameter of that name (names compare case-blind), or null.
const Param* FindParam(const Params& params, std::string_view name);

// host [ COLON port ]: a host name, an IPv4 address or an IPv6 reference in brackets.
struct HostPort {
    std::string_view host;
    int port = -1;  // -1: none given
};
std::optional<HostPort> ParseHostPort(std::string_view text);
bool IsHost(std::string_view text);

// What every URI shares: scheme ":" and characters a URI may hold (no LWS, control
// characters, quotes or angle brackets). Enough to delimit one; the parts of a SIP
// URI are ParseSipUri's.
struct Uri {
    std::string_view scheme;
    std::string_view rest;  // after the colon, never empty
};
std::optional<Uri> ParseUri(std::string_view text);
bool IsSipScheme(std::string_view scheme);  // sip or sips

// SIP-URI / SIPS-URI (RFC 3261 19.1.1): [ userinfo "@" ] hostport uri-parameters
// [ headers ], the user part with its escapes and user-unreserved characters.
struct SipUri {
    std::string_view user;
    std::string_view password;
    HostPort hostPort;
    std::string_view params;   // ";..." as written
    std::string_view headers;  // after "?", empty when none
};
std::optional<SipUri> ParseSipUri(const Uri& uri);

// ( name-addr / addr-spec ) *( SEMI generic-param ), as From, To and each Contact
// carry it. A bare addr-spec ends at the first ";" or LWS and may hold no "," or "?"
// (RFC 3261 20.10).
struct Address {
    std::string_view display;  // tokens or a quoted string (quotes kept); empty when none
    std::string_view uri;
    bool bracketed = false;
    Params params;
};
std::optional<Address> ParseAddress(std::string_view value);

// The elements of a list header, split at the commas that separate them: not those in
// a quoted string or between < and >. Empty elements are skipped; nullopt when a quoted
// string or an angle bracket is left open.
std::optional<std::vector<std::string_view>> SplitList(std::string_view value);

// via-parm: sent-protocol LWS sent-by *( SEMI via-params ).
struct Via {
    std::string_view protocol;  // SIP
    std::string_view version;   // 2.0
    std::string_view transport;
    HostPort sentBy;
    std::string_view params;  // ";..." as written, unparsed
};
std::optional<Via> ParseVia(std::string_view value);

}  // namespace korvane::telephony::grammar
