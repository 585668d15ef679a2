// Calls between this process's line and real peers: a second Korvane line in its own
// process, and sipp as caller and callee, over UDP and TCP.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "port/media/video/video_window_terminal.h"
#include "service_fixture.h"
#include "subprocess.h"
#include "tests/support/loopback_ports.h"

namespace korvane::telephony::testing {
namespace {

using namespace std::chrono_literals;

// A vanished far end is noticed after this many seconds without RTP or RTCP.
const bool g_shortTimeout = PresetForTheService("KORVANE_TELEPHONY_MEDIA_TIMEOUT", 3);

// Checked free on 127.0.0.1 for UDP and TCP: a port another suite holds would leave a
// peer unable to listen.
int FreePort() { return test_support::FreePorts(1); }

std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

bool Flowing(RecordingSink& sink, ITBasicCallControl* call) {
    return sink.WaitFor([&](const std::vector<RecordedEvent>& events) {
        bool sent = false, received = false;
        for (const RecordedEvent& e : events)
            if (e.type == TE_CALLMEDIA && e.call == call && e.media == CME_STREAM_ACTIVE) {
                sent = sent || e.streamDirection == TD_CAPTURE;
                received = received || e.streamDirection == TD_RENDER;
            }
        return sent && received;
    });
}

struct PeerLine {
    Subprocess process{{KORVANE_PEER, "answer"}};
    std::string destination;  // user@host:port
    PeerLine() {
        auto line = process.WaitFor("LINE sip:", 10s);
        if (line) destination = line->substr(9);
    }
};

TEST(KorvaneToKorvane, AnsweredCallCarriesAudioBothWaysAndEndsOnBothSides) {
    PeerLine peer;
    ASSERT_FALSE(peer.destination.empty());
    Client dialer;
    // By name: resolved from /etc/hosts and routed to the address, the name kept in the URI.
    std::string byName = "tester@localhost" + peer.destination.substr(peer.destination.rfind(':'));
    std::wstring dest(byName.begin(), byName.end());
    ITBasicCallControl* call = Dial(dialer, dest, TAPIMEDIATYPE_AUDIO, Terminals::AsTheProgram);
    ASSERT_NE(nullptr, call);
    ASSERT_TRUE(dialer.sink.WaitForState(call, CS_CONNECTED));
    EXPECT_TRUE(Flowing(dialer.sink, call));
    // The peer's streams are active too: it receives our tone and sends its own.
    EXPECT_TRUE(peer.process.WaitFor("MEDIA 4 1", 5s));
    ASSERT_EQ(S_OK, call->Disconnect(DC_NORMAL));
    EXPECT_TRUE(peer.process.WaitFor("STATE 3 1", 5s));  // BYE: disconnected, normal
    EXPECT_EQ(0, peer.process.Wait(5s));
    call->Release();
}

TEST(KorvaneToKorvane, VideoCallDecodesTheFarEndsPicturesOnBothSides) {
    PeerLine peer;
    ASSERT_FALSE(peer.destination.empty());
    Client dialer;
    std::wstring dest(peer.destination.begin(), peer.destination.end());
    ITBasicCallControl* call =
        Dial(dialer, dest, TAPIMEDIATYPE_AUDIO | TAPIMEDIATYPE_VIDEO, Terminals::AsTheProgram);
    ASSERT_NE(nullptr, call);
    ASSERT_TRUE(dialer.sink.WaitForState(call, CS_CONNECTED));
    EXPECT_TRUE(dialer.sink.WaitFor([&](const std::vector<RecordedEvent>& events) {
        return HasMedia(events, call, CME_STREAM_ACTIVE, TAPIMEDIATYPE_VIDEO, TD_CAPTURE) &&
               HasMedia(events, call, CME_STREAM_ACTIVE, TAPIMEDIATYPE_VIDEO, TD_RENDER);
    }));
    // Our window has the peer's pictures, and the peer's window has ours.
    ITTerminal* window = TerminalOn(call, TAPIMEDIATYPE_VIDEO, TD_RENDER, TD_RENDER);
    ASSERT_NE(nullptr, window);
    auto* remote = media::video::AsVideoWindowTerminal(window);
    ASSERT_NE(nullptr, remote);
    EXPECT_GT(remote->FramesPushed(), 0u);
    auto frames = peer.process.WaitFor("FRAMES ", 10s);
    ASSERT_TRUE(frames);
    EXPECT_GT(std::stoull(frames->substr(7)), 0u);
    window->Release();
    ASSERT_EQ(S_OK, call->Disconnect(DC_NORMAL));
    EXPECT_TRUE(peer.process.WaitFor("STATE 3 1", 5s));
    EXPECT_EQ(0, peer.process.Wait(5s));
    call->Release();
}

TEST(KorvaneToKorvane, VanishedFarEndEndsTheCall) {
    PeerLine peer;
    ASSERT_FALSE(peer.destination.empty());
    Client dialer;
    std::wstring dest(peer.destination.begin(), peer.destination.end());
    ITBasicCallControl* call = Dial(dialer, dest, TAPIMEDIATYPE_AUDIO, Terminals::AsTheProgram);
    ASSERT_NE(nullptr, call);
    ASSERT_TRUE(dialer.sink.WaitForState(call, CS_CONNECTED));
    ASSERT_TRUE(Flowing(dialer.sink, call));
    peer.process.Kill();  // no BYE, no more RTP
    EXPECT_TRUE(dialer.sink.WaitForState(call, CS_DISCONNECTED, 15s));
    EXPECT_EQ(CEC_DISCONNECT_FAILED, CauseOf(dialer.sink.Events(), call));
    call->Release();
}

TEST(KorvaneToKorvane, TakenPortMovesTheLineToTheNextFree) {
    int port = FreePort();
    int blocker = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    ASSERT_EQ(0, bind(blocker, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
    setenv("KORVANE_TELEPHONY_SIP_PORT", std::to_string(port).c_str(), 1);
    Subprocess peer({KORVANE_PEER, "answer"});
    setenv("KORVANE_TELEPHONY_SIP_PORT", "0", 1);
    auto line = peer.WaitFor("LINE sip:", 10s);
    close(blocker);
    ASSERT_TRUE(line);
    EXPECT_EQ(":" + std::to_string(port + 1), line->substr(line->rfind(':')));
}

struct ShutdownCase {
    const char* when;
    CALL_STATE_EVENT_CAUSE cause;  // what this side hears
};

TEST(KorvaneToKorvane, ServiceShutdownEndsItsCallsProperly) {
    std::string line = Narrow(OwnLine());
    for (ShutdownCase c : {ShutdownCase{"connected", CEC_DISCONNECT_NORMAL},
                           ShutdownCase{"ringing", CEC_DISCONNECT_CANCELLED}}) {
        SCOPED_TRACE(c.when);
        Client listener;
        listener.Listen();
        Subprocess peer({KORVANE_PEER, "call", line, c.when});
        ITBasicCallControl* call = WaitUntilOffered(listener);
        ASSERT_NE(nullptr, call);
        if (std::string(c.when) == "connected") {
            SelectTerminals(listener.address, call);
            call->Answer();
        }
        EXPECT_TRUE(peer.WaitFor("SHUTDOWN", 10s));
        EXPECT_EQ(0, peer.Wait(10s));
        EXPECT_TRUE(listener.sink.WaitForState(call, CS_DISCONNECTED));
        EXPECT_EQ(c.cause, CauseOf(listener.sink.Events(), call));
        call->Release();
    }
}

std::vector<std::string> Sipp(const std::string& scenario, int port, const std::string& transport,
                              const std::string& target = "") {
    std::vector<std::string> argv{"sipp", "-sn", scenario, "-i", "127.0.0.1", "-p", std::to_string(port),
                                  "-m", "1", "-nostdin", "-timeout", "20s", "-t", transport};
    if (!target.empty()) {
        argv.push_back("-s");
        argv.push_back("tester");
        argv.push_back(target);
    }
    return argv;
}

TEST(Sipp, CallsInAndHangsUp) {
    std::string line = Narrow(OwnLine());
    std::string hostPort = line.substr(line.find('@') + 1);
    for (const char* transport : {"u1", "t1"}) {
        SCOPED_TRACE(transport);
        Client listener;
        listener.Listen();
        Subprocess sipp(Sipp("uac", FreePort(), transport, hostPort), true);
        ITBasicCallControl* call = WaitUntilOffered(listener);
        ASSERT_NE(nullptr, call);
        SelectTerminals(listener.address, call);
        ASSERT_EQ(S_OK, call->Answer());
        // sipp ACKs the 200 and sends BYE at once.
        EXPECT_TRUE(listener.sink.WaitForState(call, CS_DISCONNECTED));
        EXPECT_EQ(CEC_DISCONNECT_NORMAL, CauseOf(listener.sink.Events(), call));
        EXPECT_EQ((std::vector<CALL_STATE>{CS_OFFERING, CS_CONNECTED, CS_DISCONNECTED}),
                  StatesOf(listener.sink.Events(), call));
        EXPECT_EQ(0, sipp.Wait(10s));  // every message it expected, in order
        call->Release();
    }
}

// A sipp server, bound and listening, with its port; null if none came up. Its errors go
// to the test's log. One that has not bound its port within 5 s is stopped, and another
// tried on a fresh port: on a loaded machine a sipp once never bound its own.
std::unique_ptr<Subprocess> SippServer(const std::string& transport, int& port) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        port = FreePort();
        auto sipp = std::make_unique<Subprocess>(Sipp("uas", port, transport));
        if (test_support::WaitBound(port, 5s, transport == "t1")) return sipp;
        std::fprintf(stderr, "sipp (%s) had not bound port %d after 5 s; exit status %d\n", transport.c_str(), port,
                     sipp->Wait(100ms).value_or(-1));
    }
    return nullptr;
}

TEST(Sipp, IsCalledAndReceivesBye) {
    for (const char* transport : {"u1", "t1"}) {
        SCOPED_TRACE(transport);
        int port = 0;
        std::unique_ptr<Subprocess> server = SippServer(transport, port);
        ASSERT_NE(nullptr, server);
        Subprocess& sipp = *server;
        Client dialer;
        std::wstring dest = L"sip:service@127.0.0.1:" + std::to_wstring(port) +
                            (std::string(transport) == "t1" ? L";transport=tcp" : L"");
        ITBasicCallControl* call = Dial(dialer, dest);
        ASSERT_NE(nullptr, call);
        ASSERT_TRUE(dialer.sink.WaitForState(call, CS_CONNECTED));
        ASSERT_EQ(S_OK, call->Disconnect(DC_NORMAL));
        EXPECT_EQ(0, sipp.Wait(10s));  // it got its BYE
        call->Release();
    }
}

TEST(Sipp, SilentCalleeIsHungUpAfterTheMediaTimeout) {
    int port = 0;
    std::unique_ptr<Subprocess> server = SippServer("u1", port);  // answers, never sends RTP
    ASSERT_NE(nullptr, server);
    Subprocess& sipp = *server;
    Client dialer;
    std::wstring dest = L"svc@127.0.0.1:" + std::to_wstring(port);
    ITBasicCallControl* call = Dial(dialer, dest);
    ASSERT_NE(nullptr, call);
    ASSERT_TRUE(dialer.sink.WaitForState(call, CS_CONNECTED));
    EXPECT_TRUE(dialer.sink.WaitForState(call, CS_DISCONNECTED, 15s));
    EXPECT_EQ(CEC_DISCONNECT_FAILED, CauseOf(dialer.sink.Events(), call));
    EXPECT_EQ(0, sipp.Wait(10s));  // the BYE reached it
    call->Release();
}

TEST(Sipp, UnreachableCalleeFails) {
    Client dialer;
    // Nothing listens there: the INVITE times out or the port is refused (TCP).
    std::wstring dest = L"sip:nobody@127.0.0.1:" + std::to_wstring(FreePort()) + L";transport=tcp";
    ITBasicCallControl* call = Dial(dialer, dest);
    ASSERT_NE(nullptr, call);
    EXPECT_TRUE(dialer.sink.WaitForState(call, CS_DISCONNECTED, 40s));
    call->Release();
}

}  // namespace
}  // namespace korvane::telephony::testing
