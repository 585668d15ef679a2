// More TCP connections held open than libre's default descriptor table holds: SIP over
// TCP still answers, and still calls, in both directions.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <memory>
#include <string>
#include <vector>

#include "raw_peer.h"
#include "service_fixture.h"

namespace korvane::telephony::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kHeld = 1100;

std::string Options(const RawPeer& peer, int port, const std::string& callId) {
    return "OPTIONS sip:tester@" + peer.HostPort(port) + " SIP/2.0\r\nVia: SIP/2.0/TCP " + peer.Me() +
           ";branch=z9hG4bK-" + callId + "\r\nMax-Forwards: 70\r\nFrom: <sip:peer@" + peer.Me() + ">;tag=" + callId +
           "\r\nTo: <sip:tester@" + peer.HostPort(port) + ">\r\nCall-ID: " + callId +
           "\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
}

TEST(TcpFlood, HeldOpenConnectionsDoNotLockTcpOut) {
    // As a desktop session starts us: the service must raise the limit itself. This test
    // holds both ends of every connection.
    rlimit limit{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
    if (limit.rlim_max < 2 * kHeld + 256) GTEST_SKIP() << "hard descriptor limit " << limit.rlim_max;
    limit.rlim_cur = 1024;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &limit));

    Client listener;
    listener.Listen();
    const int port = LinePort();
    std::vector<std::unique_ptr<RawPeer>> held;
    for (int i = 0; i < kHeld; ++i) {
        held.push_back(std::make_unique<RawPeer>(RawPeer::Tcp{port}));
        held.back()->Send(Options(*held.back(), port, "held" + std::to_string(i)), port);
    }
    int answered = 0;
    for (int i = 0; i < kHeld; ++i) {
        // Once one has gone unanswered, the rest are not waited for long.
        auto reply = held[i]->WaitResponse("held" + std::to_string(i), 200, answered == i ? 5s : 50ms);
        answered += reply && StatusOf(*reply) == 200;
    }
    EXPECT_EQ(kHeld, answered);

    RawPeer fresh(RawPeer::Tcp{port});
    fresh.Send(Options(fresh, port, "fresh"), port);
    auto reply = fresh.WaitResponse("fresh", 200);
    ASSERT_TRUE(reply) << "a new connection got no answer";
    EXPECT_EQ(200, StatusOf(*reply));

    // A call to the line itself over TCP: it goes out on a connection of ours and comes
    // in on one the line accepts.
    Client dialer;
    std::wstring destination = L"sip:" + OwnLine() + L";transport=tcp";
    auto [out, in] = DialUntilOffered(dialer, listener, destination);
    ASSERT_NE(nullptr, in);
    EXPECT_EQ(S_OK, in->Answer());
    EXPECT_TRUE(dialer.sink.WaitForState(out, CS_CONNECTED));
    EXPECT_TRUE(listener.sink.WaitForState(in, CS_CONNECTED));
    HangUp(out, listener, in);
}

}  // namespace
}  // namespace korvane::telephony::testing
