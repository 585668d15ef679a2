// How the call benchmark runs its peers (see test_support::ChildProcess): standard
// output and error as one stream of stamped lines, and only the latest lines kept
// once read, so that a long run's log does not grow the benchmark, which measures
// its own memory too.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace korvane::bench {

using test_support::ChildProcess;
using test_support::Clock;
using test_support::Env;
using test_support::OutputLine;

ChildProcess::Options PeerOptions(std::vector<std::string> argv, Env env = {});

// Reads the peer's lines until one contains text; that line, or nullopt on timeout or end.
std::optional<OutputLine> WaitFor(ChildProcess& peer, const std::string& text, std::chrono::milliseconds timeout);

// The peer's last lines, indented, for a note that explains a failure.
std::string Tail(const ChildProcess& peer);

}  // namespace korvane::bench
