// Which addresses the line listens on: every local one by default, each call answered
// from the address it came to; only bind_address when it is set.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "raw_peer.h"
#include "service_fixture.h"
#include "subprocess.h"
#include "tests/support/kamailio_server.h"
#include "tests/support/loopback_ports.h"

namespace korvane::telephony::testing {
namespace {

using namespace std::chrono_literals;

bool IsV6(const std::string& host) { return host.find(':') != std::string::npos; }

std::string Offer(const std::string& host) {
    std::string in = std::string(IsV6(host) ? "IN IP6 " : "IN IP4 ") + host;
    return "v=0\r\no=- 1 1 " + in + "\r\ns=-\r\nc=" + in + "\r\nt=0 0\r\nm=audio 40000 RTP/AVP 0\r\n"
           "a=rtpmap:0 PCMU/8000\r\n";
}

std::optional<std::string> Options(RawPeer& peer, int port, const std::string& callId) {
    std::string me = peer.Me();
    peer.Send("OPTIONS sip:tester@" + peer.HostPort(port) + " SIP/2.0\r\nVia: SIP/2.0/UDP " + me +
                  ";branch=z9hG4bK-" + callId + "\r\nMax-Forwards: 70\r\nFrom: <sip:peer@" + me +
                  ">;tag=a\r\nTo: <sip:tester@" + peer.HostPort(port) + ">\r\nCall-ID: " + callId +
                  "\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n",
              port);
    return peer.WaitResponse(callId, 200, 1s);
}

int PortOf(const std::string& line) { return std::stoi(line.substr(line.rfind(':') + 1)); }

// The peer line as the program gets it with no bind_address: on every address.
test_support::Env EveryAddress(int port = 0) {
    return {{"KORVANE_TELEPHONY_BIND_ADDRESS", ""}, {"KORVANE_TELEPHONY_SIP_PORT", std::to_string(port)}};
}

TEST(EveryAddress, EachLoopbackCallIsAnsweredFromTheAddressItCameTo) {
    if (!test_support::CanBind("::1")) GTEST_SKIP() << "no IPv6 loopback on this machine";
    Subprocess peer({KORVANE_PEER, "answer", "2"}, false, EveryAddress());
    auto line = peer.WaitFor("LINE sip:", 10s);
    ASSERT_TRUE(line);
    const int port = PortOf(*line);
    for (const std::string host : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(host);
        RawPeer caller(host);
        const std::string callId = IsV6(host) ? "every-v6" : "every-v4";
        caller.Send(caller.Invite(port, callId, Offer(host)), port);
        auto ok = caller.WaitResponse(callId, 200);
        ASSERT_TRUE(ok);
        ASSERT_EQ(200, StatusOf(*ok));
        EXPECT_NE(std::string::npos, HeaderOf(*ok, "Contact").find("@" + caller.HostPort(port))) << *ok;
        // The media address too: the RTP sockets were bound on it.
        std::string in = std::string(IsV6(host) ? "IN IP6 " : "IN IP4 ") + host + "\r\n";
        EXPECT_NE(std::string::npos, BodyOf(*ok).find("c=" + in)) << BodyOf(*ok);
        std::string to = HeaderOf(*ok, "To");
        caller.Send(caller.InDialog("ACK", port, callId, to, 1, "ack-" + callId), port);
        caller.Send(caller.InDialog("BYE", port, callId, to, 2, "bye-" + callId), port);
        auto bye = caller.WaitResponse(callId, 200);
        ASSERT_TRUE(bye);
        EXPECT_EQ("2 BYE", HeaderOf(*bye, "CSeq"));
    }
    EXPECT_EQ(0, peer.Wait(5s));
}

TEST(EveryAddress, PortTakenOnOneAddressMovesEveryLineToTheNextFree) {
    if (!test_support::CanBind("::1")) GTEST_SKIP() << "no IPv6 loopback on this machine";
    const int port = 21000 + (getpid() % 2000) * 10;
    int blocker = socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(static_cast<uint16_t>(port));
    sa.sin6_addr = in6addr_loopback;
    ASSERT_EQ(0, bind(blocker, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
    Subprocess peer({KORVANE_PEER, "answer"}, false, EveryAddress(port));
    auto line = peer.WaitFor("LINE sip:", 10s);
    close(blocker);
    ASSERT_TRUE(line);
    // One port that a caller can use on any address, not the taken one on some.
    ASSERT_EQ(port + 1, PortOf(*line));
    for (const char* host : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(host);
        RawPeer caller(host);
        auto alive = Options(caller, port + 1, std::string("moved-") + host);
        ASSERT_TRUE(alive);
        EXPECT_EQ(200, StatusOf(*alive));
    }
}

// In a network namespace of its own (where this user may add addresses), a line with
// no bind_address takes calls on an address added while it runs and drops the line
// of one removed. $0 is the peer; the markers go to standard output.
constexpr const char* kComingAndGoing = R"(
ip link set lo up || exit 90
coproc ANSWER { "$0" answer 2 2>&1; }
trap 'kill $ANSWER_PID 2>/dev/null' EXIT
while read -r -t 10 line <&"${ANSWER[0]}"; do
  case "$line" in "LINE sip:"*) port="${line##*:}"; break ;; esac
done
[ -n "$port" ] || exit 91
wait_line() {  # until the answerer prints a telephony line for which "$1" holds
  while read -r -t 10 line <&"${ANSWER[0]}"; do
    case "$line" in "korvane: telephony line "*) eval "$1" && return 0 ;; esac
  done
  return 1
}
ip addr add 10.9.9.9/32 dev lo || exit 92
wait_line '[[ "$line" == *10.9.9.9* ]]' && echo "PICKED UP"
"$0" call "tester@10.9.9.9:$port" connected
ip addr del 10.9.9.9/32 dev lo || exit 93
wait_line '[[ "$line" != *10.9.9.9* ]]' && echo "DROPPED"
)";

TEST(EveryAddress, AddressesThatComeAndGoWhileRunningAreFollowed) {
    if (std::system("unshare --map-root-user --net true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "this user may not have a network namespace of its own";
    Subprocess script({"unshare", "--map-root-user", "--net", "bash", "-c", kComingAndGoing, KORVANE_PEER}, false,
                      EveryAddress());
    EXPECT_TRUE(script.WaitFor("PICKED UP", 20s));
    EXPECT_TRUE(script.WaitFor("STATE 2 ", 10s));  // the call to the new address connected
    EXPECT_TRUE(script.WaitFor("DROPPED", 20s));
    EXPECT_EQ(0, script.Wait(10s));
}

// The registration follows the primary address: to one that comes with a default route,
// and back when it goes, each time from the new line, the old contact removed. Run in a
// network namespace of its own: this test, started again inside one, with Kamailio there.
constexpr const char kInNamespace[] = "KORVANE_TEST_IN_NETNS";

TEST(EveryAddress, RegistrationMovesWithThePrimaryAddress) {
    if (std::getenv(kInNamespace) == nullptr) {
        if (std::system("unshare --map-root-user --net true >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "this user may not have a network namespace of its own";
        ASSERT_EQ("", test_support::MissingProgram("kamailio"));
        const std::string self = std::filesystem::read_symlink("/proc/self/exe");
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        Subprocess inside({"unshare", "--map-root-user", "--net", self,
                           std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()},
                          false, {{kInNamespace, "1"}});
        bool passed = false;
        while (auto line = inside.ReadLine(60s)) {
            std::fprintf(stderr, "  (namespace) %s\n", line->c_str());
            if (line->find("[  PASSED  ] 1 test") != std::string::npos) passed = true;
        }
        EXPECT_EQ(0, inside.Wait(10s));
        EXPECT_TRUE(passed);
        return;
    }
    ASSERT_EQ(0, std::system("ip link set lo up"));
    test_support::KamailioServer server("example.test", {{"alice", "alicepw7"}});
    ASSERT_TRUE(server.Start());
    Subprocess peer({KORVANE_PEER, "answer"}, false,
                    {{"KORVANE_TELEPHONY_BIND_ADDRESS", ""},
                     {"KORVANE_TELEPHONY_ACCOUNT", "sip:alice@example.test"},
                     {"KORVANE_TELEPHONY_REGISTRAR", server.ProxyUri()},
                     {"KORVANE_TELEPHONY_PASSWORD", "alicepw7"}});
    // Until alice's one binding is at `host`.
    auto boundAt = [&](const std::string& host) {
        std::vector<std::string> contacts;
        for (int i = 0; i < 100; ++i) {
            contacts = server.Contacts("alice");
            if (contacts.size() == 1 && contacts[0].find("@" + host + ":") != std::string::npos) return true;
            std::this_thread::sleep_for(100ms);
        }
        for (const std::string& c : contacts) std::fprintf(stderr, "binding %s\n", c.c_str());
        return false;
    };
    ASSERT_TRUE(boundAt("127.0.0.1"));
    ASSERT_EQ(0, std::system("ip addr add 10.9.9.9/32 dev lo && ip route add default dev lo src 10.9.9.9"));
    EXPECT_TRUE(boundAt("10.9.9.9"));
    ASSERT_EQ(0, std::system("ip addr del 10.9.9.9/32 dev lo"));
    EXPECT_TRUE(boundAt("127.0.0.1"));
    EXPECT_TRUE(server.Saw("REGISTERED alice", 0ms));
}

TEST(BindAddress, KeepsTheLineOffEveryOtherAddress) {
    if (!test_support::CanBind("::1")) GTEST_SKIP() << "no IPv6 loopback on this machine";
    // This process's own line is bound to 127.0.0.1.
    const int port = LinePort();
    RawPeer v4("127.0.0.1");
    auto alive = Options(v4, port, "bound-v4");
    ASSERT_TRUE(alive);
    EXPECT_EQ(200, StatusOf(*alive));
    RawPeer v6("::1");
    EXPECT_FALSE(Options(v6, port, "bound-v6"));
}

}  // namespace
}  // namespace korvane::telephony::testing
