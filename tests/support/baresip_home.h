// baresip as a peer on loopback, with a private home that holds its configuration
// and account and is removed again when let go of: SIP on 127.0.0.1, a sine tone
// over Opus (or G.722) and, with video, a moving CIF 30 fps test picture over VP8 (or
// H.264); it shows and plays nothing, answers calls at once and reads commands on
// standard input.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.h"

namespace korvane::test_support {

struct BaresipSetup {
    std::string user;                      // the account: sip:user@127.0.0.1:port
    int port = 0;                          // its SIP port; 0 takes a free one
    bool video = true;
    std::optional<int> rtpTimeoutSeconds;  // it hangs up a call whose RTP stops that long
    std::string accountLine;               // replaces the unregistered account on 127.0.0.1
    // Its account's mediaenc (srtp, srtp-mand, srtp-mandf) with the srtp module loaded;
    // empty: media in the clear.
    std::string mediaEncryption;
    // The one codec of each kind it loads: "vp8" or "avcodec" (libavcodec's H.264), "opus"
    // or "g722".
    std::string videoCodec = "vp8";
    std::string audioCodec = "opus";
};

// What baresip prints once it takes commands.
inline constexpr std::string_view kBaresipReady = "baresip is ready";

class BaresipHome {
public:
    explicit BaresipHome(BaresipSetup setup);
    ~BaresipHome();
    BaresipHome(const BaresipHome&) = delete;
    BaresipHome& operator=(const BaresipHome&) = delete;

    // False when the home could not be made, or baresip lacks a module it loads.
    bool Made() const { return !m_home.empty(); }
    int Port() const { return m_setup.port; }
    // The first of the twelve UDP ports its media take.
    int FirstRtpPort() const { return m_rtp; }
    std::string Uri() const { return "sip:" + m_setup.user + "@127.0.0.1:" + std::to_string(m_setup.port); }

    // How to start baresip on this home.
    std::vector<std::string> Command() const { return {"baresip", "-f", m_home + "/.baresip"}; }
    Env Environment() const { return {{"HOME", m_home}}; }

private:
    BaresipSetup m_setup;
    std::string m_home;
    int m_rtp = 0;
};

}  // namespace korvane::test_support
