// A child process for the call benchmark: standard input as a pipe, standard output
// and error merged and read by a thread that stamps each line when it arrives, so
// times taken from a peer's output do not depend on when the benchmark looks.
// The child dies with the benchmark (parent-death signal) and is killed when let go of.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace korvane::bench {

using Clock = std::chrono::steady_clock;
using Env = std::vector<std::pair<std::string, std::string>>;

struct OutputLine {
    std::string text;
    Clock::time_point at;  // when the reader got it
};

class ChildProcess {
public:
    // argv[0] is searched in PATH; env adds to (or overrides) the benchmark's environment.
    ChildProcess(const std::vector<std::string>& argv, const Env& env);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }
    bool Send(const std::string& line);
    // Consumes lines until one contains text; that line, or nullopt on timeout or end.
    std::optional<OutputLine> WaitFor(const std::string& text, std::chrono::milliseconds timeout);
    // The last lines seen, for explaining a failure.
    std::string Tail(size_t lines = 8);
    // Closes its input, then kills it if it has not gone within grace.
    void Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(1500));

private:
    void Read(int fd);

    pid_t m_pid = -1;
    int m_in = -1;
    std::thread m_reader;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<OutputLine> m_lines;
    std::deque<std::string> m_tail;
    bool m_eof = false;
};

}  // namespace korvane::bench
