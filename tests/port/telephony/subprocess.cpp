/*
 * Runs a child process through test_support::ChildProcess and hands its standard output back as
 * plain optional strings.
 */
#include "subprocess.h"

namespace korvane::telephony::testing {

namespace {

// An empty line comes back as an empty string, so callers must test the optional, not the text, to
// detect a missing line.
std::optional<std::string> Text(const std::optional<test_support::OutputLine>& line) {
    if (!line) return std::nullopt;
    return line->text;
}

}  // namespace

// Standard error is discarded or inherited, not merged, so diagnostics cannot match a WaitFor
// prefix.
Subprocess::Subprocess(const std::vector<std::string>& argv, bool quiet, test_support::Env env)
    : m_process({.argv = argv,
                 .env = std::move(env),
                 .out = test_support::Route::Read,
                 .err = quiet ? test_support::Route::Discard : test_support::Route::Inherit,
                 .keepRead = std::nullopt}) {
    // A child that reads its input then meets end of file instead of blocking.
    m_process.CloseInput();
}

std::optional<std::string> Subprocess::ReadLine(std::chrono::milliseconds timeout) {
    return Text(m_process.ReadLine(test_support::Stream::Out, timeout));
}

std::optional<std::string> Subprocess::WaitFor(const std::string& prefix, std::chrono::milliseconds timeout) {
    return Text(m_process.WaitFor(test_support::Stream::Out, test_support::StartingWith(prefix), timeout));
}

}  // namespace korvane::telephony::testing
