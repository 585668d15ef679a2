// SIP servers found by their NAPTR and SRV records, against dnsmasq on a loopback port
// with records of the test's own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <unistd.h>

#include <string>

#include "port/telephony/account.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback_ports.h"

namespace korvane::telephony {
namespace {

using namespace std::chrono_literals;

sockaddr_storage Loopback(int port) {
    sockaddr_storage ss{};
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &in->sin_addr);
    return ss;
}

Destination Server(const std::string& host, std::uint16_t port = 0) {
    Destination d;
    d.host = host;
    d.port = port;
    return d;
}

TEST(SipServerLookup, NaptrThenSrvRecordsNameTheServerElseTheSystemResolverDoes) {
    ASSERT_EQ("", test_support::MissingProgram("dnsmasq"));
    const int port = test_support::FreePorts(1);
    const passwd* me = getpwuid(geteuid());
    ASSERT_NE(nullptr, me);
    // Two UDP servers, the lower priority first whatever the order; no TCP record.
    test_support::ChildProcess dns({.argv = {"dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--no-resolv",
                                             "--no-hosts", "--bind-interfaces", "--listen-address=127.0.0.1",
                                             "--port=" + std::to_string(port), "--pid-file=",
                                             std::string("--user=") + me->pw_name,
                                             "--srv-host=_sip._udp.example.test,sip2.example.test,5072,20",
                                             "--srv-host=_sip._udp.example.test,sip1.example.test,5071,10",
                                             "--host-record=sip1.example.test,127.0.0.1",
                                             "--host-record=sip2.example.test,127.0.0.2",
                                             // NAPTR: the lower order first, whatever the order
                                             // given; over TCP it names SRV records that do not exist.
                                             "--naptr-record=naptr.test,20,10,s,SIP+D2U,,_sip._udp.far.naptr.test",
                                             "--naptr-record=naptr.test,10,10,s,SIP+D2U,,_sip._udp.near.naptr.test",
                                             "--naptr-record=naptr.test,10,10,s,SIP+D2T,,_sip._tcp.gone.naptr.test",
                                             "--srv-host=_sip._udp.near.naptr.test,sip1.example.test,5073",
                                             "--srv-host=_sip._udp.far.naptr.test,sip1.example.test,5074",
                                             "--srv-host=_sip._udp.naptr.test,sip1.example.test,5075",
                                             "--srv-host=_sip._tcp.naptr.test,sip1.example.test,5076"},
                                    .env = {},
                                    .out = test_support::Route::Read,
                                    .err = test_support::Route::Merge,
                                    .keepRead = std::nullopt});
    ASSERT_TRUE(dns.Started());
    ASSERT_TRUE(test_support::WaitBound(port));
    const auto nameserver = Loopback(port);

    auto udp = ResolveSipServer(Server("example.test"), SipTransport::Udp, AF_INET, nameserver);
    ASSERT_TRUE(udp);
    EXPECT_EQ("sip:127.0.0.1:5071", ServerRoute(*udp, SipTransport::Udp));
    // No _sip._tcp record and no address for the name itself: not found.
    EXPECT_FALSE(ResolveSipServer(Server("example.test"), SipTransport::Tcp, AF_INET, nameserver));
    // NAPTR leads to its SRV records, not the transport's usual ones; where it leads
    // nowhere, those are used.
    auto naptr = ResolveSipServer(Server("naptr.test"), SipTransport::Udp, AF_INET, nameserver);
    ASSERT_TRUE(naptr);
    EXPECT_EQ("sip:127.0.0.1:5073", ServerRoute(*naptr, SipTransport::Udp));
    auto naptrTcp = ResolveSipServer(Server("naptr.test"), SipTransport::Tcp, AF_INET, nameserver);
    ASSERT_TRUE(naptrTcp);
    EXPECT_EQ("sip:127.0.0.1:5076;transport=tcp", ServerRoute(*naptrTcp, SipTransport::Tcp));
    // A port names the host itself, and a name without records goes to the system
    // resolver (here /etc/hosts) on 5060.
    auto withPort = ResolveSipServer(Server("localhost", 5080), SipTransport::Tcp, AF_INET, nameserver);
    ASSERT_TRUE(withPort);
    EXPECT_EQ("sip:127.0.0.1:5080;transport=tcp", ServerRoute(*withPort, SipTransport::Tcp));
    auto plain = ResolveSipServer(Server("localhost"), SipTransport::Udp, AF_INET, nameserver);
    ASSERT_TRUE(plain);
    EXPECT_EQ("sip:127.0.0.1:5060", ServerRoute(*plain, SipTransport::Udp));
}

}  // namespace
}  // namespace korvane::telephony
