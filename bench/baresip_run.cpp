#include "baresip_run.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <thread>

#include "child_process.h"
#include "proc_stats.h"

namespace korvane::bench {

namespace {

using std::chrono::milliseconds;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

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

// count consecutive ports free for UDP (and the first for TCP too), below the
// ephemeral range where Korvane's own ports land.
int FreePorts(int count) {
    static std::minstd_rand random(static_cast<unsigned>(getpid()));
    for (int tries = 0; tries < 200; ++tries) {
        int port = 33000 + static_cast<int>(random() % 5000) * 2;
        bool free = Bindable(SOCK_STREAM, port);
        for (int i = 0; free && i < count; ++i) free = Bindable(SOCK_DGRAM, port + i);
        if (free) return port;
    }
    return 0;
}

// One baresip with its own home: a line on 127.0.0.1, an Opus sine tone and (with
// video) the fake VP8 CIF 30 fps source and a display that draws nowhere.
class Baresip {
public:
    Baresip(const std::string& user, bool video) : m_user(user) {
        char tmpl[] = "/tmp/korvane-bench-baresip-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return;
        m_home = tmpl;
        m_port = FreePorts(1);
        int rtp = FreePorts(12);
        std::filesystem::create_directories(m_home + "/.baresip");
        std::ofstream config(m_home + "/.baresip/config");
        config << "poll_method epoll\n"
               << "sip_listen 127.0.0.1:" << m_port << "\n"
               << "net_interface 127.0.0.1\n"
               << "rtp_ports " << rtp << "-" << rtp + 11 << "\n"
               << "audio_source ausine,440\n"
               << "audio_player none\n"
               << "audio_alert none\n"
               << "module_path /usr/lib/baresip/modules\n"
               << "module stdio.so\n"
               // Opus alone: the sine source runs at 48 kHz only.
               << "module opus.so\n"
               << "module ausine.so\n";
        if (video)
            config << "video_source fakevideo,nil\n"
                   << "video_display fakevideo,nil\n"
                   << "video_size 352x288\n"
                   << "video_fps 30\n"
                   << "module vp8.so\n"
                   << "module fakevideo.so\n";
        config << "module_app account.so\n"
               << "module_app menu.so\n";
        config.close();
        std::ofstream(m_home + "/.baresip/accounts")
            << "<sip:" << user << "@127.0.0.1:" << m_port << ">;regint=0;answermode=auto\n";
        m_process = std::make_unique<ChildProcess>(std::vector<std::string>{"baresip", "-f", m_home + "/.baresip"},
                                                   Env{{"HOME", m_home}});
        m_ready = m_process->WaitFor("baresip is ready", milliseconds(10000)).has_value();
    }
    ~Baresip() {
        if (m_process) {
            m_process->Send("/quit");
            m_process->Stop();
        }
        if (!m_home.empty()) std::filesystem::remove_all(m_home);
    }

    bool Ready() const { return m_ready; }
    std::string Uri() const { return "sip:" + m_user + "@127.0.0.1:" + std::to_string(m_port); }
    ChildProcess& process() { return *m_process; }

private:
    std::string m_user;
    std::string m_home;
    int m_port = 0;
    std::unique_ptr<ChildProcess> m_process;
    bool m_ready = false;
};

bool OneCall(const Options& options, bool video, Baresip& caller, Baresip& callee, RunFigures& run,
             CallFigures& call) {
    auto note = [&](const std::string& text) {
        run.notes.push_back(text);
        return false;
    };
    ChildProcess& a = caller.process();
    ChildProcess& b = callee.process();
    ResetPeak(a.Pid());
    ResetPeak(b.Pid());
    auto aBefore = Sample(a.Pid()), bBefore = Sample(b.Pid());
    bool ok = true;
    Clock::time_point dialled = Clock::now();
    a.Send("/dial " + callee.Uri());
    auto established = a.WaitFor("Call established", milliseconds(5000));
    if (!established) {
        ok = note("call not established within 5 s:\n" + a.Tail());
    } else {
        call.setupMs = Ms(established->at - dialled);
        if (video) {
            // Logged when the first remote picture has been decoded and handed to the display.
            if (auto frame = a.WaitFor("video: receiving with resolution", milliseconds(options.frameTimeoutMs)))
                call.firstFrameMs = Ms(frame->at - established->at);
        }
        std::this_thread::sleep_until(established->at + milliseconds(options.holdMs));
    }
    a.Send("/hangup");
    // baresip's "terminated" line is left out for calls shorter than a second, so the
    // caller's hang-up and the callee's session end are what mark the end.
    if (!a.WaitFor("terminate call", milliseconds(5000))) ok = note("the caller did not end the call:\n" + a.Tail());
    if (!b.WaitFor("session closed", milliseconds(5000))) ok = note("the callee did not see the call end:\n" + b.Tail());
    std::this_thread::sleep_for(milliseconds(100));  // the BYE's response, and media teardown
    auto aAfter = Sample(a.Pid()), bAfter = Sample(b.Pid());
    if (aBefore && aAfter) {
        call.cpuCaller = aAfter->cpuSeconds - aBefore->cpuSeconds;
        call.peakCaller = aAfter->peakRssMb;
        call.rssCaller = aAfter->rssMb;
    }
    if (bBefore && bAfter) {
        call.cpuCallee = bAfter->cpuSeconds - bBefore->cpuSeconds;
        call.peakCallee = bAfter->peakRssMb;
        call.rssCallee = bAfter->rssMb;
    }
    return ok;
}

}  // namespace

RunFigures RunBaresip(const Options& options, bool video) {
    RunFigures run;
    run.name = "baresip";
    run.video = video;
    run.media = video ? "Opus + VP8 CIF 30 fps (ausine, fakevideo)" : "Opus only (ausine)";
    Baresip callee("alice", video);
    Baresip caller("bob", video);
    if (!callee.Ready() || !caller.Ready()) {
        run.notes.push_back("baresip did not start (is baresip-core installed?)");
        return run;
    }
    std::this_thread::sleep_for(milliseconds(300));
    auto idleA = Sample(caller.process().Pid()), idleB = Sample(callee.process().Pid());
    if (idleA) run.idleCaller = idleA->rssMb;
    if (idleB) run.idleCallee = idleB->rssMb;
    run.peakPerCall = ResetPeak(caller.process().Pid()) && ResetPeak(callee.process().Pid());
    run.ran = true;
    for (int i = 0; i < options.calls; ++i) {
        CallFigures call;
        if (OneCall(options, video, caller, callee, run, call)) run.calls.push_back(call);
        else ++run.failedCalls;
        if (run.failedCalls >= 3 && run.calls.empty()) {
            run.notes.push_back("giving up after 3 failed calls");
            break;
        }
    }
    return run;
}

}  // namespace korvane::bench
