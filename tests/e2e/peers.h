// The parties of end-to-end calls on loopback: Korvane under the harness, sipp
// and baresip, each in its own process with its own ports.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "process.h"
#include "tests/support/baresip_home.h"
#include "tests/support/loopback_ports.h"

namespace korvane::e2e {

using namespace std::chrono_literals;

// Seconds without RTP or RTCP after which Korvane ends a call; the tests hold
// calls longer than this to show that media flows.
inline constexpr int kMediaTimeoutSeconds = 3;
inline constexpr std::chrono::milliseconds kHoldLongerThanTimeout{5000};

using test_support::FreePorts;
using test_support::WaitBound;

// The harness's environment: the loopback line's, offscreen, the short media timeout,
// then `extra` (which wins).
Env HarnessEnv(const std::string& user, const std::string& address = "127.0.0.1", const Env& extra = {});

// A Korvane driven through the harness: dialog up, line listening on the loopback
// address (127.0.0.1 unless given; empty: every address, as with no settings) with a
// test tone and a silent sink; `extra` adds settings (an account).
class Korvane {
public:
    explicit Korvane(const std::string& user, const std::string& address = "127.0.0.1", const Env& extra = {});

    bool Up() const { return !m_destination.empty(); }
    // user@127.0.0.1:port (user@[::1]:port), what a caller types.
    const std::string& Destination() const { return m_destination; }
    // sip:user@127.0.0.1:port
    std::string Uri() const { return "sip:" + m_destination; }
    // The line it printed on standard error.
    const std::string& Line() const { return m_line; }

    // Sends one command; its reply, or "no reply".
    std::string Do(const std::string& command, std::chrono::milliseconds timeout = 5s);
    // True once the panel shows panel (e.g. "END"), within timeout.
    bool WaitPanel(const std::string& panel, std::chrono::milliseconds timeout = 5s);
    // True if the panel still shows panel after holding for that long.
    bool HoldsPanel(const std::string& panel, std::chrono::milliseconds hold);
    std::string Panel() { return Do("panel"); }
    // Polls the dialog's video windows ("windows" command) until they read expected,
    // within timeout; the last reading.
    std::string WaitWindows(const std::string& expected, std::chrono::milliseconds timeout = 5s);

    Process& process() { return m_process; }

private:
    Process m_process;
    std::string m_line;
    std::string m_destination;
};

// Four media ports of its own (audio and video, RTP and RTCP) for one Korvane: the
// setting's range ends past the last pair, as rtp_ports reads it.
struct MediaPorts {
    int first = 0;
    MediaPorts() {
        const int free = FreePorts(6);
        first = free % 2 == 0 ? free : free + 1;
    }
    // The settings for them, and media_encryption as given.
    Env Setting(const std::string& encryption) const {
        return {{"KORVANE_TELEPHONY_RTP_PORTS", std::to_string(first) + "-" + std::to_string(first + 4)},
                {"KORVANE_TELEPHONY_MEDIA_ENCRYPTION", encryption}};
    }
    void AddTo(std::set<int>* ports) const {
        for (int p = first; p < first + 4; ++p) ports->insert(p);
    }
};

// sipp with one call of a built-in scenario, echoing the RTP it receives.
std::unique_ptr<Process> Sipp(const std::string& scenario, int port, const std::vector<std::string>& extra = {});

// baresip with a private home and configuration: listens on 127.0.0.1:port,
// sends a sine tone over Opus and a test picture over VP8, shows and plays nothing,
// answers calls at once, reads commands on standard input.
class Baresip {
public:
    // With `videoCodec` and `audioCodec` as the one module of each kind it loads
    // (test_support::BaresipSetup), and `mediaEncryption` as its account's mediaenc, empty
    // for the clear.
    explicit Baresip(int port, const std::string& videoCodec = "vp8", const std::string& audioCodec = "opus",
                     const std::string& mediaEncryption = "");
    // Registered as `user` through the proxy, with the account line given (baresip's syntax).
    Baresip(const std::string& user, const std::string& accountLine);

    bool Ready() const { return m_ready; }
    std::string Uri() const { return m_home.Uri(); }
    // Its media ports, every one it may take.
    std::set<int> MediaPorts() const {
        std::set<int> ports;
        for (int p = m_home.FirstRtpPort(); p < m_home.FirstRtpPort() + 12; ++p) ports.insert(p);
        return ports;
    }
    bool Command(const std::string& command) { return m_process->Send(command); }
    // Waits for a line of its output, from its start, that contains text.
    bool Saw(const std::string& text, std::chrono::milliseconds timeout = 10s);
    Process& process() { return *m_process; }

private:
    test_support::BaresipHome m_home;  // outlives the process
    std::unique_ptr<Process> m_process;
    bool m_ready = false;
};

}  // namespace korvane::e2e
