// How a call we placed says why it failed: the line's words for each way of failing,
// as a table, and the line on standard error when a peer refuses a real call.
#include "port/telephony/call_failure.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>

#include "port/base/log.h"
#include "tests/support/stderr_capture.h"

namespace korvane::telephony::testing {
namespace {

// Follows a failed call from its raw ending to the text a user reads. FailureOfClose turns a
// response code, reason and error into an optional CallFailure, FailureLine joins one with the
// destination into printable text, and ReportFailure puts that on standard error. The first two
// are checked by tables, the last by capturing real output at a fixed log level. Repeat builds the
// long multi-byte reason and the shortened form expected of it.
std::string Repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

TEST(CallFailure, EachEndingHasItsStatusAndReason) {
    struct Case {
        std::uint16_t code;
        const char* reason;
        int err;
        std::optional<CallFailure> failure;
    };
    // A failure response outranks the error, so 302 with ELOOP stays 302. With code 0 the error
    // supplies a status instead: ETIMEDOUT becomes 408 and ECONNREFUSED 503. An empty reason stays
    // empty rather than being filled in from the code.
    const Case cases[] = {
        {404, "Not Found", 0, CallFailure{404, "Not Found"}},
        {480, "Temporarily Unavailable", 0, CallFailure{480, "Temporarily Unavailable"}},
        {486, "Busy Here", 0, CallFailure{486, "Busy Here"}},
        {488, "Not Acceptable Here", 0, CallFailure{488, "Not Acceptable Here"}},
        {603, "Decline", 0, CallFailure{603, "Decline"}},
        {407, "Proxy Authentication Required", 0, CallFailure{407, "Proxy Authentication Required"}},
        // The last of a chain of redirects that libre cut short: the response is the why.
        {302, "Moved Temporarily", ELOOP, CallFailure{302, "Moved Temporarily"}},
        {500, "", 0, CallFailure{500, ""}},
        {0, "", ETIMEDOUT, CallFailure{408, "no answer"}},
        {0, "", ECONNREFUSED, CallFailure{503, "Connection refused"}},
        // Nothing failed: closed without a response or an error, or by a 2xx.
        {0, "", 0, std::nullopt},
        {200, "OK", 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " " + c.reason + " err " + std::to_string(c.err));
        EXPECT_EQ(c.failure, FailureOfClose(c.code, c.reason, c.err));
    }
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ((CallFailure{488, "no media in common"}), RefusedOffer());
}

TEST(CallFailure, TheLineShowsTheDestinationAndTheReasonSafely) {
    const std::string hangul = "\xea\xb0\x80";  // U+AC00
    struct Case {
        const char* name;
        std::wstring destination;
        CallFailure failure;
        std::string line;
    };
    // Control characters and bytes that are not valid UTF-8 come out as \x and two hex digits,
    // while valid text such as the Hangul syllable passes unchanged. In "\xff\xc3(" the lead byte
    // \xc3 has no continuation, so it is escaped and the "(" after it kept; \xed\xa0\x80 encodes a
    // surrogate, which UTF-8 forbids. The destination is converted to UTF-8 first, so the single
    // wide character \x85 shows as two escaped bytes. A reason over 128 bytes is cut and gains
    // "...".
    const Case cases[] = {
        {"response", L"bob@example.test", {404, "Not Found"}, "call to bob@example.test failed: 404 Not Found"},
        {"timeout", L"sip:bob@192.0.2.7:5062", {408, "no answer"},
         "call to sip:bob@192.0.2.7:5062 failed: 408 no answer"},
        {"no reason phrase", L"bob", {500, ""}, "call to bob failed: 500"},
        {"non-ASCII text", L"\xAC00@example.test", {486, hangul},
         "call to " + hangul + "@example.test failed: 486 " + hangul},
        {"terminal escapes", L"bob", {603, "\x1b[2J\x07gone\x7f"}, "call to bob failed: 603 \\x1b[2J\\x07gone\\x7f"},
        {"C1 controls", L"bob", {603, "a\xc2\x9b" "1m"}, "call to bob failed: 603 a\\xc2\\x9b1m"},
        {"bytes that are not UTF-8", L"bob", {480, "\xff\xc3(\xed\xa0\x80"},
         "call to bob failed: 480 \\xff\\xc3(\\xed\\xa0\\x80"},
        {"a line break", L"bob", {480, "one\r\ntwo"}, "call to bob failed: 480 one\\x0d\\x0atwo"},
        {"controls in the destination", L"b\x1b" L"ob\x85", {404, "Not Found"},
         "call to b\\x1bob\\xc2\\x85 failed: 404 Not Found"},
        {"a long reason", L"bob", {480, std::string(300, 'a')},
         "call to bob failed: 480 " + std::string(128, 'a') + "..."},
        // 1 + 42 x 3 bytes fit in 128; the 43rd character would not.
        {"a long reason cut at a whole character", L"bob", {480, "a" + Repeat(hangul, 100)},
         "call to bob failed: 480 a" + Repeat(hangul, 42) + "..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.line, FailureLine(c.destination, c.failure));
    }
}

TEST(CallFailure, IsOneLineAtTheDefaultLevel) {
    // The log level is shared by the whole process, so it is saved here and put back after the
    // report, leaving later tests the level they started with.
    const base::Level before = base::LogLevel();
    base::SetLogLevel(base::Level::Info);
    test_support::StderrCapture capture;
    ReportFailure(L"bob@example.test", {404, "Not Found"});
    base::SetLogLevel(before);
    // Comparing the entire captured text, prefix and newline included, also proves that nothing
    // else was written.
    EXPECT_EQ("korvane: telephony call to bob@example.test failed: 404 Not Found\n", capture.Text());
}

}  // namespace
}  // namespace korvane::telephony::testing
