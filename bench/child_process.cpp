/*
 * Runs a peer program and turns its output into timed lines. The constructor forks it with two
 * pipes and starts a reader thread, which splits what arrives into lines and puts them in m_lines
 * for WaitFor and in m_tail for Tail; m_mutex guards both, and m_changed wakes the waiter on new
 * lines or end of output. Stop has to come before the reader is joined, since the reader runs
 * until the output pipe closes.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace korvane::bench {

// A failed pipe or fork leaves m_pid below zero and no reader running, so callers check Started();
// a program that cannot be executed still counts as started and just ends its output.
ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Env& env) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return;
    }
    // Prepared before fork: only async-signal-safe calls in the child.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string var = *e;
        bool overridden = false;
        // The "=" in the match keeps an override of PATH from also dropping a variable called
        // PATHS.
        for (const auto& kv : env) overridden = overridden || var.rfind(kv.first + "=", 0) == 0;
        if (!overridden) vars.push_back(var);
    }
    for (const auto& [key, value] : env) vars.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (std::string& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    pid_t parent = getpid();
    m_pid = fork();
    if (m_pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal covers the time after prctl; a parent that died between fork and prctl
        // shows as a changed parent pid.
        if (getppid() != parent) _exit(127);
        // dup2 clears close-on-exec on the copies, so they outlive exec while the pipes' own
        // descriptors do not.
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        execvpe(args[0], args.data(), envp.data());
        _exit(127);
    }
    close(in[0]);
    // The parent's copy of the write end would keep Read from seeing end of file once the child is
    // gone.
    close(out[1]);
    if (m_pid < 0) {
        close(in[1]);
        close(out[0]);
        return;
    }
    m_in = in[1];
    m_reader = std::thread([this, fd = out[0]] { Read(fd); });
}

ChildProcess::~ChildProcess() {
    Stop();
    if (m_reader.joinable()) m_reader.join();
}

void ChildProcess::Read(int fd) {
    std::string buffer;
    char chunk[4096];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        Clock::time_point now = Clock::now();
        buffer.append(chunk, static_cast<size_t>(n));
        // baresip redraws its status line with carriage returns: they end lines too.
        size_t start = 0;
        std::lock_guard lock(m_mutex);
        for (size_t end; (end = buffer.find_first_of("\r\n", start)) != std::string::npos; start = end + 1) {
            if (end == start) continue;
            std::string text = buffer.substr(start, end - start);
            m_tail.push_back(text);
            if (m_tail.size() > 64) m_tail.pop_front();
            m_lines.push_back({std::move(text), now});
        }
        // A line cut off by the chunk's end waits here for its rest: "ab\ncd" queues "ab" and
        // keeps "cd".
        buffer.erase(0, start);
        m_changed.notify_all();
    }
    close(fd);
    std::lock_guard lock(m_mutex);
    m_eof = true;
    m_changed.notify_all();
}

bool ChildProcess::Send(const std::string& line) {
    if (m_in < 0) return false;
    std::string data = line + "\n";
    return write(m_in, data.data(), data.size()) == static_cast<ssize_t>(data.size());
}

std::optional<OutputLine> ChildProcess::WaitFor(const std::string& text, std::chrono::milliseconds timeout) {
    auto until = Clock::now() + timeout;
    std::unique_lock lock(m_mutex);
    for (;;) {
        while (!m_lines.empty()) {
            // Lines passed over are gone, so waits must follow the order in which the texts are
            // printed.
            OutputLine line = std::move(m_lines.front());
            m_lines.pop_front();
            if (line.text.find(text) != std::string::npos) return line;
        }
        if (m_eof) return std::nullopt;
        if (m_changed.wait_until(lock, until) == std::cv_status::timeout && m_lines.empty()) return std::nullopt;
    }
}

std::string ChildProcess::Tail(size_t lines) {
    std::lock_guard lock(m_mutex);
    std::string text;
    size_t from = m_tail.size() > lines ? m_tail.size() - lines : 0;
    for (size_t i = from; i < m_tail.size(); ++i) text += "    | " + m_tail[i] + "\n";
    return text;
}

void ChildProcess::Stop(std::chrono::milliseconds grace) {
    // End of input asks our peers to leave; what is still there after grace is killed.
    if (m_in >= 0) {
        close(m_in);
        m_in = -1;
    }
    if (m_pid <= 0) return;
    auto until = Clock::now() + grace;
    for (;;) {
        if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) break;
        if (Clock::now() >= until) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m_pid = -1;
}

}  // namespace korvane::bench
