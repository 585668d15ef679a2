/*
 * Fixes the settings shared by the benchmark's peers and wraps the waiting for, and quoting of,
 * their merged output.
 */
#include "peer_process.h"

#include <utility>

namespace korvane::bench {

ChildProcess::Options PeerOptions(std::vector<std::string> argv, Env env) {
    return {.argv = std::move(argv),
            .env = std::move(env),
            .out = test_support::Route::Read,
            .err = test_support::Route::Merge,
            .keepRead = 64};
}

std::optional<OutputLine> WaitFor(ChildProcess& peer, const std::string& text, std::chrono::milliseconds timeout) {
    return peer.WaitFor(test_support::Stream::Out, test_support::Containing(text), timeout);
}

std::string Tail(const ChildProcess& peer) {
    std::string text;
    // Eight lines fit well within the 64 that PeerOptions keeps, so lines already read by WaitFor
    // can still be quoted.
    for (const std::string& line : peer.LastLines(8)) text += "    | " + line + "\n";
    return text;
}

}  // namespace korvane::bench
