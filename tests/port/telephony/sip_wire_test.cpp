// What the line does with SIP it did not expect: offers it cannot serve, malformed
// requests and a flood of INVITEs during a call.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <thread>

#include "raw_peer.h"
#include "service_fixture.h"
#include "tests/support/descriptors.h"

namespace korvane::telephony::testing {
namespace {

std::string Offer(const std::string& formats, const std::string& rtpmaps) {
    return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
           "m=audio 40000 RTP/AVP " + formats + "\r\n" + rtpmaps;
}

TEST(Sdp, AnswerCarriesOnlyTheCommonCodecAndNoCommonCodecGets488) {
    int port = LinePort();
    Client listener;
    listener.Listen();
    RawPeer peer;

    peer.Send(peer.Invite(port, "g729-only", Offer("18", "a=rtpmap:18 G729/8000\r\n")), port);
    auto refused = peer.WaitResponse("g729-only", 200);
    ASSERT_TRUE(refused);
    EXPECT_EQ(488, StatusOf(*refused));
    EXPECT_TRUE(listener.sink.Events().empty());  // never offered to the program

    ITBasicCallControl* call = Ring(peer, listener, port, "pcma",
                                    Offer("18 8 101", "a=rtpmap:18 G729/8000\r\na=rtpmap:8 PCMA/8000\r\n"
                                                     "a=rtpmap:101 telephone-event/8000\r\n"));
    ASSERT_NE(nullptr, call);
    ASSERT_TRUE(peer.WaitResponse("pcma", 180));
    auto ok = AnswerAndAck(peer, listener, call, port, "pcma");
    ASSERT_TRUE(ok);
    std::string answer = BodyOf(*ok);
    EXPECT_NE(std::string::npos, answer.find(" RTP/AVP 8\r\n")) << answer;
    EXPECT_EQ(std::string::npos, answer.find("PCMU")) << answer;
    EXPECT_EQ(std::string::npos, answer.find("opus")) << answer;
    HangUp(call, listener);
}

TEST(Sdp, OfferlessInviteGetsTheOfferInThe200AndTheAnswerInTheAck) {
    int port = LinePort();
    Client listener;
    listener.Listen();
    RawPeer peer;
    ITBasicCallControl* call = Ring(peer, listener, port, "offerless", "");
    ASSERT_NE(nullptr, call);
    auto ok = AnswerAndAck(peer, listener, call, port, "offerless", Offer("0", "a=rtpmap:0 PCMU/8000\r\n"));
    ASSERT_TRUE(ok);
    std::string offer = BodyOf(*ok);
    for (const char* codec : {"opus/48000/2", "PCMU/8000", "PCMA/8000"})
        EXPECT_NE(std::string::npos, offer.find(codec)) << offer;
    HangUp(call, listener);
}

// The UDP ports this process has bound.
std::set<int> UdpPorts() {
    std::set<int> ports;
    for (int fd : test_support::OpenDescriptors()) {
        int type = 0;
        socklen_t len = sizeof type;
        sockaddr_storage sa{};
        socklen_t size = sizeof sa;
        if (fd <= 2 || getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_DGRAM ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &size) != 0)
            continue;
        if (sa.ss_family == AF_INET) ports.insert(ntohs(reinterpret_cast<sockaddr_in&>(sa).sin_port));
        if (sa.ss_family == AF_INET6) ports.insert(ntohs(reinterpret_cast<sockaddr_in6&>(sa).sin6_port));
    }
    return ports;
}

// A flood of INVITEs must not hold sockets: an offered call binds its media ports when
// it is answered, with an offer or without.
TEST(Media, AnOfferedCallOpensItsSocketsOnlyWhenAnswered) {
    int port = LinePort();
    RawPeer peer;
    const std::string pcmu = Offer("0", "a=rtpmap:0 PCMU/8000\r\n");
    for (const std::string& sdp : {pcmu, std::string()}) {
        const std::string id = sdp.empty() ? "offerless-sockets" : "offer-sockets";
        Client listener;
        listener.Listen();
        const std::set<int> before = UdpPorts();
        ITBasicCallControl* call = Ring(peer, listener, port, id, sdp);
        ASSERT_NE(nullptr, call);
        ASSERT_TRUE(peer.WaitResponse(id, 180));
        std::set<int> offered = UdpPorts();
        for (int p : before) offered.erase(p);
        EXPECT_TRUE(offered.empty()) << id << ": " << offered.size() << " sockets bound while offering";

        // When the 200 carried our offer, the ACK answers it.
        auto ok = AnswerAndAck(peer, listener, call, port, id, sdp.empty() ? pcmu : "");
        ASSERT_TRUE(ok);
        std::string body = BodyOf(*ok);
        size_t m = body.find("m=audio ");
        ASSERT_NE(std::string::npos, m) << body;
        EXPECT_EQ(1u, UdpPorts().count(std::atoi(body.c_str() + m + 8))) << id << ": the answer's port is not bound";
        HangUp(call, listener);
    }
}

TEST(Robustness, MalformedRequestsAreRefusedOrDroppedAndTheLineStaysUp) {
    int port = LinePort();
    Client listener;
    listener.Listen();
    RawPeer peer;
    auto invite = [&](const std::string& id) { return peer.Invite(port, id, Offer("0", "")); };
    auto replace = [](std::string m, const std::string& from, const std::string& to) {
        size_t pos = m.find(from);
        if (pos != std::string::npos) m.replace(pos, from.size(), to);
        return m;
    };
    struct Case {
        const char* name;
        std::string message;
        bool valid = false;  // odd but legal for a user agent: it may ring
    };
    const Case cases[] = {
        {"binary garbage", std::string("\x00\x01\x02\xff garbage\r\n\r\n", 16)},
        {"request line only", "INVITE sip:tester@127.0.0.1 SIP/2.0\r\n\r\n"},
        {"no Call-ID", replace(invite("m1"), "Call-ID: m1\r\n", "")},
        {"bad CSeq", replace(invite("m2"), "CSeq: 1 INVITE", "CSeq: abc INVITE")},
        {"CSeq method differs", replace(invite("m3"), "CSeq: 1 INVITE", "CSeq: 1 BYE")},
        {"Content-Length beyond the body", replace(invite("m4"), "Content-Length: ", "Content-Length: 9")},
        {"huge Content-Length", replace(invite("m5"), "Content-Length: ", "Content-Length: 99999999999")},
        {"unknown version", replace(invite("m6"), "SIP/2.0\r\n", "SIP/7.0\r\n")},
        {"no branch", replace(invite("m7"), ";branch=z9hG4bK-m7", "")},
        {"garbage SDP", peer.Invite(port, "m8", "this is not SDP\r\n\x01\x02")},
        {"SDP without media", peer.Invite(port, "m9", "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n")},
        {"escaped NUL in To", replace(invite("m10"), "To: <sip:tester@", "To: <sip:%00@"), true},
        {"long header", replace(invite("m11"), "Max-Forwards: 70", "Subject: " + std::string(20000, 'x'))},
        {"header without colon", replace(invite("m12"), "Max-Forwards: 70", "Max-Forwards 70")},
        {"bare CR line ends", replace(invite("m13"), "\r\nMax-Forwards: 70\r\n", "\rMax-Forwards: 70\r")},
        {"Max-Forwards 0", replace(invite("m14"), "Max-Forwards: 70", "Max-Forwards: 0"),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peer.Send(c.message, port);
        // Any reply is a refusal: nothing malformed may ring.
        while (auto reply = peer.Receive(std::chrono::milliseconds(100))) {
            int code = StatusOf(*reply);
            if (code == 100 || c.valid) continue;
            EXPECT_GE(code, 400) << reply->substr(0, reply->find("\r\n"));
        }
    }

    std::string me = "127.0.0.1:" + std::to_string(peer.Port());
    peer.Send("OPTIONS sip:tester@127.0.0.1:" + std::to_string(port) + " SIP/2.0\r\nVia: SIP/2.0/UDP " + me +
                  ";branch=z9hG4bK-alive\r\nMax-Forwards: 70\r\nFrom: <sip:peer@" + me +
                  ">;tag=a\r\nTo: <sip:tester@127.0.0.1>\r\nCall-ID: alive\r\nCSeq: 1 OPTIONS\r\n"
                  "Content-Length: 0\r\n\r\n",
              port);
    auto alive = peer.WaitResponse("alive", 200);
    ASSERT_TRUE(alive);
    EXPECT_EQ(200, StatusOf(*alive));
    RejectOffered(listener);
}

// Offers that parse but point the media somewhere odd: each is refused, or answered and
// carried (or not) without harm, and the line takes the next call.
TEST(Robustness, HostileOffersAreRefusedOrCarriedWithoutHarm) {
    int port = LinePort();
    Client listener;
    listener.Listen();
    RawPeer peer;
    auto sdp = [](const std::string& connection, const std::string& media) {
        return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\n" + connection + "t=0 0\r\n" + media;
    };
    const std::string v4 = "c=IN IP4 127.0.0.1\r\n";
    const std::string pcmu = "m=audio 40000 RTP/AVP 0\r\n";
    std::string manyLines;
    for (int i = 0; i < 40; ++i) manyLines += "m=audio " + std::to_string(40000 + 2 * i) + " RTP/AVP 0\r\n";
    struct Case {
        const char* name;
        std::string offer;
        bool refused;  // 488 at once; otherwise it rings and is answered
    };
    const Case cases[] = {
        {"IPv6 media address on an IPv4 line", sdp("c=IN IP6 ::1\r\n", pcmu), true},
        {"multicast media address", sdp("c=IN IP4 239.1.2.3\r\n", pcmu), true},
        {"multicast with a TTL (an address libre cannot parse)", sdp("c=IN IP4 224.0.0.1/127\r\n", pcmu), true},
        {"no connection address at all", sdp("", pcmu), true},
        {"held from the start", sdp("c=IN IP4 0.0.0.0\r\n", pcmu), false},
        {"RTCP port 0", sdp(v4, pcmu + "a=rtcp:0\r\n"), true},
        {"port above 65535", sdp(v4, "m=audio 99999 RTP/AVP 0\r\n"), true},
        {"RTCP at an address of the other family", sdp(v4, pcmu + "a=rtcp:9 IN IP6 ::1\r\n"), true},
        {"highest port, none left for RTCP", sdp(v4, "m=audio 65535 RTP/AVP 0\r\n"), true},
        {"zero clock rate", sdp(v4, "m=audio 40000 RTP/AVP 96\r\na=rtpmap:96 opus/0/0\r\n"), true},
        {"payload type out of range", sdp(v4, "m=audio 40000 RTP/AVP 300\r\na=rtpmap:300 PCMU/8000\r\n"), true},
        {"huge fmtp", sdp(v4, "m=audio 40000 RTP/AVP 96\r\na=rtpmap:96 opus/48000/2\r\na=fmtp:96 " +
                                  std::string(4000, 'x') + "\r\n"),
         false},
        {"forty audio lines", sdp(v4, manyLines), false},
        {"video only", sdp(v4, "m=video 40000 RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\n"), true},
        {"video at a zero clock rate", sdp(v4, pcmu + "m=video 40002 RTP/AVP 96\r\na=rtpmap:96 VP8/0\r\n"), false},
        {"both directions at once", sdp(v4, pcmu + "a=sendonly\r\na=recvonly\r\n"), false},
    };
    size_t offered = 0;  // calls notified so far: the next one is the case's
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string id = std::string("hostile-") + std::to_string(&c - cases);
        peer.Send(peer.Invite(port, id, c.offer), port);
        auto first = peer.WaitResponse(id, 180);
        ASSERT_TRUE(first) << "no answer";
        if (c.refused) {
            EXPECT_EQ(488, StatusOf(*first)) << first->substr(0, first->find("\r\n"));
            continue;
        }
        ASSERT_EQ(180, StatusOf(*first)) << first->substr(0, first->find("\r\n"));
        ITBasicCallControl* call = nullptr;
        ASSERT_TRUE(listener.sink.WaitFor([&](const std::vector<RecordedEvent>& events) {
            size_t n = 0;
            for (const RecordedEvent& e : events)
                if (e.type == TE_CALLNOTIFICATION && ++n == offered + 1) call = e.call;
            return call != nullptr;
        }));
        ++offered;
        SelectTerminals(listener.address, call);
        ASSERT_TRUE(AnswerAndAck(peer, listener, call, port, id));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // media start, or fail, meanwhile
        call->Disconnect(DC_NORMAL);
        EXPECT_TRUE(listener.sink.WaitForState(call, CS_DISCONNECTED));
        while (peer.Receive(std::chrono::milliseconds(50))) {
        }
    }
    // Still a working line: a plain offer rings.
    peer.Send(peer.Invite(port, "after-hostile", Offer("0", "")), port);
    auto ringing = peer.WaitResponse("after-hostile", 180);
    ASSERT_TRUE(ringing);
    EXPECT_EQ(180, StatusOf(*ringing));
    RejectOffered(listener);
}

TEST(Robustness, FloodOfInvitesLeavesTheCallUp) {
    std::wstring line = OwnLine();
    int port = LinePort();
    Client listener;
    listener.Listen();
    Client dialer;
    auto [out, in] = DialUntilOffered(dialer, listener, line);
    ASSERT_NE(nullptr, in);
    in->Answer();
    ASSERT_TRUE(dialer.sink.WaitForState(out, CS_CONNECTED));

    RawPeer peer;
    constexpr int kFlood = 40;
    for (int i = 0; i < kFlood; ++i) peer.Send(peer.Invite(port, "flood" + std::to_string(i), Offer("0", "")), port);
    int ringing = 0, busy = 0;
    std::set<std::string> rang;
    std::vector<bool> answered(kFlood, false);
    for (int seen = 0; seen < kFlood;) {
        auto m = peer.Receive(std::chrono::seconds(5));
        ASSERT_TRUE(m) << "only " << seen << " INVITEs were answered";
        int code = StatusOf(*m);
        std::string id = HeaderOf(*m, "Call-ID");
        if (code < 180 || id.rfind("flood", 0) != 0) continue;
        int index = std::stoi(id.substr(5));
        if (answered[index]) continue;
        answered[index] = true;
        ++seen;
        if (code == 180) rang.insert(id);
        if (code == 180) ++ringing;
        else if (code != 486) ADD_FAILURE() << m->substr(0, m->find("\r\n"));
        else if (code == 486) ++busy;
    }
    EXPECT_EQ(kFlood, ringing + busy);
    EXPECT_GT(busy, 0);

    // The program rejects each extra call, as its dispatcher does: busy, as the line is.
    std::vector<ITBasicCallControl*> extra;
    listener.sink.WaitFor([&](const std::vector<RecordedEvent>& events) {
        int n = 0;
        for (const RecordedEvent& e : events) n += e.type == TE_CALLNOTIFICATION && e.call != in;
        return n == ringing;
    });
    for (const RecordedEvent& e : listener.sink.Events())
        if (e.type == TE_CALLNOTIFICATION && e.call != in) {
            EXPECT_EQ(S_OK, e.call->Disconnect(DC_REJECTED));
        }
    std::set<std::string> declined;  // refusals are retransmitted until ACKed: count calls
    while (auto m = peer.Receive(std::chrono::milliseconds(300))) {
        const std::string id = HeaderOf(*m, "Call-ID");
        if (rang.count(id) != 0) {
            EXPECT_EQ(486, StatusOf(*m)) << m->substr(0, m->find("\r\n"));
            declined.insert(id);
        }
    }
    EXPECT_EQ(static_cast<size_t>(ringing), declined.size());

    EXPECT_EQ(CS_CONNECTED, StateOf(out));
    EXPECT_EQ((std::vector<CALL_STATE>{CS_INPROGRESS, CS_CONNECTED}), StatesOf(dialer.sink.Events(), out));
    HangUp(out, listener, in);
}

// A refused INVITE keeps no transaction of libre's, yet behaves as if it did: its
// retransmissions get the very response and are never offered again, the response is
// resent until the ACK, and after the ACK the line stays quiet. That holds for one the
// screen refused too, whose ACK carries the very fault.
TEST(Robustness, RefusedInviteAnswersItsRetransmissionsAndIsQuietAfterItsAck) {
    const int port = LinePort();
    struct Case {
        const char* name;
        bool listening;  // the program declines (603); else the service refuses (480)
        int code;
        bool untagged = false;  // the INVITE and its ACK without a From tag (400)
    };
    for (const Case& c : {Case{"declined", true, 603}, Case{"nobody listening", false, 480},
                          Case{"refused by the screen", false, 400, true}}) {
        SCOPED_TRACE(c.name);
        Client listener;
        if (c.listening) listener.Listen();
        RawPeer peer;
        const std::string id = "refused-" + std::to_string(c.code);
        auto sent = [&](std::string message) {
            const std::string tag = ";tag=t-" + id;
            if (c.untagged) message.erase(message.find(tag), tag.size());
            return message;
        };
        const std::string invite = sent(peer.Invite(port, id, Offer("0", "")));
        auto notifications = [&] {
            int n = 0;
            for (const RecordedEvent& e : listener.sink.Events()) n += e.type == TE_CALLNOTIFICATION;
            return n;
        };

        peer.Send(invite, port);
        std::optional<std::string> ringing;
        if (c.listening) {
            ringing = peer.WaitResponse(id, 180);
            ASSERT_TRUE(ringing);
            ASSERT_EQ(180, StatusOf(*ringing));
            ITBasicCallControl* call = listener.sink.WaitForNewCall();
            ASSERT_NE(nullptr, call);
            ASSERT_EQ(S_OK, call->Disconnect(DC_REJECTED));
            call->Release();
        }
        auto first = peer.WaitResponse(id, 300);
        ASSERT_TRUE(first);
        EXPECT_EQ(c.code, StatusOf(*first));
        if (ringing) {
            EXPECT_EQ(HeaderOf(*ringing, "To"), HeaderOf(*first, "To"));
        }

        // Unacknowledged over UDP, it comes again by itself; a retransmitted INVITE
        // gets it at once.
        auto resent = peer.WaitResponse(id, 300, std::chrono::seconds(2));
        ASSERT_TRUE(resent);
        EXPECT_EQ(*first, *resent);
        peer.Send(invite, port);
        auto replayed = peer.WaitResponse(id, 300, std::chrono::milliseconds(300));
        ASSERT_TRUE(replayed);
        EXPECT_EQ(*first, *replayed);

        peer.Send(sent(peer.InDialog("ACK", port, id, HeaderOf(*first, "To"), 1, id)), port);
        EXPECT_FALSE(peer.WaitResponse(id, 100, std::chrono::milliseconds(2500))) << "resent after its ACK";
        peer.Send(invite, port);
        EXPECT_FALSE(peer.WaitResponse(id, 100, std::chrono::milliseconds(500))) << "a late copy was answered";
        EXPECT_EQ(c.listening ? 1 : 0, notifications());
    }
}

// A CANCEL ends the ringing INVITE there and then: the CANCEL's 200 and the INVITE's
// 487 carry the 180's To tag, the program hears that the caller gave up, and an Answer
// that comes after it sends no 2xx.
TEST(Robustness, ACancelRefusesTheRingingInviteAtOnce) {
    const int port = LinePort();
    Client listener;
    listener.Listen();
    RawPeer peer;
    const std::string id = "cancelled-at-once";
    const std::string invite = peer.Invite(port, id, Offer("0", ""));
    peer.Send(invite, port);
    auto ringing = peer.WaitResponse(id, 180);
    ASSERT_TRUE(ringing);
    ASSERT_EQ(180, StatusOf(*ringing));
    ITBasicCallControl* call = listener.sink.WaitForNewCall();
    ASSERT_NE(nullptr, call);

    peer.Send(peer.InDialog("CANCEL", port, id, HeaderOf(invite, "To"), 1, id), port);
    std::optional<std::string> cancelled, terminated;
    for (int i = 0; i < 2 && !(cancelled && terminated); ++i) {
        auto response = peer.WaitResponse(id, 200);
        ASSERT_TRUE(response) << "the CANCEL or the INVITE got no final response";
        (HeaderOf(*response, "CSeq").find("CANCEL") != std::string::npos ? cancelled : terminated) = response;
    }
    ASSERT_TRUE(cancelled && terminated);
    EXPECT_EQ(200, StatusOf(*cancelled));
    EXPECT_EQ(487, StatusOf(*terminated));
    EXPECT_EQ(HeaderOf(*ringing, "To"), HeaderOf(*cancelled, "To"));
    EXPECT_EQ(HeaderOf(*ringing, "To"), HeaderOf(*terminated, "To"));
    peer.Send(peer.InDialog("ACK", port, id, HeaderOf(*terminated, "To"), 1, id), port);

    call->Answer();  // too late; what it returns does not matter, what goes out does
    ASSERT_TRUE(listener.sink.WaitForState(call, CS_DISCONNECTED));
    EXPECT_EQ(CEC_DISCONNECT_CANCELLED, CauseOf(listener.sink.Events(), call));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (auto response = peer.WaitResponse(id, 200, std::chrono::milliseconds(100))) {
        EXPECT_FALSE(StatusOf(*response) < 300 && HeaderOf(*response, "CSeq").find("INVITE") != std::string::npos)
            << "answered after the CANCEL: " << response->substr(0, response->find("\r\n"));
        if (std::chrono::steady_clock::now() > until) break;
    }
    call->Release();
}

}  // namespace
}  // namespace korvane::telephony::testing
