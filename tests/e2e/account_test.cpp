// Korvanes with a SIP account on a real Kamailio on loopback: registration (challenge,
// refresh, a refused password, a registrar that goes and comes back, removal at exit),
// calls by user name through the proxy and calls that fail there, baresip on the same
// server, termination signals during a call, and requests for users that are not ours.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "peers.h"
#include "tests/support/kamailio_server.h"
#include "tests/support/unique_fd.h"

namespace korvane::e2e {
namespace {

using test_support::KamailioServer;
using test_support::UniqueFd;

const std::vector<test_support::KamailioUser> kUsers = {{"alice", "alicepw7"}, {"bob", "bobpw7"}, {"carol", "carolpw7"}};

const std::string& PasswordOf(const std::string& user) {
    for (const auto& u : kUsers)
        if (u.name == user) return u.password;
    static const std::string none;
    return none;
}

// A password file readable by its owner only, removed with the test.
class PasswordFile {
public:
    explicit PasswordFile(const std::string& password) {
        char tmpl[] = "/tmp/korvane-password-XXXXXX";
        UniqueFd fd(mkstemp(tmpl));
        m_path = tmpl;
        const std::string text = password + "\n";
        if (!fd || write(fd.Get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) m_path.clear();
    }
    ~PasswordFile() {
        if (!m_path.empty()) unlink(m_path.c_str());
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

struct AccountOptions {
    std::string password;            // given in the environment; empty: the password file
    std::string transport = "udp";
    int expires = 600;
    bool throughProxy = true;        // the server as outbound proxy, else as registrar
};

class AccountTest : public ::testing::Test {
protected:
    // BYEs are challenged too: each side answers with its account's credentials.
    AccountTest() : server("example.test", kUsers, true) {}

    Env AccountEnv(const std::string& user, const AccountOptions& o = {}) {
        files.push_back(std::make_unique<PasswordFile>(PasswordOf(user)));
        Env env{{"KORVANE_TELEPHONY_ACCOUNT", "sip:" + user + "@example.test"},
                {o.throughProxy ? "KORVANE_TELEPHONY_OUTBOUND_PROXY" : "KORVANE_TELEPHONY_REGISTRAR",
                 server.ProxyUri()},
                {"KORVANE_TELEPHONY_REGISTER_EXPIRES", std::to_string(o.expires)},
                {"KORVANE_TELEPHONY_ACCOUNT_TRANSPORT", o.transport}};
        if (o.password.empty()) env.emplace_back("KORVANE_TELEPHONY_PASSWORD_FILE", files.back()->Path());
        else env.emplace_back("KORVANE_TELEPHONY_PASSWORD", o.password);
        return env;
    }

    // A harness whose line is not waited for: its registration may not succeed.
    std::unique_ptr<Process> Harness(const std::string& user, const AccountOptions& o) {
        auto p = std::make_unique<Process>("korvane " + user, std::vector<std::string>{KORVANE_HARNESS},
                                           HarnessEnv(user, "127.0.0.1", AccountEnv(user, o)));
        if (!p->WaitFor(Stream::Out, Containing("ready"), 15s)) return nullptr;
        return p;
    }

    // Nothing the process printed holds a password.
    static void ExpectNoPassword(const Process& p) {
        for (const std::string& line : p.Transcript())
            for (const auto& u : kUsers) EXPECT_EQ(std::string::npos, line.find(u.password)) << line;
    }

    KamailioServer server;
    std::vector<std::unique_ptr<PasswordFile>> files;
};

const char kAccountLine[] = "korvane: telephony account sip:";

TEST_F(AccountTest, RegistersWithAChallengeRefreshesAndRemovesItselfAtExit) {
    ASSERT_TRUE(server.Start());
    Korvane alice("alice", "127.0.0.1", AccountEnv("alice", {.password = {}, .transport = "udp", .expires = 10, .throughProxy = false}));
    ASSERT_TRUE(alice.Up());
    // The line is named by the address of record once registered.
    EXPECT_EQ("alice@example.test", alice.Destination());
    EXPECT_TRUE(alice.process().Seen(Stream::Err, Containing("sip:alice@example.test: registered (expires 10 s)"), 1s));
    EXPECT_TRUE(server.Saw("AUTH ok REGISTER user=alice", 1s));
    // Refreshed before it runs out, past the nonce's life (answered stale=true without
    // a new failure): still bound after twice the expiry.
    std::this_thread::sleep_for(21s);
    EXPECT_GE(server.Count("REGISTERED alice"), 4);
    EXPECT_TRUE(server.HasBinding("alice"));
    EXPECT_FALSE(alice.process().Seen(Stream::Err, Containing("failed"), 0ms));
    // The server's nonces last 8 s: a refresh met a stale one, and each stale challenge
    // was answered with the same credentials and taken, never refused.
    const int stale = server.Count("AUTH stale REGISTER user=alice");
    EXPECT_GE(stale, 1);
    EXPECT_GE(server.Count("AUTH ok REGISTER user=alice"), stale + 1);
    EXPECT_EQ(0, server.Count("AUTH refused"));

    EXPECT_EQ("quitting", alice.Do("quit"));
    EXPECT_EQ(0, alice.process().Wait(5s));
    EXPECT_TRUE(server.Saw("expires=0", 1s));
    EXPECT_FALSE(server.HasBinding("alice"));
    EXPECT_TRUE(alice.process().Seen(Stream::Err, Containing("sip:alice@example.test: unregistered"), 0ms));
    ExpectNoPassword(alice.process());
}

TEST_F(AccountTest, RefusedPasswordFailsOnceWithoutRetryingAtOnce) {
    ASSERT_TRUE(server.Start());
    auto alice = Harness("alice", {.password = "not-alicepw"});
    ASSERT_TRUE(alice);
    EXPECT_TRUE(alice->WaitFor(Stream::Err,
                               Containing("sip:alice@example.test: failed: 401 Unauthorized (user or password "
                                          "refused); retrying in 300 s"),
                               10s));
    std::this_thread::sleep_for(3s);
    // The challenge, then one answer to it: no loop.
    EXPECT_EQ(2, server.Count("REQ REGISTER"));
    EXPECT_FALSE(alice->Seen(Stream::Err, Containing("korvane: telephony line"), 0ms));
    EXPECT_FALSE(server.HasBinding("alice"));
    ExpectNoPassword(*alice);
    for (const std::string& line : alice->Transcript()) EXPECT_EQ(std::string::npos, line.find("not-alicepw"));
    // The program goes on and quits normally.
    ASSERT_TRUE(alice->Send("quit"));
    EXPECT_EQ(0, alice->Wait(5s));
}

TEST_F(AccountTest, RegistersWhenTheRegistrarComesUpAndAgainAfterItWasLost) {
    // Over TCP: a registrar that is down refuses the connection at once.
    auto alice = Harness("alice", {.password = {}, .transport = "tcp"});
    ASSERT_TRUE(alice);
    EXPECT_TRUE(alice->WaitFor(Stream::Err, Containing("failed: Connection refused; retrying in 2 s"), 10s));
    ASSERT_TRUE(server.Start());
    EXPECT_TRUE(alice->WaitFor(Stream::Err, Containing("sip:alice@example.test: registered"), 15s));
    EXPECT_TRUE(server.HasBinding("alice"));

    // The connection goes with the server: noticed, and registered again once it is back.
    server.Stop();
    EXPECT_TRUE(alice->WaitFor(Stream::Err, Containing("registrar connection lost"), 10s));
    ASSERT_TRUE(server.Start());
    EXPECT_TRUE(alice->WaitFor(Stream::Err, Containing("sip:alice@example.test: registered"), 20s));
    EXPECT_TRUE(server.HasBinding("alice"));
    ASSERT_TRUE(alice->Send("quit"));
    EXPECT_EQ(0, alice->Wait(5s));
}

// Both have the far end's picture and their own preview.
const std::string kInCall = "windows 2\t20,100 176x144 painted\t216,100 176x144 painted";

void CallByName(Korvane& caller, Korvane& callee, const std::string& name, Korvane& ender) {
    ASSERT_EQ("typed " + name, caller.Do("type " + name));
    ASSERT_EQ("clicked CALL", caller.Do("click CALL"));
    ASSERT_TRUE(callee.WaitPanel("ANSWER", 10s));
    ASSERT_EQ("clicked ANSWER", callee.Do("click ANSWER"));
    EXPECT_TRUE(caller.WaitPanel("END"));
    EXPECT_EQ(kInCall, caller.WaitWindows(kInCall, 10s));
    EXPECT_EQ(kInCall, callee.WaitWindows(kInCall, 10s));
    // Media keeps the call up past the media timeout.
    EXPECT_TRUE(caller.HoldsPanel("END", kHoldLongerThanTimeout));
    Korvane& other = &ender == &caller ? callee : caller;
    ASSERT_EQ("clicked END", ender.Do("click END"));
    EXPECT_TRUE(other.WaitPanel("CALL"));
}

TEST_F(AccountTest, TwoKorvanesCallEachOtherByUserNameThroughTheProxy) {
    ASSERT_TRUE(server.Start());
    // Alice over UDP, Bob over TCP: the proxy record-routes across transports.
    Korvane alice("alice", "127.0.0.1", AccountEnv("alice"));
    Korvane bob("bob", "127.0.0.1", AccountEnv("bob", {.password = PasswordOf("bob"), .transport = "tcp"}));
    ASSERT_TRUE(alice.Up() && bob.Up());
    ASSERT_NO_FATAL_FAILURE(CallByName(alice, bob, "bob", bob));
    ASSERT_NO_FATAL_FAILURE(CallByName(bob, alice, "alice@example.test", bob));
    // Each INVITE answered the proxy's challenge; the BYEs took the recorded route.
    EXPECT_EQ(1, server.Count("AUTH ok INVITE user=alice"));
    EXPECT_EQ(1, server.Count("AUTH ok INVITE user=bob"));
    EXPECT_EQ(2, server.CountReaching("INDLG BYE", 2, 5s));
    // Bob hung up both: the call he was brought and the one he placed.
    EXPECT_EQ(2, server.CountReaching("AUTH ok BYE user=bob", 2, 5s));
    EXPECT_EQ("boxes 0", alice.Do("boxes"));
    EXPECT_EQ("boxes 0", bob.Do("boxes"));
    ExpectNoPassword(alice.process());
    ExpectNoPassword(bob.process());
}

TEST_F(AccountTest, BaresipAndKorvaneCallEachOtherThroughTheServer) {
    ASSERT_TRUE(server.Start());
    Korvane alice("alice", "127.0.0.1", AccountEnv("alice"));
    ASSERT_TRUE(alice.Up());
    Baresip carol("carol", "<sip:carol@example.test>;auth_pass=" + PasswordOf("carol") + ";outbound=\"" +
                               server.ProxyUri() + "\";regint=600;answermode=auto");
    ASSERT_TRUE(carol.Ready());
    ASSERT_TRUE(server.Saw("REGISTERED carol", 10s));

    ASSERT_TRUE(carol.Command("/dial sip:alice@example.test"));
    ASSERT_TRUE(alice.WaitPanel("ANSWER", 10s));
    ASSERT_EQ("clicked ANSWER", alice.Do("click ANSWER"));
    EXPECT_TRUE(carol.Saw("Call established"));
    EXPECT_EQ("windows 2\t20,100 176x144 painted\t216,100 176x144 painted", alice.WaitWindows(kInCall, 10s));
    ASSERT_EQ("clicked END", alice.Do("click END"));
    EXPECT_TRUE(carol.process().WaitFor(Stream::Out, Containing("session closed"), 10s));

    ASSERT_EQ("typed carol", alice.Do("type carol"));
    ASSERT_EQ("clicked CALL", alice.Do("click CALL"));
    EXPECT_TRUE(alice.WaitPanel("END", 10s));
    EXPECT_EQ(kInCall, alice.WaitWindows(kInCall, 10s));
    ASSERT_EQ("clicked END", alice.Do("click END"));
    EXPECT_TRUE(carol.process().WaitFor(Stream::Out, Containing("session closed"), 10s));
    EXPECT_EQ(2, server.CountReaching("INDLG BYE", 2, 5s));
    EXPECT_EQ(2, server.CountReaching("AUTH ok BYE user=alice", 2, 5s));
    ASSERT_TRUE(carol.Command("/quit"));
}

// A call through the proxy that cannot reach its user says why on standard error; the
// dialog is as after any call that ended.
TEST_F(AccountTest, ACallThatFailsSaysWhy) {
    ASSERT_TRUE(server.Start());
    Korvane alice("alice", "127.0.0.1", AccountEnv("alice"));
    ASSERT_TRUE(alice.Up());
    const struct {
        const char* user;
        const char* line;
    } cases[] = {
        {"dave", "korvane: telephony call to dave failed: 404 Not Found"},  // no such user
        {"carol", "korvane: telephony call to carol failed: 480 Temporarily Unavailable"},  // not registered
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        ASSERT_EQ(std::string("typed ") + c.user, alice.Do(std::string("type ") + c.user));
        ASSERT_EQ("clicked CALL", alice.Do("click CALL"));
        EXPECT_TRUE(alice.process().WaitFor(Stream::Err, Containing(c.line), 10s));
        EXPECT_TRUE(alice.WaitPanel("CALL"));
    }
    EXPECT_EQ("boxes 0", alice.Do("boxes"));
}

// What a desktop session sends at logout, what Ctrl+C and a closed terminal send: each
// ends the program as closing its dialog does.
struct SignalCase {
    const char* name;
    int signal;
    bool again;  // a second one while the program is ending
};
void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class SignalDuringACall : public AccountTest, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(SignalDuringACall, HangsUpRemovesTheRegistrationAndExits) {
    const SignalCase& c = GetParam();
    ASSERT_TRUE(server.Start());
    Korvane alice("alice", "127.0.0.1", AccountEnv("alice"));
    Korvane bob("bob", "127.0.0.1", AccountEnv("bob"));
    ASSERT_TRUE(alice.Up() && bob.Up());
    ASSERT_TRUE(server.HasBinding("alice"));
    ASSERT_EQ("typed bob", alice.Do("type bob"));
    ASSERT_EQ("clicked CALL", alice.Do("click CALL"));
    ASSERT_TRUE(bob.WaitPanel("ANSWER", 10s));
    ASSERT_EQ("clicked ANSWER", bob.Do("click ANSWER"));
    ASSERT_EQ(kInCall, alice.WaitWindows(kInCall, 10s));

    alice.process().Signal(c.signal);
    // Well inside the media timeout: this was alice's BYE, not silence.
    EXPECT_TRUE(bob.WaitPanel("CALL", 2s));
    if (c.again) alice.process().Signal(c.signal);
    EXPECT_EQ(1, server.CountReaching("AUTH ok BYE user=alice", 1, 5s));
    EXPECT_EQ(0, alice.process().Wait(5s));
    EXPECT_TRUE(alice.process().Seen(Stream::Err, Containing("sip:alice@example.test: unregistered"), 0ms));
    EXPECT_FALSE(server.HasBinding("alice"));
    EXPECT_TRUE(server.HasBinding("bob"));
    ExpectNoPassword(alice.process());
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalDuringACall,
                         ::testing::Values(SignalCase{"Term", SIGTERM, false}, SignalCase{"Int", SIGINT, false},
                                           SignalCase{"HupTwice", SIGHUP, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// One INVITE on UDP from a socket of ours to the Korvane's contact; the status line of
// the final answer.
std::string InviteStatus(int port, const std::string& requestUri) {
    UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &local.sin_addr);
    if (!fd || bind(fd.Get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return "no socket";
    socklen_t len = sizeof local;
    getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&local), &len);
    const std::string me = "127.0.0.1:" + std::to_string(ntohs(local.sin_port));
    const std::string invite = "INVITE " + requestUri + " SIP/2.0\r\n"
                               "Via: SIP/2.0/UDP " + me + ";branch=z9hG4bK-raw404\r\n"
                               "Max-Forwards: 70\r\n"
                               "From: <sip:eve@" + me + ">;tag=raw\r\n"
                               "To: <" + requestUri + ">\r\n"
                               "Call-ID: raw404@" + me + "\r\n"
                               "CSeq: 1 INVITE\r\n"
                               "Contact: <sip:eve@" + me + ">\r\n"
                               "Content-Length: 0\r\n\r\n";
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    sendto(fd.Get(), invite.data(), invite.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    timeval timeout{3, 0};
    setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char buffer[4096];
    for (;;) {
        ssize_t n = recv(fd.Get(), buffer, sizeof buffer, 0);
        if (n <= 0) return "no answer";
        std::string reply(buffer, static_cast<size_t>(n));
        std::string status = reply.substr(0, reply.find("\r\n"));
        if (status.rfind("SIP/2.0 1", 0) != 0) return status;
    }
}

TEST_F(AccountTest, RequestForAUserThatIsNotOursIsNotFound) {
    ASSERT_TRUE(server.Start());
    Korvane alice("alice", "127.0.0.1", AccountEnv("alice"));
    ASSERT_TRUE(alice.Up());
    auto contact = alice.process().Seen(Stream::Err, Containing("korvane: telephony contact sip:alice@127.0.0.1:"), 0ms);
    ASSERT_TRUE(contact);
    const int port = std::stoi(contact->text.substr(contact->text.rfind(':') + 1));
    EXPECT_EQ("SIP/2.0 404 Not Found", InviteStatus(port, "sip:mallory@127.0.0.1:" + std::to_string(port)));
    EXPECT_EQ("SIP/2.0 404 Not Found", InviteStatus(port, "sip:alice@elsewhere.test"));
    // The line still takes calls.
    EXPECT_EQ("panel CALL", alice.Panel());
}

}  // namespace
}  // namespace korvane::e2e
