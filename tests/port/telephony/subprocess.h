// A child process whose standard output is read line by line, with deadlines, and
// which is killed if it is still running when the test lets go of it: a
// test_support::ChildProcess that gets nothing on its standard input.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace korvane::telephony::testing {

class Subprocess {
public:
    // argv[0] is the program (searched in PATH); stderr goes to the test's stderr
    // unless quiet; `env` adds to, or overrides, the test's environment.
    explicit Subprocess(const std::vector<std::string>& argv, bool quiet = false, test_support::Env env = {});

    // The next line (without the newline), or nullopt on timeout or end of output.
    std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
    // Reads lines until one starts with prefix; returns it.
    std::optional<std::string> WaitFor(const std::string& prefix, std::chrono::milliseconds timeout);
    // The exit status, or nullopt if it had not exited by then (it is then killed).
    std::optional<int> Wait(std::chrono::milliseconds timeout) { return m_process.Wait(timeout); }
    void Kill() { m_process.Kill(); }

private:
    test_support::ChildProcess m_process;
};

}  // namespace korvane::telephony::testing
