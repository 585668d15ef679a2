/*
 * Starts the programs that take part in a call and talks to them through their pipes. A Korvane is
 * driven in lockstep, one command line in and one reply line out, and the panel and window waits
 * are built on that exchange. Constructors report failure by leaving their object not up or not
 * ready, so a test checks that before anything else.
 */
#include "peers.h"

#include <thread>

#include "tests/support/loopback_line_env.h"

namespace korvane::e2e {

Env HarnessEnv(const std::string& user, const std::string& address, const Env& extra) {
    Env env = test_support::LoopbackLineEnv(user, address);
    env.emplace_back("QT_QPA_PLATFORM", "offscreen");
    env.emplace_back("KORVANE_TELEPHONY_MEDIA_TIMEOUT", std::to_string(kMediaTimeoutSeconds));
    for (const auto& [name, value] : extra) {
        // Dropping the earlier entry first keeps each name in the list once, so a setting in extra
        // replaces the default, and the later of two equal names in extra wins.
        std::erase_if(env, [&](const auto& entry) { return entry.first == name; });
        env.emplace_back(name, value);
    }
    return env;
}

Korvane::Korvane(const std::string& user, const std::string& address, const Env& extra)
    : m_process("korvane " + user, {KORVANE_HARNESS}, HarnessEnv(user, address, extra)) {
    if (!m_process.WaitFor(Stream::Out, Containing("ready"), 15s)) return;
    auto line = m_process.Seen(Stream::Err, Containing("korvane: telephony line sip:"), 10s);
    if (!line) return;
    // The URI, then the other addresses when it listens on several.
    m_line = line->text;
    std::string uri = m_line.substr(m_line.find("sip:") + 4);
    m_destination = uri.substr(0, uri.find(' '));
}

std::string Korvane::Do(const std::string& command, std::chrono::milliseconds timeout) {
    // Replies carry no tag, so they match commands by order alone.
    if (!m_process.Send(command)) return "no reply";
    auto reply = m_process.ReadLine(Stream::Out, timeout);
    return reply ? reply->text : "no reply";
}

bool Korvane::WaitPanel(const std::string& panel, std::chrono::milliseconds timeout) {
    // The harness does the waiting; the extra 5 s lets its own "timeout panel" reply arrive before
    // the read gives up.
    return Do("wait-panel " + panel + " " + std::to_string(timeout.count()), timeout + 5s) == "panel " + panel;
}

bool Korvane::HoldsPanel(const std::string& panel, std::chrono::milliseconds hold) {
    // Waiting for a panel that cannot show ("none") times out after hold.
    std::string reply = Do("wait-panel none " + std::to_string(hold.count()), hold + 5s);
    // Judges the panel as the hold runs out. If all buttons vanish sooner, the harness answers
    // "panel none" at once and this is false.
    return reply == "timeout panel " + panel;
}

std::unique_ptr<Process> Sipp(const std::string& scenario, int port, const std::vector<std::string>& extra) {
    // -mp: its media port (and the next ones), distinct per test; -rtp_echo sends back what it gets.
    std::vector<std::string> argv{"sipp", "-sn", scenario, "-i", "127.0.0.1", "-p", std::to_string(port),
                                  "-mi", "127.0.0.1", "-mp", std::to_string(FreePorts(4)), "-rtp_echo",
                                  "-m", "1", "-nostdin", "-timeout", "30s", "-t", "u1"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<Process>("sipp " + scenario, argv, Env{}, true);
}

std::string Korvane::WaitWindows(const std::string& expected, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string now = Do("windows");
    // Returns the last reading even on timeout, so a failed comparison shows what the dialog had.
    while (now != expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        now = Do("windows");
    }
    return now;
}

Baresip::Baresip(int port, const std::string& videoCodec, const std::string& audioCodec,
                 const std::string& mediaEncryption)
    // It hangs up a call whose RTP stops, so a call it keeps shows Korvane's media arriving.
    : m_home({.user = "bob", .port = port, .video = true, .rtpTimeoutSeconds = kMediaTimeoutSeconds,
              .accountLine = {}, .mediaEncryption = mediaEncryption, .videoCodec = videoCodec,
              .audioCodec = audioCodec}) {
    // Without a home there is no process: Ready() stays false, and Command() and process() must
    // not be used.
    if (!m_home.Made()) return;
    m_process = std::make_unique<Process>("baresip", m_home.Command(), m_home.Environment());
    m_ready = Saw(std::string(test_support::kBaresipReady));
}

Baresip::Baresip(const std::string& user, const std::string& accountLine)
    : m_home({.user = user, .port = 0, .video = true, .rtpTimeoutSeconds = kMediaTimeoutSeconds,
              .accountLine = accountLine, .mediaEncryption = {}}) {
    if (!m_home.Made()) return;
    m_process = std::make_unique<Process>("baresip " + user, m_home.Command(), m_home.Environment());
    m_ready = Saw(std::string(test_support::kBaresipReady));
}

bool Baresip::Saw(const std::string& text, std::chrono::milliseconds timeout) {
    // The null check lets this answer false when no process was started.
    return m_process && m_process->Seen(Stream::Out, Containing(text), timeout).has_value();
}

}  // namespace korvane::e2e
