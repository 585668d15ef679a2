// The SIP account the line registers with and calls through: its address of record,
// where its requests go first, and which destinations mean one of its users.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "port/base/result.h"
#include "port/telephony/destination.h"
#include "port/telephony/settings.h"

namespace korvane::telephony {

struct Account {
    std::string aor;     // sip:alice@example.org
    std::string user;    // alice
    std::string domain;  // example.org
    std::string authUser;
    std::string password;
    Destination registrar;                  // also the Request-URI of REGISTER
    std::optional<Destination> outboundProxy;
    SipTransport transport = SipTransport::Udp;
    int expires = 600;

    // Where every request of the account goes first: the outbound proxy, else the registrar.
    const Destination& FirstHop() const { return outboundProxy ? *outboundProxy : registrar; }
    std::string RegistrarUri() const;
};

// The account the settings name, or nullopt without one (or, with *error set, when it
// does not parse).
base::Result<Account> MakeAccount(const Settings& settings);

// The Request-URI of a call through the account, or nullopt when the text is a direct
// destination: a bare user name (no @, dot, colon or brackets, not a number) or a user
// at the account's domain.
std::optional<std::string> AccountRequestUri(const Account& account, std::wstring_view text);

// Whether an incoming request's Request-URI is ours: our contact (the line's address,
// `contactHost` without brackets, with our contact user, the account's user or none) or
// the address of record.
bool IsOurRequestUri(const Account& account, const std::string& contactUser, const std::string& contactHost,
                     std::string_view requestUser, std::string_view requestHost);

// Whether a digest challenge for calls through the account is answered: only in the
// realm the registrar challenged in (`registrarRealm`), or the account's domain until
// it has; a proxy or far end of another realm gets no digest made with our password.
bool AnswersChallenge(const Account& account, const std::string& registrarRealm, const char* realm);

// Where a SIP server name is reached (RFC 3263, the transport being configured): an
// address as it is; a name with a port through the system resolver; a name without one
// by the SRV records its NAPTR records name for the transport, else by its
// _sip._udp/_sip._tcp SRV records (lowest priority first), else the system resolver on
// port 5060. Blocks: never on the SIP loop. `nameserver`
// replaces the system's DNS servers for the SRV query (tests).
base::Result<sockaddr_storage> ResolveSipServer(const Destination& server, SipTransport transport,
                                                int preferredFamily = AF_INET,
                                                const std::optional<sockaddr_storage>& nameserver = std::nullopt);

// sip:address:port[;transport=tcp] for a server resolved as above.
std::string ServerRoute(const sockaddr_storage& resolved, SipTransport transport);

}  // namespace korvane::telephony
