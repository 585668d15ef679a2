// Every settings key, from the file and from its variable: a valid value lands in its own
// field and nowhere else; an invalid one is reported and the default kept.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "port/telephony/settings.h"

namespace korvane::telephony {

// Readable failures: every field, by name.
void PrintTo(const Settings& s, std::ostream* out) {
    // GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
    // Settings, outside the unnamed one below. The password shows only as none or set, which keeps
    // its text out of test logs; two settings that differ only in that text therefore print alike.
    const AccountSettings& a = s.account;
    *out << "{sipPort " << s.sipPort << ", user " << s.user << ", bindAddress " << s.bindAddress << ", audio "
         << static_cast<int>(s.audio) << ", videoSource " << static_cast<int>(s.videoSource) << ", mediaTimeout "
         << s.mediaTimeoutSeconds << ", ringTimeout " << s.ringTimeoutSeconds << ", testPattern "
         << static_cast<int>(s.testPattern) << ", videoEncoding " << static_cast<int>(s.videoEncoding) << ", echoCancellation "
         << s.echoCancellation << ", noiseSuppression " << s.noiseSuppression << ", rtpPorts "
         << s.rtpPortFirst << "-" << s.rtpPortLast << ", account " << a.account << ", authUser " << a.authUser
         << ", password " << (a.password.empty() ? "none" : "set") << ", passwordFile " << a.passwordFile
         << ", registrar " << a.registrar << ", outboundProxy " << a.outboundProxy << ", registerExpires "
         << a.registerExpires << ", transport " << static_cast<int>(a.transport) << "}";
}

namespace {

// One row of the table. The expectation is a function applied to a copy of the defaults, so a row
// states only its own change and the rest of the settings is checked against the defaults.
struct KeyCase {
    std::string_view key;
    std::string valid;
    std::function<void(Settings&)> expect;  // what the valid value changes in the defaults
    std::optional<std::string> invalid;     // none: the key takes any text
};

// Built once, on first use, and shared by the tests. The keys are views of string literals, so
// they stay valid for the whole run; a key built at run time would need storage that lives as
// long.
const std::vector<KeyCase>& Cases() {
    static const std::vector<KeyCase> cases = {
        {"sip_port", "5070", [](Settings& s) { s.sipPort = 5070; }, "65536"},
        {"user", "alice.b-c_d", [](Settings& s) { s.user = "alice.b-c_d"; }, "a b"},
        {"bind_address", "192.0.2.10", [](Settings& s) { s.bindAddress = "192.0.2.10"; }, std::nullopt},
        {"audio", "device", [](Settings& s) { s.audio = AudioMode::Device; }, "loud"},
        {"video_source", "camera", [](Settings& s) { s.videoSource = VideoSource::Camera; }, "screen"},
        {"media_timeout", "3600", [](Settings& s) { s.mediaTimeoutSeconds = 3600; }, "3601"},
        {"ring_timeout", "1", [](Settings& s) { s.ringTimeoutSeconds = 1; }, "0"},
        {"test_pattern", "still", [](Settings& s) { s.testPattern = TestPattern::Still; }, "Still"},
        {"rtp_ports", "1024-1025",
         [](Settings& s) {
             // One key fills two fields, so both ends change here; leaving one out would fail the
             // comparison of the whole settings.
             s.rtpPortFirst = 1024;
             s.rtpPortLast = 1025;
         },
         "1023-2000"},
        {"account", "sip:alice@example.org", [](Settings& s) { s.account.account = "sip:alice@example.org"; },
         "sip:example.org"},
        {"auth_user", "alice-1", [](Settings& s) { s.account.authUser = "alice-1"; }, "alice@example.org"},
        {"password", "pw with spaces", [](Settings& s) { s.account.password = "pw with spaces"; }, "pw\twith tab"},
        {"password_file", "/run/pw", [](Settings& s) { s.account.passwordFile = "/run/pw"; }, ""},
        {"registrar", "registrar.example.org:5070",
         [](Settings& s) { s.account.registrar = "registrar.example.org:5070"; }, "sip:bad host"},
        {"outbound_proxy", "sip:proxy.example.org", [](Settings& s) { s.account.outboundProxy = "sip:proxy.example.org"; },
         "proxy.example.org:port"},
        {"register_expires", "10", [](Settings& s) { s.account.registerExpires = 10; }, "9"},
        {"account_transport", "tcp", [](Settings& s) { s.account.transport = AccountTransport::Tcp; }, "tls"},
        {"video_encoding", "fast", [](Settings& s) { s.videoEncoding = VideoEncoding::Fast; }, "fastest"},
        {"video_max_bitrate", "64", [](Settings& s) { s.videoMaxBitrateKbps = 64; }, "63"},
        {"media_encryption", "required", [](Settings& s) { s.mediaEncryption = MediaEncryption::Required; },
         "best_effort"},
        {"key_exchange", "dtls", [](Settings& s) { s.keyExchange = KeyExchange::Dtls; }, "zrtp"},
        {"audio_codecs", "PCMA, g722", [](Settings& s) { s.audioCodecs = {"PCMA", "G722"}; }, "g729,h264"},
        {"video_codecs", "h264", [](Settings& s) { s.videoCodecs = {"H264"}; }, "vp9"},
        // On unless turned off.
        {"echo_cancellation", "off", [](Settings& s) { s.echoCancellation = false; }, "no"},
        {"noise_suppression", "off", [](Settings& s) { s.noiseSuppression = false; }, "On"},
    };
    return cases;
}

// The environment name of a key: ring_timeout gives KORVANE_TELEPHONY_RING_TIMEOUT. Only a to z
// are shifted, whatever the locale; underscores and digits pass through. The arithmetic yields an
// int, hence the cast back to char.
std::string Variable(std::string_view key) {
    std::string name = "KORVANE_TELEPHONY_";
    for (char c : key) name += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return name;
}

// Comparing sets fails both ways: for a key added to the settings without a row here, and for a
// row whose key is gone. A set hides repeats, so the second check compares the list's length with
// the number of distinct keys.
TEST(SettingsTable, EveryKeyHasACase) {
    std::set<std::string_view> covered;
    for (const KeyCase& c : Cases()) covered.insert(c.key);
    const std::vector<std::string_view> keys = SettingKeys();
    EXPECT_EQ(covered, std::set<std::string_view>(keys.begin(), keys.end()));
    EXPECT_EQ(keys.size(), std::set<std::string_view>(keys.begin(), keys.end()).size()) << "a key read twice";
}

TEST(SettingsTable, EachKeyParsesIntoItsFieldOrKeepsTheDefault) {
    // Resolved with the same login argument as the calls below, so whatever depends on it is equal
    // on both sides of each comparison.
    const Settings defaults = ResolveSettings({}, {}, "login", nullptr);
    for (const KeyCase& c : Cases()) {
        SCOPED_TRACE(std::string(c.key));
        const std::string key(c.key);
        Settings expected = defaults;
        c.expect(expected);
        // Were the two equal, a key that is ignored altogether would still pass the checks below.
        // A failure here ends the test, leaving the later rows unchecked.
        ASSERT_NE(defaults, expected) << "the valid value is the default";

        // From the file and from the variable alike.
        for (bool fromEnv : {false, true}) {
            std::vector<std::string> warnings;
            // Exactly one entry, under the plain key for the file or the upper-case name for the
            // environment, so nothing else can account for a difference.
            const std::map<std::string, std::string> given = {{fromEnv ? Variable(key) : key, c.valid}};
            Settings s = fromEnv ? ResolveSettings({}, given, "login", &warnings)
                                 : ResolveSettings(given, {}, "login", &warnings);
            // Compares the settings as a whole, which also catches a value that lands in a second
            // field.
            EXPECT_EQ(expected, s) << (fromEnv ? "variable" : "file");
            EXPECT_TRUE(warnings.empty()) << (fromEnv ? "variable" : "file");
        }
        if (!c.invalid) continue;

        // An invalid variable wins over a valid file: the default stays, with one line.
        std::vector<std::string> warnings;
        // For sip_port the file says 5070 and the variable 65536: the result must be the default
        // port, not the file's 5070.
        Settings s = ResolveSettings({{key, c.valid}}, {{Variable(key), *c.invalid}}, "login", &warnings);
        EXPECT_EQ(defaults, s);
        ASSERT_EQ(1u, warnings.size());
        // The warning uses the plain key even though the bad value came through the variable.
        EXPECT_NE(std::string::npos, warnings[0].find("ignoring " + key)) << warnings[0];
        // A rejected password must not be repeated in the warning, since that would put a secret
        // in the log; for other keys the rejected text is quoted so the user can find it.
        if (key == "password") EXPECT_EQ(std::string::npos, warnings[0].find(*c.invalid)) << warnings[0];
        else EXPECT_NE(std::string::npos, warnings[0].find("\"" + *c.invalid + "\"")) << warnings[0];
    }
}

TEST(SettingsTable, ARateOutOfRangeSaysWhatItMustBe) {
    // 20001 is one past the upper limit. 800k begins with the default number, so the resulting
    // rate alone could not show whether it was refused or read as 800; the warning does.
    for (const char* value : {"20001", "0", "-5", "800k"}) {
        std::vector<std::string> warnings;
        const Settings s = ResolveSettings({{"video_max_bitrate", value}}, {}, "login", &warnings);
        EXPECT_EQ(800, s.videoMaxBitrateKbps);
        ASSERT_EQ(1u, warnings.size());
        EXPECT_EQ("ignoring video_max_bitrate = \"" + std::string(value) + "\": not kbit/s, 64 to 20000", warnings[0]);
    }
    // The upper limit itself is accepted.
    EXPECT_EQ(20000, ResolveSettings({{"video_max_bitrate", "20000"}}, {}, "login", nullptr).videoMaxBitrateKbps);
}

// A codec list is taken in its own order, by the registry's names, each codec once; a
// name no codec of the kind has is named once and passed over, and a list with none
// known keeps the default.
TEST(SettingsTable, CodecListsKeepTheirOrderAndPassOverUnknownNames) {
    struct Case {
        const char* key;
        const char* value;
        // In the spelling expected back, which may differ from the one given: OPUS comes back as
        // opus, h264 as H264.
        std::vector<std::string> taken;  // empty: the default kept
        std::vector<std::string> warnings;
    };
    const Settings defaults;
    // opus is refused for video because names are looked up by kind. When no name is known, one
    // warning covers the whole list, without a line for each name. Spaces around a name are
    // dropped, and empty entries bring no warning of their own.
    const Case cases[] = {
        {"video_codecs", "H264,vp8", {"H264", "VP8"}, {}},
        {"video_codecs", "vp8, h265 ,h264", {"VP8", "H264"}, {"video_codecs: no codec \"h265\"; passed over"}},
        {"video_codecs", "h264,H264,h264", {"H264"}, {}},
        {"video_codecs", "opus", {}, {"ignoring video_codecs = \"opus\""}},
        {"video_codecs", " , ,", {}, {"ignoring video_codecs = \" , ,\""}},
        {"audio_codecs", "pcmu,x,pcmu,y", {"PCMU"},
         {"audio_codecs: no codec \"x\"; passed over", "audio_codecs: no codec \"y\"; passed over"}},
        {"audio_codecs", "G722,OPUS", {"G722", "opus"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value);
        std::vector<std::string> warnings;
        const Settings s = ResolveSettings({{c.key, c.value}}, {}, "login", &warnings);
        const bool video = std::string_view(c.key) == "video_codecs";
        const std::vector<std::string>& defaulted = video ? defaults.videoCodecs : defaults.audioCodecs;
        EXPECT_EQ(c.taken.empty() ? defaulted : c.taken, video ? s.videoCodecs : s.audioCodecs);
        // Compared whole and in order, so an extra warning, such as one for a repeated codec,
        // fails too.
        EXPECT_EQ(c.warnings, warnings);
    }
    // Spelled out because the rows above only compare with whatever the defaults are; a change of
    // default codecs or their order has to be made here as well.
    EXPECT_EQ((std::vector<std::string>{"opus", "G722", "PCMU", "PCMA"}), defaults.audioCodecs);
    EXPECT_EQ((std::vector<std::string>{"VP8", "H264"}), defaults.videoCodecs);
}

}  // namespace
}  // namespace korvane::telephony
