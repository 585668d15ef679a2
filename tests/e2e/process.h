// A child process for end-to-end tests: its own environment additions, standard
// input as a pipe, standard output and error read line by line with deadlines.
// It dies with the test (parent-death signal) and is killed when let go of, so
// no run leaves processes behind; its transcript is printed if the test failed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace korvane::e2e {

using Env = std::vector<std::pair<std::string, std::string>>;

class Process {
public:
    // argv[0] is searched in PATH. With quietStdout its standard output is dropped
    // (programs that paint screens).
    Process(std::string tag, const std::vector<std::string>& argv, const Env& env = {}, bool quietStdout = false);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool Started() const { return m_pid > 0; }
    bool Send(const std::string& line);
    void CloseInput();
    // The next standard-output line, or nullopt on timeout or end of output.
    std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
    // Reads standard output until a line contains text; the line, or nullopt.
    std::optional<std::string> WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);
    // The first line, from the start, of standard output or error that contains
    // text; lines read with ReadLine count too.
    std::optional<std::string> WaitForOutputSeen(const std::string& text, std::chrono::milliseconds timeout);
    std::optional<std::string> WaitForError(const std::string& text, std::chrono::milliseconds timeout);
    // The exit status (128 + signal when killed by one), or nullopt if it was
    // still running by then (it is then killed).
    std::optional<int> Wait(std::chrono::milliseconds timeout);
    void Signal(int sig);
    void Kill();

private:
    // Reads what is available from both pipes within timeout; false when neither
    // gave anything.
    bool Pump(std::chrono::milliseconds timeout);
    void Split(std::string& buffer, std::vector<std::string>& lines, const char* stream);
    std::optional<std::string> Seen(const std::vector<std::string>& lines, const int& fd, const std::string& text,
                                    std::chrono::milliseconds timeout);

    std::string m_tag;
    pid_t m_pid = -1;
    int m_in = -1, m_out = -1, m_err = -1;
    std::string m_outBuffer, m_errBuffer;
    std::vector<std::string> m_outLines, m_errLines;
    size_t m_outRead = 0;
    std::vector<std::string> m_transcript;
};

}  // namespace korvane::e2e
