/*
 * Runs a command in a network namespace whose loopback has a token-bucket filter at its root, then
 * changes or reads that filter by running tc. The setup and the later change build their settings
 * in one place, so only the rate differs between them. The change and the counters act on lo of
 * the namespace the caller is in, so the caller has to have been started through the wrapped
 * command.
 */
#include "link_limit.h"

#include <unistd.h>

#include <chrono>
#include <regex>

#include "tests/support/child_process.h"

namespace korvane::bench {

namespace {

using test_support::ChildProcess;

// tbf as the design notes set it: a 16 kB bucket, and a queue of 200 ms at the rate.
std::string Tbf(int kbps) { return "tbf rate " + std::to_string(kbps) + "kbit burst 16kb latency 200ms"; }

std::optional<std::string> Run(std::vector<std::string> argv) {
    ChildProcess child({.argv = std::move(argv), .env = {}, .out = test_support::Route::Read,
                        .err = test_support::Route::Merge, .keepRead = std::nullopt});
    if (!child.Started()) return std::nullopt;
    std::string text;
    while (auto line = child.ReadLine(test_support::Stream::Out, std::chrono::milliseconds(5000)))
        text += line->text + "\n";
    auto status = child.Wait(std::chrono::milliseconds(5000));
    if (!status || *status != 0) return std::nullopt;
    return text;
}

}  // namespace

std::optional<std::vector<std::string>> InLimitedNamespace(int kbps, const std::vector<std::string>& argv,
                                                           std::string* why) {
    if (geteuid() != 0) {
        *why = "not root: a limited link needs a network namespace and tc";
        return std::nullopt;
    }
    for (const char* program : {"unshare", "ip", "tc"}) {
        if (std::string missing = test_support::MissingProgram(program); !missing.empty()) {
            *why = missing;
            return std::nullopt;
        }
    }
    // sh takes the word after its script as $0, so the second "sh" fills that place and argv
    // arrives as "$@", each word intact without quoting. The && chain keeps the command from
    // starting on an unlimited link.
    std::vector<std::string> wrapped{"unshare", "--net", "sh", "-c",
                                     "ip link set lo up && tc qdisc add dev lo root " + Tbf(kbps) +
                                         " && exec \"$@\"",
                                     "sh"};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return wrapped;
}

bool ChangeLinkLimit(int kbps) {
    std::vector<std::string> argv{"tc", "qdisc", "change", "dev", "lo", "root"};
    std::string tbf = Tbf(kbps);
    // No shell splits the words here: "tbf rate 500kbit" becomes three arguments. At the last word
    // find gives npos, which min turns into the size, so the loop ends.
    for (size_t start = 0; start < tbf.size();) {
        size_t end = std::min(tbf.find(' ', start), tbf.size());
        argv.push_back(tbf.substr(start, end - start));
        start = end + 1;
    }
    return Run(argv).has_value();
}

std::optional<LinkCounts> ReadLinkCounts() {
    auto text = Run({"tc", "-s", "qdisc", "show", "dev", "lo"});
    if (!text) return std::nullopt;
    static const std::regex counts("Sent [0-9]+ bytes ([0-9]+) pkt \\(dropped ([0-9]+)");
    std::smatch m;
    if (!std::regex_search(*text, m, counts)) return std::nullopt;
    return LinkCounts{std::stoull(m[1].str()), std::stoull(m[2].str())};
}

}  // namespace korvane::bench
