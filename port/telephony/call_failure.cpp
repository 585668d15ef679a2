// The failure line of a call we placed.
#include "port/telephony/call_failure.h"

#include <cerrno>
#include <system_error>

#include "port/base/log.h"

namespace korvane::telephony {

namespace {

// Counted in bytes of the reason before escaping. The printed text can be longer, as one escaped
// byte becomes four characters.
constexpr std::size_t kLongestReason = 128;

// UTF-8 continuation bytes have the form 10xxxxxx.
bool Continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Bytes of the well-formed UTF-8 character at the front of text; 0 when there is none.
std::size_t CharacterLength(std::string_view text) {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // Reads the first byte unchecked, so text must not be empty; the loop in AppendPrintable sees
    // to that.
    const unsigned char lead = at(0);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    // C0 and C1 could only begin overlong forms, and F5 upwards lies past U+10FFFF, so these leads
    // keep length 0, as does a stray continuation byte.
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) length = 3;
    else if (lead >= 0xF0 && lead <= 0xF4) length = 4;
    if (length == 0 || text.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i)
        if (!Continuation(at(i))) return 0;
    // No overlong forms, surrogates or code points past U+10FFFF.
    if ((lead == 0xE0 && at(1) < 0xA0) || (lead == 0xED && at(1) > 0x9F) || (lead == 0xF0 && at(1) < 0x90) ||
        (lead == 0xF4 && at(1) > 0x8F))
        return 0;
    return length;
}

// Expects one whole character as measured by CharacterLength. U+0085 (C2 85) counts as a control,
// U+00A0 (C2 A0) does not.
bool Control(std::string_view character) {
    const auto lead = static_cast<unsigned char>(character[0]);
    if (character.size() == 1) return lead < 0x20 || lead == 0x7F;
    // U+0080 to U+009F: terminals take some of them for escape sequences.
    return lead == 0xC2 && static_cast<unsigned char>(character[1]) < 0xA0;
}

void AppendPrintable(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    while (!text.empty()) {
        std::size_t length = CharacterLength(text);
        if (length != 0 && !Control(text.substr(0, length))) {
            out.append(text.substr(0, length));
        } else {
            // A malformed sequence gives up one byte and decoding resumes at the next, so valid
            // text after it survives. A control character is escaped whole: a newline becomes
            // \x0a, which keeps the report on one line, and U+0085 becomes \xc2\x85.
            length = length == 0 ? 1 : length;
            for (std::size_t i = 0; i < length; ++i) {
                const auto b = static_cast<unsigned char>(text[i]);
                out += "\\x";
                out += kHex[b >> 4];
                out += kHex[b & 0xF];
            }
        }
        text.remove_prefix(length);
    }
}

std::string Utf8(std::wstring_view text) {
    std::string out;
    for (wchar_t wc : text) {
        auto c = static_cast<std::uint32_t>(wc);
        // Surrogates and values out of range become U+FFFD, so the result is well-formed UTF-8
        // whatever the input holds.
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            // U+20AC, for example, becomes E2 82 AC.
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

}  // namespace

std::optional<CallFailure> FailureOfClose(std::uint16_t code, std::string_view reason, int err) {
    // A final response outranks the local error. Codes below 300, including 0, fall through to
    // err, and with no error either there is no failure to report.
    if (code >= 300) return CallFailure{code, std::string(reason)};
    if (err == ETIMEDOUT) return CallFailure{408, "no answer"};
    if (err != 0) return CallFailure{503, std::generic_category().message(err)};
    return std::nullopt;
}

CallFailure RefusedOffer() { return {488, "no media in common"}; }

// Gives, for example, "call to bob failed: 486 Busy Here"; an empty reason leaves just the status.
std::string FailureLine(std::wstring_view destination, const CallFailure& failure) {
    std::string line = "call to ";
    AppendPrintable(line, Utf8(destination));
    line += " failed: " + std::to_string(failure.status);
    std::string_view reason = failure.reason;
    bool cut = false;
    if (reason.size() > kLongestReason) {
        // At a character's start, so that no half character is left to escape.
        std::size_t end = kLongestReason;
        while (end > 0 && Continuation(static_cast<unsigned char>(reason[end]))) --end;
        reason = reason.substr(0, end);
        cut = true;
    }
    if (!reason.empty()) {
        line += ' ';
        AppendPrintable(line, reason);
    }
    if (cut) line += "...";
    return line;
}

void ReportFailure(std::wstring_view destination, const CallFailure& failure) {
    // Passed as an argument to "%s" because the line carries outside text, in which a percent sign
    // must not act as a format.
    base::Log(base::Level::Info, base::kTelephony, "%s", FailureLine(destination, failure).c_str());
}

}  // namespace korvane::telephony
