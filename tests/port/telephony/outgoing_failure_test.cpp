// A call we place that a peer refuses, or answers with nothing we can carry, says why
// on standard error.
#include <gtest/gtest.h>

#include "port/base/log.h"
#include "raw_peer.h"
#include "service_fixture.h"
#include "tests/support/stderr_capture.h"

namespace korvane::telephony::testing {
namespace {

const std::string kG729Only = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                              "m=audio 40000 RTP/AVP 18\r\na=rtpmap:18 G729/8000\r\n";

TEST(OutgoingFailure, TheFailedCallIsReportedOnStandardError) {
    struct Case {
        const char* name;
        int code;
        const char* reason;
        const char* sdp;
        const char* status;  // as the line gives it
    };
    const Case cases[] = {
        {"a final failure response", 486, "Busy Here", "", "486 Busy Here"},
        {"an answer with no codec of ours", 200, "OK", kG729Only.c_str(), "488 no media in common"},
    };
    const int line = LinePort();
    const base::Level before = base::LogLevel();
    base::SetLogLevel(base::Level::Info);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawPeer peer;
        Client dialer;
        const std::string to = "bob@127.0.0.1:" + std::to_string(peer.Port());
        std::string text;
        {
            test_support::StderrCapture capture;
            ITBasicCallControl* call = Dial(dialer, std::wstring(to.begin(), to.end()));
            ASSERT_NE(nullptr, call);
            auto invite = peer.WaitRequest("INVITE");
            ASSERT_TRUE(invite);
            peer.Send(peer.Respond(*invite, c.code, c.reason, c.sdp), line);
            // The answer that fits nothing is hung up at once.
            if (c.code == 200) {
                auto bye = peer.WaitRequest("BYE");
                ASSERT_TRUE(bye);
                peer.Send(peer.Respond(*bye, 200, "OK"), line);
            }
            EXPECT_TRUE(dialer.sink.WaitForState(call, CS_DISCONNECTED));
            call->Release();
            text = capture.Text();
        }
        const std::string expected = "korvane: telephony call to " + to + " failed: " + c.status + "\n";
        EXPECT_NE(std::string::npos, text.find(expected)) << text;
        // One line for one call.
        EXPECT_EQ(text.find("failed: "), text.rfind("failed: ")) << text;
    }
    base::SetLogLevel(before);
}

}  // namespace
}  // namespace korvane::telephony::testing
