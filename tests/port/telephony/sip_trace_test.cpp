// The debug-level traces: which line a SIP message gives, which SDP secrets are masked,
// and that nothing is written below the debug level.
#include "port/telephony/sip_trace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "port/base/log.h"
#include "tests/support/stderr_capture.h"

namespace korvane::telephony {
namespace {

struct SipCase {
    const char* name;
    bool sent;
    std::string packet;
    std::string line;
};

TEST(SipTrace, FirstLineAndCallIdOfEachMessage) {
    const std::string longUri(600, 'a');
    const std::vector<SipCase> cases = {
        {"request", true,
         "INVITE sip:bob@192.0.2.7 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.10:5060\r\nCall-ID: a84b4c76e66710@pc33\r\n"
         "Content-Length: 0\r\n\r\n",
         "sent INVITE sip:bob@192.0.2.7 SIP/2.0 (Call-ID a84b4c76e66710@pc33) to 192.0.2.7:5060 over UDP"},
        {"response, compact header", false, "SIP/2.0 180 Ringing\r\nv: SIP/2.0/UDP x\r\ni:  f81d4fae \r\n\r\n",
         "received SIP/2.0 180 Ringing (Call-ID f81d4fae) from 192.0.2.7:5060 over UDP"},
        {"header name in any case, bare LF", false, "BYE sip:a@b SIP/2.0\ncall-id: 77\n\n",
         "received BYE sip:a@b SIP/2.0 (Call-ID 77) from 192.0.2.7:5060 over UDP"},
        {"CRLFs before the message", false, "\r\n\r\nOPTIONS sip:a@b SIP/2.0\r\nCall-ID: 1\r\n\r\n",
         "received OPTIONS sip:a@b SIP/2.0 (Call-ID 1) from 192.0.2.7:5060 over UDP"},
        {"a Call-ID in the body is none", true,
         "SIP/2.0 200 OK\r\nCall-IDs: 2\r\nContent-Length: 11\r\n\r\nCall-ID: 3\r\n",
         "sent SIP/2.0 200 OK (no Call-ID) to 192.0.2.7:5060 over UDP"},
        {"control characters shown, not written", false, "INVITE sip:\x1b[2Jx@b\x7f SIP/2.0\r\nCall-ID: \x01\r\n",
         "received INVITE sip:\\x1B[2Jx@b\\x7F SIP/2.0 (Call-ID \\x01) from 192.0.2.7:5060 over UDP"},
        {"a long first line cut short", true, "INVITE sip:" + longUri + " SIP/2.0\r\n",
         "sent INVITE sip:" + longUri.substr(0, 512 - 11) + "... (no Call-ID) to 192.0.2.7:5060 over UDP"},
        {"keep-alive", false, "\r\n\r\n", ""},
        {"nothing", false, "", ""},
    };
    for (const SipCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.line, SipTraceLine(c.sent, "UDP", "192.0.2.7:5060", c.packet));
    }
}

TEST(SdpSecrets, KeysAndPasswordsAreMaskedAndNothingElse) {
    const std::vector<std::pair<std::string, std::string>> lines = {
        {"a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz|2^20|1:32",
         "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:***"},
        {"a=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:KEY1|2^20;inline:KEY2 KDR=1 UNENCRYPTED_SRTCP",
         "a=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:*** KDR=1 UNENCRYPTED_SRTCP"},
        {"a=CRYPTO:1 AES_256_CM_HMAC_SHA1_80 INLINE:KEY3", "a=CRYPTO:1 AES_256_CM_HMAC_SHA1_80 INLINE:***"},
        {"a=ice-pwd:asd88fgpdd777uzjYhagZg", "a=ice-pwd:***"},
        {"a=ICE-PWD:asd88fgpdd777uzjYhagZg", "a=ICE-PWD:***"},
        {"a=key-mgmt:mikey AQAFgM0XflABAAAAAAAAAAAAAAsAyO", "a=key-mgmt:***"},
        {"a=x-password:hunter2", "a=x-password:***"},
        {"a=x-secret:hunter2", "a=x-secret:***"},
        {"k=clear:hunter2", "k=clear:***"},
        {"k=base64:aHVudGVyMg==", "k=base64:***"},
        {"u=http://alice:hunter2@example.org/talk", "u=http://alice:***@example.org/talk"},
        // Nothing secret: kept as it is.
        {"k=prompt", "k=prompt"},
        {"u=http://www.example.org:8080/a@b", "u=http://www.example.org:8080/a@b"},
        {"u=http://alice@example.org/", "u=http://alice@example.org/"},
        {"a=ice-ufrag:8hhY", "a=ice-ufrag:8hhY"},
        {"a=fingerprint:sha-256 4A:AD:B9:B1:3F:82:18:3B", "a=fingerprint:sha-256 4A:AD:B9:B1:3F:82:18:3B"},
        {"a=crypto:1 AES_CM_128_HMAC_SHA1_80", "a=crypto:1 AES_CM_128_HMAC_SHA1_80"},
        {"a=rtpmap:96 VP8/90000", "a=rtpmap:96 VP8/90000"},
        {"o=- 1 2 IN IP4 192.0.2.10", "o=- 1 2 IN IP4 192.0.2.10"},
        {"a=sendrecv", "a=sendrecv"},
        {"s=inline:not-a-key", "s=inline:not-a-key"},
    };
    std::string sdp, masked;
    for (const auto& [line, expected] : lines) {
        EXPECT_EQ(expected, MaskSdpSecrets(line));
        sdp += line + "\r\n";
        masked += expected + "\r\n";
    }
    // A whole description keeps its lines and their endings.
    EXPECT_EQ(masked, MaskSdpSecrets(sdp));
    EXPECT_EQ("v=0\na=ice-pwd:***\n", MaskSdpSecrets("v=0\na=ice-pwd:x\n"));
}

// Puts the level back for the suites that follow.
struct LevelReset {
    ~LevelReset() { base::SetLogLevel(base::Level::Info); }
};

void TraceBoth() {
    sa peer;
    sa_set_str(&peer, "192.0.2.7", 5070);
    const std::string invite = "INVITE sip:bob@192.0.2.7 SIP/2.0\r\nCall-ID: c1\r\n\r\n";
    TraceSip(true, SIP_TRANSP_TCP, nullptr, &peer, reinterpret_cast<const std::uint8_t*>(invite.data()), invite.size(),
             nullptr);
    TraceSdp(SdpTrace::AnswerReceived, "v=0\r\no=- 1 2 IN IP4 192.0.2.7\r\na=ice-pwd:hunter2\r\n");
}

TEST(SipTrace, DebugLinesOnlyAtTheDebugLevel) {
    LevelReset reset;
    for (base::Level level : {base::Level::Info, base::Level::Warning, base::Level::Error}) {
        test_support::StderrCapture err;
        base::SetLogLevel(level);
        TraceBoth();
        EXPECT_EQ("", err.Text());
    }
    test_support::StderrCapture err;
    base::SetLogLevel(base::Level::Debug);
    TraceBoth();
    EXPECT_EQ(
        "korvane: telephony sip sent INVITE sip:bob@192.0.2.7 SIP/2.0 (Call-ID c1) to 192.0.2.7:5070 over TCP\n"
        "korvane: telephony sdp answer received: v=0 | o=- 1 2 IN IP4 192.0.2.7 | a=ice-pwd:***\n",
        err.Text());
}

}  // namespace
}  // namespace korvane::telephony
