// Reading the settings file and its environment overrides.
#include "port/telephony/settings.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string_view>
#include <type_traits>
#include <utility>

#include "port/media/codecs.h"
#include "port/telephony/destination.h"

namespace korvane::telephony {

namespace {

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

// A value the line checks itself when it binds.
bool Unchecked(const std::string&) { return true; }
bool NotEmpty(const std::string& text) { return !text.empty(); }
bool IsAccount(const std::string& text) { return text.rfind("sip:", 0) == 0 && IsSipTarget(text, true); }
bool IsAuthUser(const std::string& text) {
    return !text.empty() && text.size() <= 64 && IsSipTarget(text + "@x", true);
}
bool IsServer(const std::string& text) { return IsSipTarget(text, false); }

// One key of the file (and its variable): how its value goes into the settings. `apply`
// leaves the settings as they were and says false when the value does not parse.
struct Setting {
    std::string_view key;
    std::function<bool(const std::string& value, Settings& s)> apply;
    const char* refusal = nullptr;  // a secret's: the warning gives this reason, not the value
    // What of a value that was taken was passed over, one warning each; null: nothing can be.
    std::function<std::vector<std::string>(const std::string& value)> remarks = nullptr;
    std::string expected = {};  // what the warning says the value must be, if anything
};

// The field a member pointer names, in the settings or in their account.
template <class Owner, class T>
T& Field(Settings& s, T Owner::*field) {
    if constexpr (std::is_same_v<Owner, Settings>) return s.*field;
    else return s.account.*field;
}

template <class Owner, class T>
Setting Number(std::string_view key, long min, long max, T Owner::*field) {
    return {key, [=](const std::string& value, Settings& s) {
                long n = 0;
                if (!ParseNumber(value, min, max, &n)) return false;
                Field(s, field) = static_cast<T>(n);
                return true;
            }};
}

// A number whose warning says its unit and range.
template <class Owner, class T>
Setting Quantity(std::string_view key, long min, long max, const char* unit, T Owner::*field) {
    Setting setting = Number(key, min, max, field);
    setting.expected = std::string(unit) + ", " + std::to_string(min) + " to " + std::to_string(max);
    return setting;
}

// Text taken as it is once `valid` accepts it.
template <class Owner>
Setting Text(std::string_view key, bool (*valid)(const std::string&), std::string Owner::*field,
             const char* refusal = nullptr) {
    return {key,
            [=](const std::string& value, Settings& s) {
                if (!valid(value)) return false;
                Field(s, field) = value;
                return true;
            },
            refusal};
}

// One of a few names, each standing for a value.
template <class Owner, class E>
Setting Choice(std::string_view key, E Owner::*field, std::vector<std::pair<std::string_view, E>> names) {
    return {key, [=, names = std::move(names)](const std::string& value, Settings& s) {
                for (const auto& [name, meaning] : names) {
                    if (value != name) continue;
                    Field(s, field) = meaning;
                    return true;
                }
                return false;
            }};
}

// first-last, room for at least one RTP and RTCP pair, below the last port
bool ApplyRtpPorts(const std::string& value, Settings& s) {
    long first = 0, last = 0;
    const size_t dash = value.find('-');
    if (dash == std::string::npos || !ParseNumber(Trim(value.substr(0, dash)), 1024, 65534, &first) ||
        !ParseNumber(Trim(value.substr(dash + 1)), 1024, 65534, &last) || first + 1 > last)
        return false;
    s.rtpPortFirst = static_cast<std::uint16_t>(first);
    s.rtpPortLast = static_cast<std::uint16_t>(last);
    return true;
}

// The names in a comma-separated list, trimmed, the empty ones left out.
std::vector<std::string> ListItems(const std::string& value) {
    std::vector<std::string> items;
    std::stringstream in(value);
    std::string item;
    while (std::getline(in, item, ','))
        if (std::string name = Trim(item); !name.empty()) items.push_back(std::move(name));
    return items;
}

// Codec names of one kind in our order of preference (any case): each that the registry
// has is taken once, by its registry name; an unknown one is passed over with a warning.
// A list with none known keeps the default.
Setting CodecList(std::string_view key, media::MediaKind kind, std::vector<std::string> Settings::*field) {
    return {key,
            [=](const std::string& value, Settings& s) {
                std::vector<std::string> names;
                for (const std::string& item : ListItems(value))
                    if (const media::Codec* codec = media::FindCodec(kind, item)) {
                        std::string name(codec->name);
                        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
                    }
                if (names.empty()) return false;
                s.*field = std::move(names);
                return true;
            },
            nullptr,
            [=](const std::string& value) {
                std::vector<std::string> unknown;
                for (const std::string& item : ListItems(value))
                    if (media::FindCodec(kind, item) == nullptr) unknown.push_back("no codec \"" + item + "\"; passed over");
                return unknown;
            }};
}

// Every key the service reads, in the order it reads (and reports) them.
const std::vector<Setting>& Table() {
    static const std::vector<Setting> table = {
        Number("sip_port", 0, 65535, &Settings::sipPort),
        Text("user", IsValidUser, &Settings::user),
        Text("bind_address", Unchecked, &Settings::bindAddress),
        Choice("audio", &Settings::audio,
               {{"auto", AudioMode::Auto}, {"device", AudioMode::Device}, {"test", AudioMode::Test}}),
        Choice("video_source", &Settings::videoSource,
               {{"auto", VideoSource::Auto}, {"camera", VideoSource::Camera}, {"test", VideoSource::Test}}),
        Number("media_timeout", 1, 3600, &Settings::mediaTimeoutSeconds),
        Number("ring_timeout", 1, 3600, &Settings::ringTimeoutSeconds),
        Choice("test_pattern", &Settings::testPattern, {{"moving", TestPattern::Moving}, {"still", TestPattern::Still}}),
        {"rtp_ports", ApplyRtpPorts},
        Text("account", IsAccount, &AccountSettings::account),
        Text("auth_user", IsAuthUser, &AccountSettings::authUser),
        Text("password", IsValidPassword, &AccountSettings::password, "empty, too long or with control characters"),
        Text("password_file", NotEmpty, &AccountSettings::passwordFile),
        Text("registrar", IsServer, &AccountSettings::registrar),
        Text("outbound_proxy", IsServer, &AccountSettings::outboundProxy),
        // Registrars refuse (423) or raise anything much shorter.
        Number("register_expires", 10, 86400, &AccountSettings::registerExpires),
        Choice("account_transport", &AccountSettings::transport,
               {{"udp", AccountTransport::Udp}, {"tcp", AccountTransport::Tcp}}),
        Choice("video_encoding", &Settings::videoEncoding,
               {{"quality", VideoEncoding::Quality}, {"fast", VideoEncoding::Fast}}),
        // Below the rate controller's floor a picture is not worth sending.
        Quantity("video_max_bitrate", 64, 20000, "kbit/s", &Settings::videoMaxBitrateKbps),
        Choice("media_encryption", &Settings::mediaEncryption,
               {{"none", MediaEncryption::None},
                {"best-effort", MediaEncryption::BestEffort},
                {"required", MediaEncryption::Required}}),
        Choice("key_exchange", &Settings::keyExchange, {{"sdes", KeyExchange::Sdes}, {"dtls", KeyExchange::Dtls}}),
        CodecList("audio_codecs", media::MediaKind::Audio, &Settings::audioCodecs),
        CodecList("video_codecs", media::MediaKind::Video, &Settings::videoCodecs),
        Choice("echo_cancellation", &Settings::echoCancellation, {{"on", true}, {"off", false}}),
        Choice("noise_suppression", &Settings::noiseSuppression, {{"on", true}, {"off", false}}),
    };
    return table;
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

std::vector<std::string_view> SettingKeys() {
    std::vector<std::string_view> keys;
    for (const Setting& setting : Table()) keys.push_back(setting.key);
    return keys;
}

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
    s.user = IsValidUser(loginName) ? loginName : "korvane";
    for (const Setting& setting : Table()) {
        const std::string key(setting.key);
        std::string value;
        if (auto e = env.find(EnvName(key)); e != env.end()) {
            value = e->second;
        } else if (auto f = file.find(key); f != file.end()) {
            value = f->second;
        } else {
            continue;
        }
        if (setting.apply(value, s)) {
            if (setting.remarks && warnings != nullptr)
                for (const std::string& remark : setting.remarks(value)) warnings->push_back(key + ": " + remark);
            continue;
        }
        if (warnings == nullptr) continue;
        // A secret is never repeated: its refusal says why instead.
        if (setting.refusal != nullptr) warnings->push_back("ignoring " + key + ": " + setting.refusal);
        else if (!setting.expected.empty())
            warnings->push_back("ignoring " + key + " = \"" + value + "\": not " + setting.expected);
        else warnings->push_back("ignoring " + key + " = \"" + value + "\"");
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
    for (const Setting& setting : Table()) {
        const std::string name = EnvName(std::string(setting.key));
        if (const char* v = std::getenv(name.c_str())) env[name] = v;
    }
    return LoadSettingsFrom(ConfigPath(), env, DefaultLogin(), warnings);
}

}  // namespace korvane::telephony
