/*
 * Runs a child with its standard output on a pipe and reads that pipe a line at a time against a
 * deadline. ReadLine gathers chunks in m_buffer and WaitFor draws on it, so lines WaitFor passes
 * over are gone. Wait and Kill both reap the child and then set m_pid to -1, which keeps a later
 * call from signalling a pid the system has since reused.
 */
#include "subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char** environ;

namespace korvane::telephony::testing {

Subprocess::Subprocess(const std::vector<std::string>& argv, bool quiet) {
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy on descriptor 1 loses close-on-exec, so it alone survives into the child; both
    // original ends close at exec.
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (quiet) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&m_pid, args[0], &actions, nullptr, args.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Held open here, this end would keep ReadLine from seeing end of file after the child exits.
    close(pipefd[1]);
    m_out = pipefd[0];
}

Subprocess::~Subprocess() {
    Kill();
    if (m_out >= 0) close(m_out);
}

std::optional<std::string> Subprocess::ReadLine(std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The buffer comes before the clock, so a spent timeout still yields a line already read.
        // From "a\nb\nc", two calls give "a" and "b"; "c" waits for its newline.
        if (size_t nl = m_buffer.find('\n'); nl != std::string::npos) {
            std::string line = m_buffer.substr(0, nl);
            m_buffer.erase(0, nl + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0 || m_out < 0) return std::nullopt;
        pollfd p{m_out, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        char chunk[4096];
        ssize_t n = read(m_out, chunk, sizeof chunk);
        if (n <= 0) return std::nullopt;
        m_buffer.append(chunk, static_cast<size_t>(n));
    }
}

std::optional<std::string> Subprocess::WaitFor(const std::string& prefix, std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // One deadline covers all the lines passed over, rather than starting anew with each.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        auto line = ReadLine(left);
        if (!line) return std::nullopt;
        if (line->rfind(prefix, 0) == 0) return line;
    }
}

std::optional<int> Subprocess::Wait(std::chrono::milliseconds timeout) {
    if (m_pid < 0) return std::nullopt;
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            m_pid = -1;
            // A child ended by a signal gives 128 plus its number: SIGKILL, 9, gives 137.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() >= until) {
            Kill();
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void Subprocess::Kill() {
    if (m_pid < 0) return;
    kill(m_pid, SIGKILL);
    // SIGKILL cannot be caught, so this wait ends soon; without it the child would stay a zombie.
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
}

}  // namespace korvane::telephony::testing
