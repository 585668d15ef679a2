// Requests a careless or hostile peer sends, over UDP and TCP: each gets its status or
// is dropped, none is offered to the program, and the next caller still rings. A call
// from a phone whose contact names its instance, as the screen once refused. Then the
// ring timeout, which this suite sets short.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "raw_peer.h"
#include "service_fixture.h"

namespace korvane::telephony::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kRingTimeoutSeconds = 2;
const bool g_shortRing = PresetForTheService("KORVANE_TELEPHONY_RING_TIMEOUT", kRingTimeoutSeconds);
const bool g_stoppedClock = StopTheServiceClock();  // the ring timeout passes when PassTime says

constexpr int kDropped = 0;

const std::string kSdp =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 40000 RTP/AVP 0\r\n";

// A request as the peer sends it: {tp}, {me}, {line}, {id} and {seq} are filled in for
// the peer and the row, {len} with the body's length.
const std::string kInvite =
    "INVITE sip:tester@{line} SIP/2.0\r\n"
    "Via: SIP/2.0/{tp} {me};branch=z9hG4bK-{id}\r\n"
    "Max-Forwards: 70\r\n"
    "From: <sip:peer@{me}>;tag=t-{id}\r\n"
    "To: <sip:tester@{line}>\r\n"
    "Call-ID: {id}\r\n"
    "CSeq: 1 INVITE\r\n"
    "Contact: <sip:peer@{me}>\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Length: {len}\r\n\r\n";

std::string Replace(std::string text, const std::string& from, const std::string& to) {
    size_t pos = text.find(from);
    if (pos == std::string::npos) ADD_FAILURE() << "no \"" << from << "\" to replace";
    else text.replace(pos, from.size(), to);
    return text;
}

// The plain INVITE with one piece of it changed.
std::string Invite(const std::string& from, const std::string& to) { return Replace(kInvite, from, to); }
std::string Options(const std::string& from = "", const std::string& to = "") {
    std::string options = Replace(Replace(kInvite, "INVITE sip:", "OPTIONS sip:"), "CSeq: 1 INVITE", "CSeq: 1 OPTIONS");
    return from.empty() ? options : Replace(options, from, to);
}
std::string WithMethod(const std::string& method, const std::string& extra = "") {
    return Replace(Replace(kInvite, "INVITE sip:", method + " sip:"), "CSeq: 1 INVITE", "CSeq: 1 " + method) + extra;
}

std::string Fill(std::string text, const RawPeer& peer, int linePort, const std::string& id, const std::string& body) {
    const std::pair<std::string, std::string> fields[] = {
        {"{tp}", peer.Transport()},
        {"{me}", "127.0.0.1:" + std::to_string(peer.Port())},
        {"{line}", "127.0.0.1:" + std::to_string(linePort)},
        {"{id}", id},
        {"{seq}", std::to_string(std::hash<std::string>{}(id) % 100000 + 1)},
        {"{len}", std::to_string(body.size())},
    };
    for (const auto& [field, value] : fields)
        for (size_t pos; (pos = text.find(field)) != std::string::npos;) text.replace(pos, field.size(), value);
    return text + body;
}

struct Row {
    const char* name;
    std::string message;
    int status;  // kDropped: no answer at all
    std::string body = kSdp;
    std::string header = {};  // a line the answer must carry
    bool udpOnly = false;     // over TCP the stream itself frames the message
};

std::vector<Row> Rows() {
    const std::string big(9000, 'a');
    return {
        // What was found against a running line.
        {"no Via", Invite("Via: SIP/2.0/{tp} {me};branch=z9hG4bK-{id}\r\n", ""), kDropped},
        {"Via that does not parse (libre drops it)", Invite("SIP/2.0/{tp} {me};", "garbage;"), kDropped},
        {"no To", Invite("To: <sip:tester@{line}>\r\n", ""), 400},
        {"unterminated quote in From", Invite("From: <sip:peer@{me}>", "From: \"Peer <sip:peer@{me}>"), 400},
        {"'<' without '>' in To", Invite("To: <sip:tester@{line}>", "To: <sip:tester@{line}"), 400},
        {"overlarge CSeq number", Invite("CSeq: 1 INVITE", "CSeq: 36893488147419103232 INVITE"), 400},
        {"trailing backslash in a display name", Invite("From: <sip:peer@{me}>", "From: \"Peer\\\" <sip:peer@{me}>"),
         400},
        {"no From", Invite("From: <sip:peer@{me}>;tag=t-{id}\r\n", ""), 400},
        {"no Call-ID", Invite("Call-ID: {id}\r\n", ""), 400},
        {"From without a tag", Invite(";tag=t-{id}", ""), 400},
        {"unknown URI scheme", Invite("INVITE sip:tester@{line}", "INVITE nobodyKnowsThisScheme:opaque"), 416},
        {"Require with an unknown option", Invite("Max-Forwards: 70\r\n", "Max-Forwards: 70\r\nRequire: frobnicate\r\n"),
         420, kSdp, "Unsupported: frobnicate"},
        {"request line without a version (libre drops it)", Invite(" SIP/2.0\r\nVia", "\r\nVia"), kDropped},
        {"extra whitespace in the request line (libre drops it)", Invite("INVITE sip:", "INVITE  sip:"), kDropped},
        {"SIP/3.1 (libre drops it)", Invite("SIP/2.0\r\nVia", "SIP/3.1\r\nVia"), kDropped},
        {"negative CSeq", Invite("CSeq: 1 INVITE", "CSeq: -1 INVITE"), 400},
        {"negative Max-Forwards", Invite("Max-Forwards: 70", "Max-Forwards: -1"), 400},
        {"negative Expires", Invite("Max-Forwards: 70\r\n", "Max-Forwards: 70\r\nExpires: -5\r\n"), 400},
        {"negative Content-Length", Invite("Content-Length: {len}", "Content-Length: -{len}"), 400},
        {"NUL in a header", Invite("Max-Forwards: 70\r\n", std::string("Max-Forwards: 70\r\nSubject: a\0b\r\n", 30)),
         400},
        {"body shorter than its Content-Length", Invite("Content-Length: {len}", "Content-Length: 9{len}"), 400, kSdp,
         {}, true},
        {"OPTIONS whose CSeq says INVITE", Options("CSeq: 1 OPTIONS", "CSeq: 1 INVITE"), 400, ""},
        {"header line without a colon (libre drops it)", Invite("Max-Forwards: 70", "Max-Forwards 70"), kDropped},
        {"From: / (libre drops it)", Invite("From: <sip:peer@{me}>;tag=t-{id}", "From: /"), kDropped},
        {"Max-Forwards 0", Invite("Max-Forwards: 70", "Max-Forwards: 0"), 483},
        {"INVITE without Contact", Invite("Contact: <sip:peer@{me}>\r\n", ""), 400},
        // Read whole over either transport, it is refused as a long body is.
        {"headers larger than a datagram read",
         Invite("Max-Forwards: 70\r\n", "Max-Forwards: 70\r\nSubject: " + big + "\r\n"), 513},
        {"body larger than a datagram read", kInvite, 513, kSdp + "a=x-pad:" + big + "\r\n"},
        {"SDP port above 65535", kInvite, 488, Replace(kSdp, "40000", "99999")},
        {"SDP without connection data", kInvite, 488, Replace(kSdp, "c=IN IP4 127.0.0.1\r\n", "")},
        {"PRACK", WithMethod("PRACK", "RAck: 1 1 INVITE\r\n"), 481, ""},
        {"BYE for no dialog", Replace(WithMethod("BYE"), "To: <sip:tester@{line}>", "To: <sip:tester@{line}>;tag=gone"),
         481, ""},
        {"re-INVITE for no dialog", Invite("To: <sip:tester@{line}>", "To: <sip:tester@{line}>;tag=gone"), 481},
        {"CANCEL for no transaction", WithMethod("CANCEL"), 481, ""},
        // RFC 4475's torture tests, adapted to this line.
        {"extraneous Via separators (3.1.2.1; libre drops it)", Invite("{me};branch=z9hG4bK-{id}", "{me};;,;,,"),
         kDropped},
        {"<> around the Request-URI (3.1.2.7)", Invite("INVITE sip:tester@{line}", "INVITE <sip:tester@{line}>"),
         400},
        {"LWS inside the Request-URI (3.1.2.8; libre drops it)",
         Invite("INVITE sip:tester@{line}", "INVITE sip:tester@{line}; lr"), kDropped},
        {"SP at the end of the request line (3.1.2.10; libre drops it)", Invite("SIP/2.0\r\nVia", "SIP/2.0  \r\nVia"),
         kDropped},
        {"escaped headers in the Request-URI (3.1.2.11)",
         Invite("INVITE sip:tester@{line}", "INVITE sip:tester@{line}?Route=%3Csip:example.com%3E"), 400},
        {"spaces within a bare URI (3.1.2.14)", Invite("To: <sip:tester@{line}>", "To: \"Tester\" < sip:tester@{line} >"),
         400},
        {"non-token characters in a display name (3.1.2.15)",
         Invite("From: <sip:peer@{me}>", "From: Bell, Alexander <sip:peer@{me}>"), 400},
        {"unknown protocol version (3.1.2.16; libre drops it)", Options("SIP/2.0\r\nVia", "SIP/7.0\r\nVia"), kDropped,
         ""},
        {"start line and CSeq method mismatch (3.1.2.17)", Options("CSeq: 1 OPTIONS", "CSeq: 8 INVITE"), 400, ""},
        {"unknown method with CSeq method mismatch (3.1.2.18)",
         Replace(Options("OPTIONS sip:", "NEWMETHOD sip:"), "CSeq: 1 OPTIONS", "CSeq: 8 INVITE"), 400, ""},
        {"overlarge scalar values (3.1.2.4)",
         Invite("Max-Forwards: 70\r\n", "Max-Forwards: 300\r\nExpires: 10000000000000\r\n"), 400},
        // Its own CSeq: libre's transactions take a second request with no Call-ID and no
        // From tag for a merged copy of the first (482).
        {"missing required headers (3.3.1)",
         Replace(Replace(Invite("Call-ID: {id}\r\n", "CSeq: {seq} INVITE\r\n"), "From: <sip:peer@{me}>;tag=t-{id}\r\nTo: <sip:tester@{line}>\r\n", ""),
                 "CSeq: 1 INVITE\r\n", ""),
         400},
        {"unknown Request-URI scheme (3.3.2)", Options("OPTIONS sip:tester@{line}", "OPTIONS nobodyKnowsThisScheme:x"),
         416, ""},
        {"known but atypical scheme (3.3.3)", Options("OPTIONS sip:tester@{line}", "OPTIONS soap.beep://{line}"), 416,
         ""},
        {"Require and Proxy-Require (3.3.5)",
         Options("Max-Forwards: 70\r\n", "Max-Forwards: 70\r\nRequire: nothingSupportsThis, nothingSupportsThisEither\r\n"
                                         "Proxy-Require: noProxiesSupportThis\r\n"),
         420, "", "Unsupported: nothingSupportsThis, nothingSupportsThisEither"},
        {"unknown Content-Type (3.3.6)", Invite("application/sdp", "application/unknownformat"), 415},
        {"multiple values in single-value headers (3.3.8)",
         Invite("Call-ID: {id}\r\n", "Call-ID: {id}\r\nCall-ID: other-{id}\r\n"), 400},
        {"multiple Content-Length values (3.3.9)",
         Invite("Content-Length: {len}\r\n", "Content-Length: {len}\r\nContent-Length: 0\r\n"), 400},
        // Odd but legal: answered as any other.
        {"escaped NUL in the To URI", Invite("To: <sip:tester@", "To: <sip:%00@"), 180},
        {"Proxy-Require alone (for proxies, not for us)",
         Invite("Max-Forwards: 70\r\n", "Max-Forwards: 70\r\nProxy-Require: noProxiesSupportThis\r\n"), 180},
        {"plain OPTIONS", Options(), 200, ""},
        {"REGISTER, which a user agent does not take (RFC 3261 8.2.1)", WithMethod("REGISTER"), 405, "",
         "Allow: INVITE, ACK, BYE, CANCEL, OPTIONS"},
    };
}

// The first answer to the request with that Call-ID (or with none) that is more than 100
// Trying. Refusals are resent until their ACK, which these peers never send: a new peer
// that gets an earlier one's port may hear them.
std::optional<std::string> Answer(RawPeer& peer, const std::string& callId, std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto m = peer.Receive(left);
        if (!m) return std::nullopt;
        const std::string theirs = HeaderOf(*m, "Call-ID");
        if (StatusOf(*m) > 100 && (theirs.empty() || theirs == callId)) return m;
    }
}

class Screen : public ::testing::TestWithParam<bool> {
protected:
    std::unique_ptr<RawPeer> Peer(int port) {
        return GetParam() ? std::make_unique<RawPeer>(RawPeer::Tcp{port}) : std::make_unique<RawPeer>();
    }

    // Calls notified so far; those after `seen` are the new ones, each turned away.
    size_t RejectNew(Client& listener, size_t seen, size_t expected) {
        listener.sink.WaitFor(
            [&](const std::vector<RecordedEvent>& events) {
                size_t n = 0;
                for (const RecordedEvent& e : events) n += e.type == TE_CALLNOTIFICATION;
                return n >= seen + expected;
            },
            expected == 0 ? 0ms : 5s);
        size_t n = 0;
        for (const RecordedEvent& e : listener.sink.Events())
            if (e.type == TE_CALLNOTIFICATION && n++ >= seen) e.call->Disconnect(DC_REJECTED);
        EXPECT_EQ(seen + expected, n) << "calls offered to the program";
        return n;
    }
};

TEST_P(Screen, EachRequestGetsItsStatusOrIsDroppedAndTheNextCallerRings) {
    const int port = LinePort();
    Client listener;
    listener.Listen();
    size_t offered = 0;
    int index = 0;
    for (const Row& row : Rows()) {
        if (row.udpOnly && GetParam()) continue;
        SCOPED_TRACE(row.name);
        const std::string id = std::string(GetParam() ? "tcp-" : "udp-") + std::to_string(index++);
        {
            auto peer = Peer(port);
            peer->Send(Fill(row.message, *peer, port, id, row.body), port);
            const int status = row.status;
            auto answer = Answer(*peer, id, status == kDropped ? 500ms : 5s);
            if (status == kDropped) {
                EXPECT_FALSE(answer) << answer->substr(0, answer->find("\r\n"));
            } else {
                ASSERT_TRUE(answer) << "no answer";
                EXPECT_EQ(status, StatusOf(*answer)) << answer->substr(0, answer->find("\r\n"));
                if (!row.header.empty()) {
                    EXPECT_NE(std::string::npos, answer->find("\r\n" + row.header + "\r\n")) << *answer;
                }
            }
            offered = RejectNew(listener, offered, status == 180 ? 1 : 0);
        }
        // The line still takes calls: a plain INVITE rings, and is not declined.
        auto next = Peer(port);
        next->Send(Fill(kInvite, *next, port, id + "-next", kSdp), port);
        auto ringing = Answer(*next, id + "-next", 5s);
        ASSERT_TRUE(ringing) << "the next caller got no answer";
        EXPECT_EQ(180, StatusOf(*ringing)) << ringing->substr(0, ringing->find("\r\n"));
        offered = RejectNew(listener, offered, 1);
    }
}

// A phone that supports outbound or GRUU names its instance in every contact (RFC 5626),
// with quoted values that hold < > and commas: its call rings and is answered, its
// re-INVITE holds it, every ACK is taken (the line resends nothing), and its BYE ends it.
TEST_P(Screen, ACallWhoseContactNamesItsInstanceRingsIsHeldAndEnds) {
    const int port = LinePort();
    Client listener;
    listener.Listen();
    auto peer = Peer(port);
    const std::string id = std::string(GetParam() ? "tcp" : "udp") + "-instance";
    const std::string plain = "Contact: <sip:peer@" + peer->Me() + ">\r\n";
    const std::string instance = "Contact: <sip:peer@" + peer->Me() + ";transport=" + (GetParam() ? "tcp" : "udp") +
                                 ">;+sip.instance=\"<urn:uuid:58b412a1-acd7-0059-8b60-7e0417716393>\";reg-id=1"
                                 ";+sip.extensions=\"100rel,gruu\"\r\n";
    auto send = [&](const std::string& message) { peer->Send(Replace(message, plain, instance), port); };

    send(peer->Invite(port, id, kSdp));
    ITBasicCallControl* call = WaitUntilOffered(listener);
    ASSERT_NE(nullptr, call);
    ASSERT_EQ(S_OK, call->Answer());
    auto ok = peer->WaitResponse(id, 200);
    ASSERT_TRUE(ok);
    ASSERT_EQ(200, StatusOf(*ok));
    const std::string to = HeaderOf(*ok, "To");
    send(peer->InDialog("ACK", port, id, to, 1, "ack-" + id));
    ASSERT_TRUE(listener.sink.WaitForState(call, CS_CONNECTED));

    const std::string hold = Replace(kSdp, "RTP/AVP 0\r\n", "RTP/AVP 0\r\na=sendonly\r\n");
    send(peer->InDialog("INVITE", port, id, to, 2, "hold-" + id, hold));
    auto held = peer->WaitResponse(id, 200);
    ASSERT_TRUE(held);
    EXPECT_EQ(200, StatusOf(*held));
    EXPECT_EQ("2 INVITE", HeaderOf(*held, "CSeq"));
    EXPECT_NE(std::string::npos, BodyOf(*held).find("a=recvonly")) << BodyOf(*held);
    send(peer->InDialog("ACK", port, id, to, 2, "hold-ack-" + id));
    // An answer whose ACK were thrown away would come again within T1 and then 2 T1.
    auto again = peer->Receive(1600ms);
    EXPECT_FALSE(again) << again->substr(0, again->find("\r\n"));
    EXPECT_EQ(CS_CONNECTED, StateOf(call));

    send(peer->InDialog("BYE", port, id, to, 3, "bye-" + id));
    auto bye = peer->WaitResponse(id, 200);
    ASSERT_TRUE(bye);
    EXPECT_EQ(200, StatusOf(*bye));
    EXPECT_TRUE(listener.sink.WaitForState(call, CS_DISCONNECTED));
    EXPECT_EQ(CEC_DISCONNECT_NORMAL, CauseOf(listener.sink.Events(), call));
    call->Release();
}

INSTANTIATE_TEST_SUITE_P(Transports, Screen, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tcp" : "Udp"; });

// A listening line and a raw peer to ring it; the ring timeout is passed, not waited for.
class RingTimeout : public ::testing::Test {
protected:
    void SetUp() override { listener.Listen(); }

    const int port = LinePort();
    Client listener;
    RawPeer peer;
};

TEST_F(RingTimeout, AnUnansweredCallIsRefusedWith480AndEndsAsTheCallersCancel) {
    ITBasicCallControl* call = Ring(peer, listener, port, "unanswered", kSdp);
    ASSERT_NE(nullptr, call);
    PassTime(std::chrono::seconds(kRingTimeoutSeconds) - 100ms);
    EXPECT_EQ(CS_OFFERING, StateOf(call)) << "refused before its time";
    PassTime(100ms);
    auto refused = peer.WaitResponse("unanswered", 200);
    ASSERT_TRUE(refused);
    EXPECT_EQ(480, StatusOf(*refused));
    ASSERT_TRUE(listener.sink.WaitForState(call, CS_DISCONNECTED));
    EXPECT_EQ(CEC_DISCONNECT_CANCELLED, CauseOf(listener.sink.Events(), call));
    call->Release();
}

TEST_F(RingTimeout, ACallAnsweredInTimeOutlivesIt) {
    ITBasicCallControl* call = Ring(peer, listener, port, "answered", kSdp);
    ASSERT_NE(nullptr, call);
    ASSERT_TRUE(AnswerAndAck(peer, listener, call, port, "answered"));
    PassTime(std::chrono::seconds(kRingTimeoutSeconds + 1));
    EXPECT_EQ((std::vector<CALL_STATE>{CS_OFFERING, CS_CONNECTED}), StatesOf(listener.sink.Events(), call));
    HangUp(call, listener);
}

}  // namespace
}  // namespace korvane::telephony::testing
