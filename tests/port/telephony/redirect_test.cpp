// An outgoing call answered with a redirect: the INVITE goes again to the 3xx's first
// Contact, which becomes the Request-URI; a chain of redirects that never ends is cut
// short (libre's loop limit) and the call ends rather than dialling for ever.
#include <gtest/gtest.h>

#include "raw_peer.h"
#include "service_fixture.h"

namespace korvane::telephony::testing {
namespace {

using namespace std::chrono_literals;

// Plays the redirecting far end by hand: raw peers on loopback take the INVITE of a call the
// Client dials, answer it with a written 302, and the test checks where the next INVITE arrives
// and which states the listener records. The peers answer to the line's own port. The SDP below is
// the answer for the 200 that finally connects the call.
const std::string kAnswer = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                            "m=audio 40000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";

std::string RequestLine(const std::string& request) { return request.substr(0, request.find("\r\n")); }

TEST(Redirect, TheContactIsCalledAndALoopOfRedirectsEndsTheCall) {
    const int line = LinePort();
    {
        SCOPED_TRACE("redirected to another peer, which answers");
        RawPeer first, second;
        Client dialer;
        const std::wstring to = L"bob@127.0.0.1:" + std::to_wstring(first.Port());
        ITBasicCallControl* call = Dial(dialer, to);
        ASSERT_NE(nullptr, call);
        auto invite = first.WaitRequest("INVITE");
        ASSERT_TRUE(invite);
        // The new user part, carol instead of bob, lets the Request-URI check below tell the
        // Contact from the dialled address.
        first.Send(first.Respond(*invite, 302, "Moved Temporarily", "", "<sip:carol@" + second.Me() + ">"), line);
        auto moved = second.WaitRequest("INVITE");
        ASSERT_TRUE(moved);
        EXPECT_EQ("INVITE sip:carol@" + second.Me() + " SIP/2.0", RequestLine(*moved));
        EXPECT_EQ(HeaderOf(*invite, "Call-ID"), HeaderOf(*moved, "Call-ID"));
        EXPECT_NE(std::string::npos, BodyOf(*moved).find("m=audio ")) << *moved;
        second.Send(second.Respond(*moved, 200, "OK", kAnswer), line);
        EXPECT_TRUE(dialer.sink.WaitForState(call, CS_CONNECTED));
        // The exact list matters: a redirect followed on the way must not show up as a state of
        // its own.
        EXPECT_EQ((std::vector<CALL_STATE>{CS_INPROGRESS, CS_CONNECTED}), StatesOf(dialer.sink.Events(), call));
        call->Disconnect(DC_NORMAL);
        auto bye = second.WaitRequest("BYE");
        ASSERT_TRUE(bye);
        second.Send(second.Respond(*bye, 200, "OK"), line);
        EXPECT_TRUE(dialer.sink.WaitForState(call, CS_DISCONNECTED));
        call->Release();
    }
    {
        SCOPED_TRACE("every answer a redirect back to the same peer");
        RawPeer peer;
        Client dialer;
        const std::wstring to = L"bob@127.0.0.1:" + std::to_wstring(peer.Port());
        ITBasicCallControl* call = Dial(dialer, to);
        ASSERT_NE(nullptr, call);
        int invites = 0;
        // WaitRequest skips the ACKs for each 302, and two seconds without a further INVITE end
        // the loop.
        while (auto invite = peer.WaitRequest("INVITE", 2s)) {
            ++invites;
            // Each Contact names a new user (hop1, hop2, ...), so no target repeats an earlier
            // one.
            peer.Send(peer.Respond(*invite, 302, "Moved Temporarily", "",
                                   "<sip:hop" + std::to_string(invites) + "@" + peer.Me() + ">"),
                      line);
            // Ends a chain that is never cut at 101 INVITEs, so the bound below fails instead of
            // the test hanging.
            if (invites > 100) break;
        }
        EXPECT_GT(invites, 1);
        EXPECT_LT(invites, 100);
        EXPECT_TRUE(dialer.sink.WaitForState(call, CS_DISCONNECTED));
        EXPECT_EQ((std::vector<CALL_STATE>{CS_INPROGRESS, CS_DISCONNECTED}), StatesOf(dialer.sink.Events(), call));
        call->Release();
    }
}

}  // namespace
}  // namespace korvane::telephony::testing
