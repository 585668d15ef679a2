// A child process of a test or benchmark program: its own environment additions,
// standard input as a pipe, standard output and error read by a thread into one log
// of lines stamped when they arrive, so times taken from a peer's output do not
// depend on when the caller looks. It dies with its parent (parent-death signal)
// and is killed when let go of, so no run leaves processes behind.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "unique_fd.h"

namespace korvane::test_support {

using Clock = std::chrono::steady_clock;
using Env = std::vector<std::pair<std::string, std::string>>;

// Where one of the child's standard streams goes.
enum class Route {
    Read,     // a pipe that this process reads
    Merge,    // standard error only: wherever standard output goes, as one stream
    Discard,  // /dev/null (programs that paint screens)
    Inherit,  // wherever this process's own goes
};

enum class Stream { Out, Err };

struct OutputLine {
    std::string text;
    Clock::time_point at;  // when the reader got it
};

// Whether a line is the one waited for.
using LineMatch = std::function<bool(std::string_view line)>;
LineMatch Containing(std::string text);
LineMatch StartingWith(std::string prefix);

// Why the program cannot be started, naming its Debian package where it is one of the
// suites' peers; empty when it is installed.
std::string MissingProgram(const std::string& program);

class ChildProcess {
public:
    struct Options {
        std::vector<std::string> argv;  // argv[0] is searched in PATH
        Env env;                        // adds to, or overrides, this process's environment
        Route out = Route::Read;
        Route err = Route::Read;
        // How many entries already read the log keeps; unset keeps them all. A program
        // that measures its own memory bounds it.
        std::optional<std::size_t> keepRead;
    };

    explicit ChildProcess(Options options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }

    // One line to its standard input.
    bool Send(const std::string& line);
    void CloseInput();

    // Lines end at a newline or a carriage return (status lines redrawn in place);
    // empty ones are skipped.
    // The next unread line of the stream, or nullopt on timeout or once the stream ended.
    std::optional<OutputLine> ReadLine(Stream stream, std::chrono::milliseconds timeout);
    // Reads the stream's lines until one matches; that line, or nullopt.
    std::optional<OutputLine> WaitFor(Stream stream, const LineMatch& match, std::chrono::milliseconds timeout);
    // The first line of the stream since its start that matches, read or not.
    std::optional<OutputLine> Seen(Stream stream, const LineMatch& match, std::chrono::milliseconds timeout);

    // The exit status (128 + signal when a signal ended it), or nullopt if it was
    // still running by then (it is then killed).
    std::optional<int> Wait(std::chrono::milliseconds timeout);
    // Closes its input, which asks our peers to leave, and kills it if it has not
    // gone within grace.
    void Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(1500));
    void Signal(int sig);
    void Kill();
    // Kills it if it still runs and takes in what it left in the pipes: the log is
    // complete from then on. Letting go of it does this too.
    void Finish();

    // The log in order: "$ command", "< input", "> output", "! error", then
    // "exit N" or "killed".
    std::vector<std::string> Transcript() const;
    // The last lines of its output and error, in order.
    std::vector<std::string> LastLines(std::size_t count) const;

private:
    enum class Kind { Command, Input, Out, Err, End };
    struct Entry {
        Kind kind;
        OutputLine line;
    };

    void Read(UniqueFd out, UniqueFd err);
    void TakeLines(std::string& pending, Stream stream, Clock::time_point at);
    void Log(Kind kind, std::string text, Clock::time_point at = Clock::now());
    void Trim();
    std::optional<OutputLine> TakeNext(Stream stream);

    pid_t m_pid = -1;
    UniqueFd m_in;
    UniqueFd m_wake;  // readable once the reader is to stop after draining the pipes
    std::thread m_reader;
    std::optional<std::size_t> m_keepRead;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Entry> m_log;
    std::size_t m_dropped = 0;             // entries trimmed off the front of the log
    std::array<std::size_t, 2> m_next{};   // per stream: where its next unread line may be
    std::array<bool, 2> m_open{};          // per stream: still being read
};

}  // namespace korvane::test_support
