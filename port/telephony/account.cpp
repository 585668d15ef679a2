// The account's values from the settings, account destinations, and SIP server lookup.
#include "port/telephony/account.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <cstring>

namespace korvane::telephony {

namespace {

// Folds only ASCII A to Z, whatever the locale: "Example.ORG" becomes "example.org" and other
// bytes stay as they are. Host names and NAPTR flags and services are compared through it; user
// names are not, so their case counts.
std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Settings hold narrow text while ParseDestination takes wide text. Each char widens by itself
// with no decoding, so ASCII comes through unchanged.
std::optional<Destination> Parse(const std::string& text) {
    return ParseDestination(std::wstring(text.begin(), text.end()));
}

// A user name alone: what ParseDestination would otherwise take for a host.
bool IsBareUser(std::wstring_view text) {
    if (text.empty()) return false;
    bool digits = true;
    for (wchar_t c : text) {
        if (c == L'@' || c == L'.' || c == L':' || c == L'[' || c == L']') return false;
        if (c < L'0' || c > L'9') digits = false;
    }
    // Text made only of the digits 0 to 9 is left to ParseDestination: "1001" gives false here,
    // "alice7" gives true.
    return !digits;
}

// One usable SRV record. The port is in host byte order, so whoever puts it into a socket address
// must apply htons.
struct SrvTarget {
    std::uint16_t priority;
    std::uint16_t weight;
    std::uint16_t port;
    std::string target;
    std::optional<sockaddr_storage> address;  // from the answer's additional records
};


// One query of `type` for `name`; false when there is no usable answer.
bool Query(const std::string& name, ns_type type, const std::optional<sockaddr_storage>& nameserver,
           unsigned char (&answer)[NS_PACKETSZ * 4], ns_msg* msg) {
    // A resolver state of its own, so that putting in another nameserver leaves the process-wide
    // one alone. Once res_ninit succeeds, res_nclose must release it.
    struct __res_state state {};
    if (res_ninit(&state) != 0) return false;
    if (nameserver && nameserver->ss_family == AF_INET) {
        // With nscount at 1 the servers from the system's configuration are not asked.
        std::memcpy(&state.nsaddr_list[0], &*nameserver, sizeof(sockaddr_in));
        state.nscount = 1;
    }
    int length = res_nquery(&state, name.c_str(), ns_c_in, type, answer, sizeof answer);
    res_nclose(&state);
    // The parsed msg keeps pointers into answer, so the caller's buffer must stay alive and
    // unchanged while msg is in use.
    return length > 0 && ns_initparse(answer, length, msg) == 0;
}

struct NaptrRecord {
    std::uint16_t order;
    std::uint16_t preference;
    std::string replacement;  // the SRV name
};

// A <character-string> of NAPTR's RDATA at *p, moving past it; nullopt past `end`.
std::optional<std::string> CharacterString(const unsigned char*& p, const unsigned char* end) {
    // A length byte precedes the text, so a string takes 1 + *p bytes: with 5 bytes left, a length
    // of 4 just fits and 5 does not. The p >= end test must come first, or *p would be read past
    // the data.
    if (p >= end || p + 1 + *p > end) return std::nullopt;
    std::string text(reinterpret_cast<const char*>(p + 1), *p);
    p += 1 + *p;
    return text;
}

// The domain's NAPTR records for SIP over `transport` that lead to SRV records (flag
// "s"), in the order to try them (RFC 3263 4.1; no regexp rewriting, which SIP's
// records do not use).
std::vector<NaptrRecord> QueryNaptr(const std::string& domain, SipTransport transport,
                                    const std::optional<sockaddr_storage>& nameserver) {
    std::vector<NaptrRecord> found;
    unsigned char answer[NS_PACKETSZ * 4];
    ns_msg msg;
    // An empty list is no error: ResolveSipServer then goes on to the transport's usual SRV name.
    if (!Query(domain, ns_t_naptr, nameserver, answer, &msg)) return found;
    const std::string wanted = transport == SipTransport::Tcp ? "sip+d2t" : "sip+d2u";
    for (int i = 0; i < ns_msg_count(msg, ns_s_an); ++i) {
        ns_rr rr;
        // Seven bytes are the least the reads below need: two 16-bit numbers and the length bytes
        // of three strings, which may be empty. An answer can also carry other types, such as
        // CNAME, which are skipped.
        if (ns_parserr(&msg, ns_s_an, i, &rr) != 0 || ns_rr_type(rr) != ns_t_naptr || ns_rr_rdlen(rr) < 7) continue;
        const unsigned char* p = ns_rr_rdata(rr);
        const unsigned char* end = p + ns_rr_rdlen(rr);
        NaptrRecord record{static_cast<std::uint16_t>(ns_get16(p)), static_cast<std::uint16_t>(ns_get16(p + 2)), {}};
        p += 4;
        // Each call moves p to the next string, so these three must run in this order. The regexp
        // has to be read although its text is not used, because the replacement name starts where
        // it ends.
        auto flags = CharacterString(p, end);
        auto service = CharacterString(p, end);
        auto regexp = CharacterString(p, end);
        if (!flags || !service || !regexp || Lower(*flags) != "s" || Lower(*service) != wanted) continue;
        char replacement[NS_MAXDNAME];
        // A name may be compressed, pointing back to an earlier part of the message, so the
        // decoder gets the bounds of the whole message and not just the record's.
        if (ns_name_uncompress(ns_msg_base(msg), ns_msg_end(msg), p, replacement, sizeof replacement) < 0) continue;
        record.replacement = replacement;
        if (record.replacement.empty() || record.replacement == ".") continue;
        found.push_back(std::move(record));
    }
    // The lowest order comes first and preference only breaks ties: (10, 50), (20, 5), (10, 20)
    // become (10, 20), (10, 50), (20, 5). Full ties keep the order of the answer.
    std::stable_sort(found.begin(), found.end(), [](const NaptrRecord& a, const NaptrRecord& b) {
        return a.order != b.order ? a.order < b.order : a.preference < b.preference;
    });
    return found;
}

std::vector<SrvTarget> QuerySrv(const std::string& name, const std::optional<sockaddr_storage>& nameserver) {
    std::vector<SrvTarget> found;
    unsigned char answer[NS_PACKETSZ * 4];
    ns_msg msg;
    if (!Query(name, ns_t_srv, nameserver, answer, &msg)) return found;
    for (int i = 0; i < ns_msg_count(msg, ns_s_an); ++i) {
        ns_rr rr;
        // Priority, weight and port take six bytes, and the target name after them at least one.
        if (ns_parserr(&msg, ns_s_an, i, &rr) != 0 || ns_rr_type(rr) != ns_t_srv || ns_rr_rdlen(rr) < 7) continue;
        const unsigned char* data = ns_rr_rdata(rr);
        auto u16 = [](const unsigned char* p) { return static_cast<std::uint16_t>(ns_get16(p)); };
        SrvTarget t{u16(data), u16(data + 2), u16(data + 4), {}, std::nullopt};
        char target[NS_MAXDNAME];
        if (ns_name_uncompress(ns_msg_base(msg), ns_msg_end(msg), data + 6, target, sizeof target) < 0) continue;
        t.target = target;
        // "." says there is no such service.
        if (t.target.empty() || t.target == "." || t.port == 0) continue;
        found.push_back(std::move(t));
    }
    // Servers send the targets' addresses along (RFC 2782): those save a lookup, and
    // come from the DNS the records came from.
    for (int i = 0; i < ns_msg_count(msg, ns_s_ar); ++i) {
        ns_rr rr;
        if (ns_parserr(&msg, ns_s_ar, i, &rr) != 0) continue;
        sockaddr_storage address{};
        // The exact length, 4 bytes or 16, keeps each copy inside the record. The port stays 0
        // here, since several targets may share a host; bySrv puts in each target's own.
        if (ns_rr_type(rr) == ns_t_a && ns_rr_rdlen(rr) == 4) {
            auto* in = reinterpret_cast<sockaddr_in*>(&address);
            in->sin_family = AF_INET;
            std::memcpy(&in->sin_addr, ns_rr_rdata(rr), 4);
        } else if (ns_rr_type(rr) == ns_t_aaaa && ns_rr_rdlen(rr) == 16) {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
            in6->sin6_family = AF_INET6;
            std::memcpy(&in6->sin6_addr, ns_rr_rdata(rr), 16);
        } else {
            continue;
        }
        // No break, because several records may name the same host on different ports. The first
        // address found for a target stays, even if its family turns out not to be the one the
        // caller prefers.
        for (SrvTarget& t : found)
            if (!t.address && Lower(t.target) == Lower(ns_rr_name(rr))) t.address = address;
    }
    // Lowest priority first, the heaviest first among equals (no random pick: one
    // phone has no load to spread).
    std::stable_sort(found.begin(), found.end(), [](const SrvTarget& a, const SrvTarget& b) {
        return a.priority != b.priority ? a.priority < b.priority : a.weight > b.weight;
    });
    return found;
}

}  // namespace

std::string Account::RegistrarUri() const {
    // A copy, so that dropping the user and the transport does not change the registrar that
    // FirstHop hands out.
    Destination uri = registrar;
    uri.user.clear();
    uri.transport = SipTransport::Udp;  // the transport is the route's business
    return uri.Uri();
}

base::Result<Account> MakeAccount(const Settings& settings) {
    const AccountSettings& a = settings.account;
    if (a.account.empty()) return base::Fail("no account is set");
    auto aor = Parse(a.account);
    if (!aor || aor->user.empty()) {
        return base::Fail("account is not a SIP address of record");
    }
    Account account;
    account.user = aor->user;
    // Kept in lower case because AccountRequestUri and IsOurRequestUri compare lowered hosts with
    // it and do not lower it again.
    account.domain = Lower(aor->host);
    Destination plain = *aor;
    plain.transport = SipTransport::Udp;
    plain.host = account.domain;
    account.aor = plain.Uri();
    account.authUser = a.authUser.empty() ? account.user : a.authUser;
    account.password = a.password;
    account.transport = a.transport == AccountTransport::Tcp ? SipTransport::Tcp : SipTransport::Udp;
    account.expires = a.registerExpires;
    // Without a registrar setting the domain is the registrar, with the port of the account text:
    // example.org and 5070 give "example.org:5070". Port 0 means none was given and is left out,
    // which keeps the SRV lookup in ResolveSipServer open.
    auto registrar = a.registrar.empty() ? Parse(account.domain + (aor->port ? ":" + std::to_string(aor->port) : ""))
                                         : Parse(a.registrar);
    if (!registrar) {
        return base::Fail("registrar is not a SIP server");
    }
    account.registrar = *registrar;
    if (!a.outboundProxy.empty()) {
        // An empty setting leaves outboundProxy unset, and FirstHop falls back to the registrar.
        // One that is set but does not parse fails the whole account instead of being passed over.
        account.outboundProxy = Parse(a.outboundProxy);
        if (!account.outboundProxy) {
            return base::Fail("outbound_proxy is not a SIP server");
        }
    }
    return account;
}

std::optional<std::string> AccountRequestUri(const Account& account, std::wstring_view text) {
    std::optional<Destination> d;
    if (IsBareUser(text)) {
        std::wstring full(text);
        full += L"@";
        full += std::wstring(account.domain.begin(), account.domain.end());
        d = ParseDestination(full);
    } else {
        d = ParseDestination(text);
        if (d && (d->user.empty() || d->numeric || Lower(d->host) != account.domain || d->port != 0)) return std::nullopt;
    }
    if (!d) return std::nullopt;
    d->host = account.domain;
    d->transport = SipTransport::Udp;  // the route carries the account's transport
    return d->Uri();
}

bool IsOurRequestUri(const Account& account, const std::string& contactUser, const std::string& contactHost,
                     std::string_view requestUser, std::string_view requestHost) {
    const std::string host = Lower(std::string(requestHost));
    // When the contact host matches, the domain test below is not reached. Nothing is lost if both
    // are the same host, since the account's user is accepted here too.
    if (host == Lower(contactHost))
        return requestUser.empty() || requestUser == contactUser || requestUser == account.user;
    // At the domain a request without a user is refused, unlike at the contact host.
    return host == account.domain && requestUser == account.user;
}

base::Result<sockaddr_storage> ResolveSipServer(const Destination& server, SipTransport transport,
                                                int preferredFamily,
                                                const std::optional<sockaddr_storage>& nameserver) {
    Destination d = server;
    d.transport = transport;
    // An address or an explicit port leaves nothing for SRV records to supply, so they are not
    // asked for.
    if (d.numeric || d.port != 0) return ResolveDestination(d, preferredFamily);
    // Tries the targets in QuerySrv's order and returns the first that yields an address; one that
    // does not resolve only moves the search on. Nullopt lets the caller go on to its next way of
    // finding the server.
    auto bySrv = [&](const std::string& name) -> std::optional<sockaddr_storage> {
        for (const SrvTarget& t : QuerySrv(name, nameserver)) {
            // An address sent along counts only in the preferred family; otherwise the target's
            // name is resolved below.
            if (t.address && t.address->ss_family == preferredFamily) {
                sockaddr_storage out = *t.address;
                if (out.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6*>(&out)->sin6_port = htons(t.port);
                else reinterpret_cast<sockaddr_in*>(&out)->sin_port = htons(t.port);
                return out;
            }
            Destination target = d;
            target.host = t.target;
            target.port = t.port;
            if (auto resolved = ResolveDestination(target, preferredFamily)) return *resolved;
        }
        return std::nullopt;
    };
    // NAPTR names the SRV records for our transport; without them (or with none that
    // leads anywhere) the transport's usual SRV name, then the name itself.
    for (const NaptrRecord& r : QueryNaptr(d.host, transport, nameserver))
        if (auto found = bySrv(r.replacement)) return *found;
    const char* service = transport == SipTransport::Tcp ? "_sip._tcp." : "_sip._udp.";
    if (auto found = bySrv(service + d.host)) return *found;
    return ResolveDestination(d, preferredFamily);
}

std::string ServerRoute(const sockaddr_storage& resolved, SipTransport transport) {
    char text[INET6_ADDRSTRLEN] = {};
    std::uint16_t port = 0;
    std::string host;
    if (resolved.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&resolved);
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        // The brackets keep the colons of an IPv6 address apart from the one before the port.
        host = std::string("[") + text + "]";
        port = ntohs(in6->sin6_port);
    } else {
        // Whatever is not IPv6 is read as IPv4, so the argument must be an address that was really
        // resolved.
        const auto* in4 = reinterpret_cast<const sockaddr_in*>(&resolved);
        inet_ntop(AF_INET, &in4->sin_addr, text, sizeof text);
        host = text;
        port = ntohs(in4->sin_port);
    }
    std::string uri = "sip:" + host + ":" + std::to_string(port);
    if (transport == SipTransport::Tcp) uri += ";transport=tcp";
    return uri;
}

bool AnswersChallenge(const Account& account, const std::string& registrarRealm, const char* realm) {
    // The null test must come first, since a std::string cannot be compared with a null pointer.
    // Until the registrar's realm is known the domain stands in for it.
    return realm != nullptr && (registrarRealm.empty() ? account.domain : registrarRealm) == realm;
}

}  // namespace korvane::telephony
