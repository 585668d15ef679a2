#include "process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace korvane::e2e {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

milliseconds Left(Clock::time_point until) {
    return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(until - Clock::now()));
}

}  // namespace

Process::Process(std::string tag, const std::vector<std::string>& argv, const Env& env, bool quietStdout)
    : m_tag(std::move(tag)) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    // Everything the child needs is prepared before fork: only async-signal-safe calls after it.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string var = *e;
        bool overridden = false;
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
        if (getppid() != parent) _exit(127);
        dup2(in[0], 0);
        if (quietStdout) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
        } else {
            dup2(out[1], 1);
        }
        dup2(err[1], 2);
        execvpe(args[0], args.data(), envp.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    m_in = in[1];
    m_out = out[0];
    m_err = err[0];
    if (m_pid < 0) {
        CloseInput();
        return;
    }
    std::string cmd;
    for (const std::string& a : argv) cmd += " " + a;
    m_transcript.push_back("$" + cmd);
}

Process::~Process() {
    Kill();
    // Whatever is still in the pipes belongs to the transcript.
    while (m_out >= 0 || m_err >= 0)
        if (!Pump(milliseconds(0))) break;
    if (::testing::Test::HasFailure()) {
        std::string all;
        for (const std::string& line : m_transcript) all += "[" + m_tag + "] " + line + "\n";
        std::fputs(all.c_str(), stderr);
    }
    CloseInput();
    if (m_out >= 0) close(m_out);
    if (m_err >= 0) close(m_err);
}

bool Process::Send(const std::string& line) {
    if (m_in < 0) return false;
    m_transcript.push_back("< " + line);
    std::string data = line + "\n";
    return write(m_in, data.data(), data.size()) == static_cast<ssize_t>(data.size());
}

void Process::CloseInput() {
    if (m_in >= 0) close(m_in);
    m_in = -1;
}

void Process::Split(std::string& buffer, std::vector<std::string>& lines, const char* stream) {
    for (size_t nl; (nl = buffer.find('\n')) != std::string::npos;) {
        lines.push_back(buffer.substr(0, nl));
        m_transcript.push_back(stream + lines.back());
        buffer.erase(0, nl + 1);
    }
}

bool Process::Pump(milliseconds timeout) {
    pollfd fds[2] = {{m_out, POLLIN, 0}, {m_err, POLLIN, 0}};
    if (m_out < 0 && m_err < 0) return false;
    if (poll(fds, 2, static_cast<int>(timeout.count())) <= 0) return false;
    bool got = false;
    for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char chunk[8192];
        ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
        int& fd = i == 0 ? m_out : m_err;
        if (n <= 0) {
            close(fd);
            fd = -1;
            continue;
        }
        got = true;
        if (i == 0) {
            m_outBuffer.append(chunk, static_cast<size_t>(n));
            Split(m_outBuffer, m_outLines, "> ");
        } else {
            m_errBuffer.append(chunk, static_cast<size_t>(n));
            Split(m_errBuffer, m_errLines, "! ");
        }
    }
    return got || m_out >= 0 || m_err >= 0;
}

std::optional<std::string> Process::ReadLine(milliseconds timeout) {
    auto until = Clock::now() + timeout;
    while (m_outRead >= m_outLines.size()) {
        if (m_out < 0 || Left(until).count() == 0) return std::nullopt;
        Pump(Left(until));
    }
    return m_outLines[m_outRead++];
}

std::optional<std::string> Process::WaitForOutput(const std::string& text, milliseconds timeout) {
    auto until = Clock::now() + timeout;
    while (auto line = ReadLine(Left(until)))
        if (line->find(text) != std::string::npos) return line;
    return std::nullopt;
}

std::optional<std::string> Process::Seen(const std::vector<std::string>& lines, const int& fd,
                                         const std::string& text, milliseconds timeout) {
    auto until = Clock::now() + timeout;
    for (size_t seen = 0;;) {
        for (; seen < lines.size(); ++seen)
            if (lines[seen].find(text) != std::string::npos) return lines[seen];
        if (fd < 0 || Left(until).count() == 0) return std::nullopt;
        Pump(Left(until));
    }
}

std::optional<std::string> Process::WaitForOutputSeen(const std::string& text, milliseconds timeout) {
    return Seen(m_outLines, m_out, text, timeout);
}

std::optional<std::string> Process::WaitForError(const std::string& text, milliseconds timeout) {
    return Seen(m_errLines, m_err, text, timeout);
}

std::optional<int> Process::Wait(milliseconds timeout) {
    if (m_pid < 0) return std::nullopt;
    auto until = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            m_transcript.push_back("exit " + std::to_string(code));
            return code;
        }
        if (Clock::now() >= until) {
            Kill();
            return std::nullopt;
        }
        // Keeps the pipes drained, so a chatty child never blocks on a full one.
        Pump(milliseconds(20));
        if (m_out < 0 && m_err < 0) std::this_thread::sleep_for(milliseconds(20));
    }
}

void Process::Signal(int sig) {
    if (m_pid > 0) kill(m_pid, sig);
}

void Process::Kill() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
    m_transcript.push_back("killed");
    m_pid = -1;
}

}  // namespace korvane::e2e
