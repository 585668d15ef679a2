// The account's registration: REGISTER with digest authentication, refreshed before it
// runs out, retried with a growing back-off after failures, kept alive over TCP, and
// removed at the end. Each change of its state is one line on standard error.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "port/base/log.h"
#include "port/telephony/account.h"
#include "port/telephony/libre.h"
#include "port/telephony/service_loop.h"
#include "port/telephony/sip_line.h"

namespace korvane::telephony {

// Seconds to wait after the n-th failure in a row (n >= 1): doubling from 2 s, capped at
// 5 minutes; a refused password waits the cap at once, as a new try cannot do better.
int RetryDelaySeconds(int failures, bool credentialsRefused);
// Seconds after a registration of `expires` seconds to renew it.
int RefreshDelaySeconds(int expires);

// Lives as long as the service (libre may still hold it as a handler's argument until
// the stack is closed).
class AccountRegistration {
public:
    // `contactUser` is the user part of the line's contact; `announce` is called once,
    // on the first success.
    // Registers through `line`'s stack, and keeps the line while it lives.
    AccountRegistration(ServiceLoop& loop, std::shared_ptr<SipLine> line, Account account, std::string contactUser,
                        std::function<void()> announce);
    AccountRegistration(const AccountRegistration&) = delete;
    AccountRegistration& operator=(const AccountRegistration&) = delete;
    ~AccountRegistration();

    const Account& account() const { return m_account; }

    // ---- Service thread.
    void Start();
    // Removes the registration (Expires: 0) if there is one or one is being made; false
    // when there is nothing to remove. `done` follows the registrar's answer (or its lack).
    bool Unregister(std::function<void()> done);
    // Frees everything without a word to the registrar.
    void Stop();
    // The primary line moved to another address: registers from `line` at once, and
    // lets go of the old one. The next REGISTER removes the old contact (expires=0).
    void MoveTo(std::shared_ptr<SipLine> line);

    // For the account's requests outside REGISTER (sipsess): the credentials.
    // Answers only challenges that AnswersChallenge allows.
    static int AuthHandler(char** user, char** password, const char* realm, void* arg);
    // Whether a request came from the account's first hop, as last looked up: calls it
    // brings are the account's, and its challenges in their dialogs are answered.
    bool FromServer(const sa& source) const;

private:
    // The registrar's own challenges: their realm is the account's from then on.
    static int RegisterAuthHandler(char** user, char** password, const char* realm, void* arg);
    static int Credentials(const Account& account, char** user, char** password);

    enum class State { Idle, Resolving, Registering, Registered, Failed, Unregistering, Done };

    void Resolve();
    void Resolved(const base::Result<sockaddr_storage>& server);
    void Send();
    void OnResponse(int err, const sip_msg* msg);
    void Attempt();
    void Registered(const sip_msg* msg);
    void Failed(const std::string& why, bool credentialsRefused);
    void ConnectionLost(int err);
    void Report(base::Level level, const std::string& text);
    void Finish();
    static int SendHandler(enum sip_transp tp, const sa* src, const sa* dst, mbuf* mb, void* arg);
    static void ResponseHandler(int err, const sip_msg* msg, void* arg);
    static void KeepaliveHandler(int err, void* arg);

    // What a lookup thread reaches when it is done. A lookup against a slow name server
    // can outlast the service, so it finds its way back only while this object lives.
    struct LookupReturn {
        std::mutex mutex;
        AccountRegistration* registration = nullptr;  // null once stopped or gone
    };

    ServiceLoop& m_loop;
    std::shared_ptr<LookupReturn> m_lookupReturn;
    std::shared_ptr<SipLine> m_line;
    ::sip* m_stack;
    const Account m_account;
    const std::string m_contactUser;
    std::function<void()> m_announce;
    std::function<void()> m_unregistered;

    State m_state = State::Idle;
    std::string m_realm;  // of the registrar's last challenge
    std::string m_route;       // the first hop, numeric
    std::optional<sockaddr_storage> m_server;  // the same, as an address
    std::string m_contact;     // as last sent
    std::string m_oldContact;  // of the line moved from: removed by the next REGISTER's success
    std::string m_callId;
    std::string m_fromTag;
    std::uint32_t m_cseq = 0;
    int m_expires;             // asked for; raised by 423
    int m_failures = 0;
    int m_authRounds = 0;      // challenges answered for the current attempt
    bool m_answered = false;   // a challenge of the current attempt was answered
    bool m_announced = false;
    bool m_refused = false;    // the last failure was the credentials'
    std::string m_lastReport;
    libre::Handle<sip_auth> m_auth;
    libre::Handle<struct sip_request> m_request;  // the REGISTER under way; let go of, its answer is not heard
    libre::Handle<sip_keepalive> m_keepalive;
    libre::Timer m_timer;
};

}  // namespace korvane::telephony
