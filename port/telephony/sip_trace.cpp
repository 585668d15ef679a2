/*
 * Turns SIP packets and SDP bodies into single debug log lines. Both paths cut their text with
 * NextLine, which shortens a view in place, and pass what came from the packet or body through
 * AppendPrintable. SIP keeps just the first line and the Call-ID, while SDP goes through
 * MaskSdpSecrets line by line before anything is joined. The Trace functions check the log level
 * first and do the logging; the functions that build text return strings and keep no state.
 */
#include "port/telephony/sip_trace.h"

#include <cstdio>

#include "port/base/log.h"

namespace korvane::telephony {

namespace {

// Of a first line or a Call-ID from the network: enough for any real one.
constexpr std::size_t kMostShown = 512;
constexpr std::string_view kMasked = "***";

// ASCII only and independent of the locale. Bytes above 0x7F pass unchanged, whereas std::tolower
// is undefined for a negative char.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameLetters(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

// Where `part` (lower case) first appears in `text` at or after `from`, in any case.
std::size_t FindLetters(std::string_view text, std::string_view part, std::size_t from = 0) {
    // Adding to i rather than subtracting from text.size() keeps the unsigned arithmetic from
    // wrapping when the text is shorter than the part; the loop then doesn't run.
    for (std::size_t i = from; i + part.size() <= text.size(); ++i)
        if (SameLetters(text.substr(i, part.size()), part)) return i;
    return std::string_view::npos;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Control characters from the network become \xNN: a trace stays one harmless line.
void AppendPrintable(std::string& out, std::string_view text, std::size_t most = std::string_view::npos) {
    // The limit counts input bytes, before escaping: 512 control characters come out as 2048.
    // Bytes from 0x80 up are copied as they are, so UTF-8 text survives.
    const std::string_view shown = text.substr(0, most);
    for (char c : shown) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u != 0x7F) {
            out += c;
            continue;
        }
        // Backslash, x, two hex digits and the terminating NUL.
        char escaped[5];
        std::snprintf(escaped, sizeof escaped, "\\x%02X", u);
        out += escaped;
    }
    if (shown.size() < text.size()) out += "...";
}

// Splits off the next line, without its CR LF or LF.
std::string_view NextLine(std::string_view& text, std::string_view* ending = nullptr) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // Consumes at least one character of any non-empty text, which is what ends the callers'
    // loops. Without an LF the whole rest is the line, and `ending` is empty.
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    const bool cr = !line.empty() && line.back() == '\r';
    if (cr) line.remove_suffix(1);
    if (ending != nullptr) *ending = lf == std::string_view::npos ? "" : cr ? "\r\n" : "\n";
    return line;
}

// u=<uri>: the password of a user:password@ in it.
std::string MaskUriPassword(std::string_view line) {
    const std::size_t scheme = line.find("://");
    if (scheme == std::string_view::npos) return std::string(line);
    const std::size_t authority = scheme + 3;
    const std::size_t at = line.find('@', authority);
    const std::size_t path = line.find('/', authority);
    const std::size_t colon = line.find(':', authority);
    if (at == std::string_view::npos || path < at || colon > at) return std::string(line);
    return std::string(line.substr(0, colon + 1)) + std::string(kMasked) + std::string(line.substr(at));
}

std::string MaskLine(std::string_view line) {
    if (line.size() >= 2 && Lower(line[0]) == 'u' && line[1] == '=') return MaskUriPassword(line);
    // k=<method>:<key>; k=prompt carries none.
    if (line.size() >= 2 && Lower(line[0]) == 'k' && line[1] == '=') {
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return std::string(line);
        return std::string(line.substr(0, colon + 1)) + std::string(kMasked);
    }
    if (line.size() < 2 || Lower(line[0]) != 'a' || line[1] != '=') return std::string(line);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::string(line);  // a flag, no value
    const std::string_view name = line.substr(2, colon - 2);
    if (SameLetters(name, "crypto")) {
        // a=crypto:<tag> <suite> inline:<key|lifetime|mki>[;inline:...] [session params]
        std::string masked(line);
        // Each key runs to the next blank, so further keys joined by semicolons vanish under one
        // mask. The search resumes behind the mask because the replacement changes the string's
        // length, and finds an inline: that follows a blank.
        for (std::size_t at = FindLetters(masked, "inline:"); at != std::string::npos;
             at = FindLetters(masked, "inline:", at)) {
            at += 7;
            std::size_t end = masked.find_first_of(" \t", at);
            if (end == std::string::npos) end = masked.size();
            masked.replace(at, end - at, kMasked);
            at += kMasked.size();
        }
        return masked;
    }
    // Looked for anywhere in the attribute's name, not in its value: a=ice-pwd:abc becomes
    // a=ice-pwd:***, while a=label:key stays whole.
    for (std::string_view secret : {"pwd", "pass", "secret", "key"})
        if (FindLetters(name, secret) != std::string_view::npos)
            return std::string(line.substr(0, colon + 1)) + std::string(kMasked);
    return std::string(line);
}

const char* Name(SdpTrace what) {
    switch (what) {
        case SdpTrace::OfferSent: return "offer sent";
        case SdpTrace::OfferReceived: return "offer received";
        case SdpTrace::AnswerSent: return "answer sent";
        case SdpTrace::AnswerReceived: return "answer received";
    }
    return "";
}

bool Tracing() { return base::LogLevel() <= base::Level::Debug; }

}  // namespace

std::string SipTraceLine(bool sent, std::string_view transport, std::string_view peer, std::string_view packet) {
    // CRLFs before a message are to be ignored, and alone they only keep a connection open.
    std::string_view first;
    while (!packet.empty() && first.empty()) first = NextLine(packet);
    if (first.empty()) return {};
    std::string_view callId;
    bool found = false;
    while (!packet.empty() && !found) {
        const std::string_view header = NextLine(packet);
        // Stopping here keeps a body line that looks like a Call-ID header from being taken for
        // one.
        if (header.empty()) break;  // the body follows
        const std::size_t colon = header.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = Trim(header.substr(0, colon));
        // "i" is the compact form of Call-ID. The name was trimmed because blanks may stand before
        // the colon.
        found = SameLetters(name, "call-id") || SameLetters(name, "i");
        if (found) callId = Trim(header.substr(colon + 1));
    }
    std::string line = sent ? "sent " : "received ";
    AppendPrintable(line, first, kMostShown);
    if (found) {
        line += " (Call-ID ";
        AppendPrintable(line, callId, kMostShown);
        line += ")";
    } else {
        line += " (no Call-ID)";
    }
    line += sent ? " to " : " from ";
    line += peer;
    line += " over ";
    line += transport;
    return line;
}

void TraceSip(bool tx, sip_transp tp, const sa* src, const sa* dst, const std::uint8_t* packet, std::size_t size,
              void*) {
    if (!Tracing() || packet == nullptr) return;
    const sa* peer = tx ? dst : src;
    char address[64] = "?";
    // %J is libre's own format for an address with its port, so the standard snprintf can't
    // replace this call.
    if (peer != nullptr) re_snprintf(address, sizeof address, "%J", peer);
    const std::string line =
        SipTraceLine(tx, sip_transp_name(tp), address, {reinterpret_cast<const char*>(packet), size});
    if (!line.empty()) base::Log(base::Level::Debug, base::kTelephony, "sip %s", line.c_str());
}

std::string MaskSdpSecrets(std::string_view sdp) {
    std::string masked;
    masked.reserve(sdp.size());
    while (!sdp.empty()) {
        std::string_view ending;
        const std::string_view line = NextLine(sdp, &ending);
        masked += MaskLine(line);
        masked += ending;
    }
    return masked;
}

std::string SdpTraceLine(SdpTrace what, std::string_view sdp) {
    std::string line = std::string("sdp ") + Name(what) + ":";
    // Masked while the line breaks are still there, since MaskLine knows a secret by how its line
    // starts. The string must outlive `rest`, which points into it.
    const std::string masked = MaskSdpSecrets(sdp);
    std::string_view rest = masked;
    const char* separator = " ";
    while (!rest.empty()) {
        const std::string_view sdpLine = NextLine(rest);
        if (sdpLine.empty()) continue;
        line += separator;
        AppendPrintable(line, sdpLine);
        separator = " | ";
    }
    return line;
}

void TraceSdp(SdpTrace what, std::string_view sdp) {
    if (Tracing()) base::Log(base::Level::Debug, base::kTelephony, "%s", SdpTraceLine(what, sdp).c_str());
}

void TraceSdp(SdpTrace what, const mbuf* sdp) {
    // Checked here as well as in the overload, so that the buffer's text isn't fetched when
    // nothing will be logged.
    if (Tracing()) TraceSdp(what, libre::Text(sdp));
}

}  // namespace korvane::telephony
