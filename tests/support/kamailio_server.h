// Kamailio from Debian's archive as a real registrar and record-routing proxy on
// 127.0.0.1, with a configuration written here: digest authentication (401 for
// REGISTER, 407 for other initial requests, qop=auth, stale nonces re-challenged with
// stale=true; BYEs as well if asked) against a static table of test users, contacts kept in memory, and one
// log line per request, registration and authentication on its standard error.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"

namespace korvane::test_support {

struct KamailioUser {
    std::string name;
    std::string password;  // letters and digits only
};

class KamailioServer {
public:
    // The work folder (mode 0700; the configuration, which holds the passwords, 0600)
    // and a free port; nothing runs yet.
    // With `challengeBye`, BYEs within dialogs are challenged too (407), as initial
    // requests are.
    KamailioServer(std::string domain, std::vector<KamailioUser> users, bool challengeBye = false);
    ~KamailioServer();
    KamailioServer(const KamailioServer&) = delete;
    KamailioServer& operator=(const KamailioServer&) = delete;

    // Starts it (again) on its port, UDP and TCP; true once it listens on both.
    bool Start();
    // Ends it with SIGTERM (it stops its workers), waiting for the end.
    void Stop();
    bool Running() const { return m_process != nullptr; }

    int Port() const { return m_port; }
    const std::string& Domain() const { return m_domain; }
    std::string ProxyUri() const { return "sip:127.0.0.1:" + std::to_string(m_port); }

    // Waits for a line of its log since the last start that contains text.
    bool Saw(const std::string& text, std::chrono::milliseconds timeout);
    // How many lines of its log since the last start contain text.
    int Count(const std::string& text) const;
    // The same, once there are n of them or timeout has passed: the log reaches us through a
    // pipe, a little after what it tells of has reached the peers.
    int CountReaching(const std::string& text, int n, std::chrono::milliseconds timeout) const;
    // Whether the user has a binding in the location table now (asked over its control socket).
    bool HasBinding(const std::string& user);
    // The addresses of the user's bindings now, as the location table holds them.
    std::vector<std::string> Contacts(const std::string& user);
    std::vector<std::string> Log() const;

private:
    std::string m_domain;
    std::vector<KamailioUser> m_users;
    std::string m_dir;
    int m_port = 0;
    std::unique_ptr<ChildProcess> m_process;
};

}  // namespace korvane::test_support
