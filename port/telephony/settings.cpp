// Reading the settings file and its environment overrides.
#include "port/telephony/settings.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "port/telephony/destination.h"

namespace korvane::telephony {

namespace {

// ResolveSettings walks this list, not the file's map, so a misspelt key in the file is passed
// over without a warning. A key added here also needs a branch there: without one its value is
// looked up and dropped silently.
constexpr const char* kKeys[] = {"sip_port",       "user",          "bind_address",  "audio",
                                 "video_source",   "media_timeout", "ring_timeout",  "test_pattern",
                                 "rtp_ports",      "account",       "auth_user",     "password",
                                 "password_file",  "registrar",     "outbound_proxy", "register_expires",
                                 "account_transport", "video_encoding"};
constexpr size_t kMaxPassword = 256;

// Taking '\r' as blank makes a file with CRLF line ends read like one with LF. Blanks inside the
// text stay.
std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// sip_port becomes KORVANE_TELEPHONY_SIP_PORT.
std::string EnvName(const std::string& key) {
    std::string name = "KORVANE_TELEPHONY_";
    for (char c : key) name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

// Digits only, so a sign, a blank or a hex prefix fails. *out is written only on success.
bool ParseNumber(const std::string& text, long min, long max, long* out) {
    // Nine digits reach 999999999 at most, which fits even a 32-bit long, so std::stol cannot
    // throw.
    if (text.empty() || text.size() > 9) return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    long v = std::stol(text);
    if (v < min || v > max) return false;
    *out = v;
    return true;
}

// The user part goes into the line's URI and every From header.
bool IsValidUser(const std::string& user) {
    // The loop below would let an empty name through, hence the test here.
    if (user.empty() || user.size() > 64) return false;
    for (char c : user)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
    return true;
}

// A SIP URI or host[:port] the line can send to: the destination parser's rules.
bool IsSipTarget(const std::string& text, bool needsUser) {
    // Widened byte by byte, without decoding UTF-8.
    std::wstring wide(text.begin(), text.end());
    auto d = ParseDestination(wide);
    return d && (!needsUser || !d->user.empty());
}

// Length counts bytes. Bytes from 0x80 up pass, so UTF-8 passwords work; without the cast a signed
// char would make them negative and refuse them as control characters.
bool IsValidPassword(const std::string& password) {
    if (password.empty() || password.size() > kMaxPassword) return false;
    for (char c : password)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    return true;
}

// Whether anyone but the owner may read the file.
bool OthersCanRead(const std::string& path) {
    // Mode 0640 gives true, 0600 false. A file that cannot be examined counts as not readable by
    // others, so it brings no warning.
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

// The account database comes before USER, which only serves a user id without an entry. An empty
// result is fine: ResolveSettings then falls back to its fixed name.
std::string DefaultLogin() {
    if (const passwd* pw = getpwuid(geteuid()); pw != nullptr && pw->pw_name != nullptr) return pw->pw_name;
    if (const char* u = std::getenv("USER")) return u;
    return {};
}

std::string ConfigPath() {
    // Taken even when set to nothing: the empty path then makes LoadSettingsFrom read no file at
    // all. An empty XDG_CONFIG_HOME, by contrast, counts as unset.
    if (const char* p = std::getenv("KORVANE_TELEPHONY_CONFIG")) return p;
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && *x != '\0')
        return std::string(x) + "/korvane/telephony.conf";
    if (const char* h = std::getenv("HOME")) return std::string(h) + "/.config/korvane/telephony.conf";
    return {};
}

}  // namespace

// A key given twice keeps its last value, whichever section it stands in.
std::map<std::string, std::string> ParseIni(const std::string& text) {
    std::map<std::string, std::string> values;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        line = Trim(line);
        // Comment signs count only at the start of a line; a '#' further on belongs to the value.
        if (line.empty() || line[0] == '#' || line[0] == ';' || line[0] == '[') continue;
        // Split at the first '=', so "password = a=b" gives "a=b".
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = Trim(line.substr(0, eq));
        // Keys match in any case, since kKeys is in lower case; values keep theirs.
        for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        values[key] = Trim(line.substr(eq + 1));
    }
    return values;
}

Settings ResolveSettings(const std::map<std::string, std::string>& file,
                         const std::map<std::string, std::string>& env, const std::string& loginName,
                         std::vector<std::string>* warnings) {
    Settings s;
    // A login name with, say, a backslash or a blank in it cannot stand in the URI. A valid `user`
    // key replaces either choice below.
    s.user = IsValidUser(loginName) ? loginName : "korvane";
    for (const char* key : kKeys) {
        std::string value;
        // A variable that is set hides the file's value even when it is empty or wrong: with "abc"
        // in the environment and sip_port = 5080 in the file, the port stays at the default 5060.
        // Values from the environment are not trimmed here.
        if (auto e = env.find(EnvName(key)); e != env.end()) {
            value = e->second;
        } else if (auto f = file.find(key); f != file.end()) {
            value = f->second;
        } else {
            continue;
        }
        std::string k = key;
        long n = 0;
        bool ok = true;
        if (k == "sip_port") {
            ok = ParseNumber(value, 0, 65535, &n);
            if (ok) s.sipPort = static_cast<std::uint16_t>(n);
        } else if (k == "user") {
            ok = IsValidUser(value);
            if (ok) s.user = value;
        } else if (k == "bind_address") {
            s.bindAddress = value;  // checked when the line binds
        } else if (k == "audio") {
            if (value == "auto") s.audio = AudioMode::Auto;
            else if (value == "device") s.audio = AudioMode::Device;
            else if (value == "test") s.audio = AudioMode::Test;
            else ok = false;
        } else if (k == "video_source") {
            if (value == "auto") s.videoSource = VideoSource::Auto;
            else if (value == "camera") s.videoSource = VideoSource::Camera;
            else if (value == "test") s.videoSource = VideoSource::Test;
            else ok = false;
        } else if (k == "test_pattern") {
            if (value == "moving") s.testPattern = TestPattern::Moving;
            else if (value == "still") s.testPattern = TestPattern::Still;
            else ok = false;
        } else if (k == "video_encoding") {
            if (value == "quality") s.videoEncoding = VideoEncoding::Quality;
            else if (value == "fast") s.videoEncoding = VideoEncoding::Fast;
            else ok = false;
        } else if (k == "rtp_ports") {
            // first-last, room for at least one RTP and RTCP pair, below the last port
            long first = 0, last = 0;
            const size_t dash = value.find('-');
            // Blanks around the dash are allowed. "20000-20001" is the smallest kind of range that
            // passes, "20000-20000" fails. Both ends are parsed before either is stored, so a
            // half-good range changes nothing.
            ok = dash != std::string::npos && ParseNumber(Trim(value.substr(0, dash)), 1024, 65534, &first) &&
                 ParseNumber(Trim(value.substr(dash + 1)), 1024, 65534, &last) && first + 1 <= last;
            if (ok) {
                s.rtpPortFirst = static_cast<std::uint16_t>(first);
                s.rtpPortLast = static_cast<std::uint16_t>(last);
            }
        } else if (k == "media_timeout") {
            ok = ParseNumber(value, 1, 3600, &n);
            if (ok) s.mediaTimeoutSeconds = static_cast<int>(n);
        } else if (k == "ring_timeout") {
            ok = ParseNumber(value, 1, 3600, &n);
            if (ok) s.ringTimeoutSeconds = static_cast<int>(n);
        } else if (k == "account") {
            // IsSipTarget alone would also take an address without the scheme; here the lower-case
            // "sip:" prefix is required, and a user part too.
            ok = value.rfind("sip:", 0) == 0 && IsSipTarget(value, true);
            if (ok) s.account.account = value;
        } else if (k == "auth_user") {
            // The dummy host "x" lets the destination parser judge a bare user name: "alice" is
            // tried as "alice@x".
            ok = !value.empty() && value.size() <= 64 && IsSipTarget(value + "@x", true);
            if (ok) s.account.authUser = value;
        } else if (k == "password") {
            // A refused password leaves the field empty, so LoadSettingsFrom still turns to
            // password_file.
            ok = IsValidPassword(value);
            if (ok) s.account.password = value;
        } else if (k == "password_file") {
            ok = !value.empty();
            if (ok) s.account.passwordFile = value;
        } else if (k == "registrar" || k == "outbound_proxy") {
            ok = IsSipTarget(value, false);
            if (ok) (k == "registrar" ? s.account.registrar : s.account.outboundProxy) = value;
        } else if (k == "register_expires") {
            // Registrars refuse (423) or raise anything much shorter.
            ok = ParseNumber(value, 10, 86400, &n);
            if (ok) s.account.registerExpires = static_cast<int>(n);
        } else if (k == "account_transport") {
            if (value == "udp") s.account.transport = AccountTransport::Udp;
            else if (value == "tcp") s.account.transport = AccountTransport::Tcp;
            else ok = false;
        }
        // The password itself is never repeated.
        if (!ok && warnings != nullptr)
            warnings->push_back(k == "password" ? "ignoring password: empty, too long or with control characters"
                                                : "ignoring " + k + " = \"" + value + "\"");
    }
    return s;
}

Settings LoadSettingsFrom(const std::string& configPath, const std::map<std::string, std::string>& env,
                          const std::string& loginName, std::vector<std::string>* warnings) {
    std::map<std::string, std::string> file;
    if (!configPath.empty()) {
        // A settings file that is absent or cannot be opened is no error: the defaults and the
        // environment apply, without a warning.
        std::ifstream in(configPath);
        if (in) {
            std::stringstream text;
            text << in.rdbuf();
            file = ParseIni(text.str());
        }
    }
    // Asks the file's own map, not the resolved settings, so the warning comes even when the
    // environment overrides that password.
    if (file.count("password") != 0 && OthersCanRead(configPath) && warnings != nullptr)
        warnings->push_back(configPath + " holds a password and other users can read it (chmod 600 it)");
    Settings s = ResolveSettings(file, env, loginName, warnings);
    AccountSettings& a = s.account;
    // A valid `password` wins over `password_file` wherever each was set, even a file's password
    // over a password_file from the environment.
    if (a.password.empty() && !a.passwordFile.empty()) {
        std::ifstream in(a.passwordFile);
        std::string first;
        // A file with no bytes in it fails here as unreadable; one whose first line is blank gets
        // as far as IsValidPassword.
        if (!in || !std::getline(in, first)) {
            if (warnings != nullptr) warnings->push_back("cannot read password_file " + a.passwordFile);
        } else {
            // Only the '\r' of a CRLF line end goes, which would otherwise be refused as a control
            // character. Blanks are kept as part of the password, unlike in the settings file.
            if (!first.empty() && first.back() == '\r') first.pop_back();
            if (IsValidPassword(first)) a.password = std::move(first);
            else if (warnings != nullptr)
                warnings->push_back("password_file " + a.passwordFile +
                                    ": first line empty, too long or with control characters");
            if (OthersCanRead(a.passwordFile) && warnings != nullptr)
                warnings->push_back(a.passwordFile + " holds a password and other users can read it (chmod 600 it)");
        }
    }
    return s;
}

Settings LoadSettings(std::vector<std::string>* warnings) {
    std::map<std::string, std::string> env;
    // Only variables that are set enter the map, so ResolveSettings can tell an unset one from an
    // empty one.
    for (const char* key : kKeys)
        if (const char* v = std::getenv(EnvName(key).c_str())) env[EnvName(key)] = v;
    return LoadSettingsFrom(ConfigPath(), env, DefaultLogin(), warnings);
}

}  // namespace korvane::telephony
