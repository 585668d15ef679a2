// The service's settings: an INI file with an environment override for every key.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::telephony {

enum class AudioMode { Auto, Device, Test };
enum class VideoSource { Auto, Camera, Test };
enum class TestPattern { Moving, Still };
enum class VideoEncoding { Quality, Fast };

enum class AccountTransport { Udp, Tcp };

// Whether a call's media are encrypted: never, whenever the far end can, or always (a
// call that cannot be is refused).
enum class MediaEncryption { None, BestEffort, Required };
// How the keys of encrypted media are agreed, in our offers.
enum class KeyExchange { Sdes, Dtls };

// A SIP account the line registers and routes through. Empty `account`: none, and the
// line calls and is called by address only.
struct AccountSettings {
    std::string account;        // address of record, sip:alice@example.org
    std::string authUser;       // defaults to the account's user part
    std::string password;       // never printed, logged or put into an error
    std::string passwordFile;   // read by LoadSettings into `password`
    std::string registrar;      // sip:host[:port]; defaults to the account's domain
    std::string outboundProxy;  // empty: requests go to the registrar
    int registerExpires = 600;
    AccountTransport transport = AccountTransport::Udp;

    bool operator==(const AccountSettings&) const = default;
};

struct Settings {
    std::string user;            // user part of the line's URI
    std::uint16_t sipPort = 5060;  // 0: any free port
    std::string bindAddress;     // empty: the host's primary address
    AudioMode audio = AudioMode::Auto;
    VideoSource videoSource = VideoSource::Auto;
    int mediaTimeoutSeconds = 30;
    int ringTimeoutSeconds = 120;  // an incoming call not answered by then is refused with 480
    AccountSettings account;
    // What the test source sends: a moving, labelled pattern, or one still picture.
    TestPattern testPattern = TestPattern::Moving;
    // How hard the video encoder works: `fast` spends less CPU for a less sharp moving picture.
    VideoEncoding videoEncoding = VideoEncoding::Quality;
    // On the microphone and speaker of a call: the far end's voice taken out of what the
    // microphone hears, and the room's steady noise.
    bool echoCancellation = true;
    bool noiseSuppression = true;
    // The even ports RTP may take (RTCP the next one up); both inclusive.
    std::uint16_t rtpPortFirst = 16384;
    std::uint16_t rtpPortLast = 32766;
    // The most the video may carry each way, kbit/s: what the encoder starts at and never
    // passes, and what our SDP says we take.
    int videoMaxBitrateKbps = 800;
    MediaEncryption mediaEncryption = MediaEncryption::BestEffort;
    KeyExchange keyExchange = KeyExchange::Sdes;
    // The codecs offered and taken, by the codec registry's names, in our order of preference.
    std::vector<std::string> audioCodecs = {"opus", "G722", "PCMU", "PCMA"};
    std::vector<std::string> videoCodecs = {"VP8", "H264"};

    bool operator==(const Settings&) const = default;
};

// Every key the file may hold, each of which KORVANE_TELEPHONY_<KEY> overrides.
std::vector<std::string_view> SettingKeys();

// `key = value` lines; '#' and ';' start comments; [sections] are ignored.
std::map<std::string, std::string> ParseIni(const std::string& text);

// Reads the file and the environment. A value that does not parse keeps the default
// and adds a line to *warnings.
Settings LoadSettings(std::vector<std::string>* warnings);

// The same from given sources, for tests: `file` as ParseIni gives it, `env` looked up
// by variable name.
// Pure: `password_file` is only named here, not read.
Settings ResolveSettings(const std::map<std::string, std::string>& file,
                         const std::map<std::string, std::string>& env, const std::string& loginName,
                         std::vector<std::string>* warnings);

// LoadSettings with the file's path and the environment given: reads the settings file
// and the password file, and reports either when others can read the password in it.
Settings LoadSettingsFrom(const std::string& configPath, const std::map<std::string, std::string>& env,
                          const std::string& loginName, std::vector<std::string>* warnings);

}  // namespace korvane::telephony
