#include "peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace korvane::e2e {

namespace {

bool Bindable(int type, int port) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(fd);
    return ok;
}

}  // namespace

int FreePorts(int count) {
    // Below the kernel's ephemeral range, where the services' own RTP ports land.
    static int next = 20000 + (getpid() % 400) * 30;
    for (int tries = 0; tries < 400; ++tries) {
        int port = next;
        next += count + 1;
        if (next > 32000) next = 20000;
        bool free = Bindable(SOCK_STREAM, port);
        for (int i = 0; free && i < count; ++i) free = Bindable(SOCK_DGRAM, port + i);
        if (free) return port;
    }
    return 0;
}

bool WaitBound(int port, std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (Bindable(SOCK_DGRAM, port))
        if (std::chrono::steady_clock::now() >= until) return false;
        else std::this_thread::sleep_for(10ms);
    return true;
}

Korvane::Korvane(const std::string& user)
    : m_process("korvane " + user, {KORVANE_HARNESS},
                {{"QT_QPA_PLATFORM", "offscreen"},
                 {"KORVANE_TELEPHONY_CONFIG", "/nonexistent/telephony.conf"},
                 {"KORVANE_TELEPHONY_SIP_PORT", "0"},
                 {"KORVANE_TELEPHONY_BIND_ADDRESS", "127.0.0.1"},
                 {"KORVANE_TELEPHONY_USER", user},
                 {"KORVANE_TELEPHONY_AUDIO", "test"},
                 {"KORVANE_TELEPHONY_VIDEO_SOURCE", "test"},
                 {"KORVANE_TELEPHONY_MEDIA_TIMEOUT", std::to_string(kMediaTimeoutSeconds)}}) {
    if (!m_process.WaitForOutput("ready", 15s)) return;
    auto line = m_process.WaitForError("korvane: telephony line sip:", 10s);
    if (line) m_destination = line->substr(line->find("sip:") + 4);
}

std::string Korvane::Do(const std::string& command, std::chrono::milliseconds timeout) {
    if (!m_process.Send(command)) return "no reply";
    auto reply = m_process.ReadLine(timeout);
    return reply ? *reply : "no reply";
}

bool Korvane::WaitPanel(const std::string& panel, std::chrono::milliseconds timeout) {
    return Do("wait-panel " + panel + " " + std::to_string(timeout.count()), timeout + 5s) == "panel " + panel;
}

bool Korvane::HoldsPanel(const std::string& panel, std::chrono::milliseconds hold) {
    // Waiting for a panel that cannot show ("none") times out after hold.
    std::string reply = Do("wait-panel none " + std::to_string(hold.count()), hold + 5s);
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
    while (now != expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        now = Do("windows");
    }
    return now;
}

Baresip::Baresip(int port) : m_port(port) {
    char tmpl[] = "/tmp/korvane-e2e-baresip-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    m_home = tmpl;
    std::filesystem::create_directories(m_home + "/.baresip");
    int rtp = FreePorts(12);
    std::ofstream(m_home + "/.baresip/config")
        << "poll_method epoll\n"
        << "sip_listen 127.0.0.1:" << port << "\n"
        << "net_interface 127.0.0.1\n"
        << "rtp_ports " << rtp << "-" << rtp + 11 << "\n"
        << "audio_source ausine,440\n"
        << "audio_player none\n"
        << "audio_alert none\n"
        // It hangs up a call whose RTP stops, so a call it keeps shows Korvane's media arriving.
        << "rtp_timeout " << kMediaTimeoutSeconds << "\n"
        << "module_path /usr/lib/baresip/modules\n"
        << "module stdio.so\n"
        // Opus alone: the sine source runs at 48 kHz only, which rules out G.711.
        << "module opus.so\n"
        << "module ausine.so\n"
        // Video: a moving CIF 30 fps test source over VP8, and a display that draws nowhere.
        << "video_source fakevideo,nil\n"
        << "video_display fakevideo,nil\n"
        << "video_size 352x288\n"
        << "video_fps 30\n"
        << "module vp8.so\n"
        << "module fakevideo.so\n"
        << "module_app account.so\n"
        << "module_app menu.so\n";
    std::ofstream(m_home + "/.baresip/accounts")
        << "<sip:bob@127.0.0.1:" << port << ">;regint=0;answermode=auto\n";
    m_process = std::make_unique<Process>("baresip", std::vector<std::string>{"baresip", "-f", m_home + "/.baresip"},
                                          Env{{"HOME", m_home}});
    m_ready = Saw("baresip is ready");
}

Baresip::~Baresip() {
    m_process.reset();
    if (!m_home.empty()) std::filesystem::remove_all(m_home);
}

bool Baresip::Saw(const std::string& text, std::chrono::milliseconds timeout) {
    return m_process && m_process->WaitForOutputSeen(text, timeout).has_value();
}

}  // namespace korvane::e2e
