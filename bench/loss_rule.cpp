/*
 * Drives the nft command line to put a private table on the output hook, and reads its counters
 * back from the text nft prints. Install builds the table step by step under a name held by the
 * LossRule object, Read lists it while that object lives, and the destructor deletes it. Ownership
 * of the table is therefore the non-empty name, which a move hands on.
 */
#include "loss_rule.h"

#include <unistd.h>

#include <chrono>
#include <regex>
#include <vector>

#include "tests/support/child_process.h"

namespace korvane::bench {

namespace {

using test_support::ChildProcess;

// Runs nft with the arguments; its output, or nullopt when it failed.
std::optional<std::string> Nft(std::vector<std::string> args) {
    args.insert(args.begin(), "nft");
    ChildProcess nft({.argv = args, .env = {}, .out = test_support::Route::Read, .err = test_support::Route::Merge, .keepRead = std::nullopt});
    if (!nft.Started()) return std::nullopt;
    std::string text;
    while (auto line = nft.ReadLine(test_support::Stream::Out, std::chrono::milliseconds(5000)))
        text += line->text + "\n";
    auto status = nft.Wait(std::chrono::milliseconds(5000));
    if (!status || *status != 0) return std::nullopt;
    return text;
}

}  // namespace

std::optional<LossRule> LossRule::Install(int percent, int firstPort, int lastPort, std::string* why) {
    if (geteuid() != 0) {
        *why = "not root: the loss rule needs to change the packet filter";
        return std::nullopt;
    }
    if (std::string missing = test_support::MissingProgram("nft"); !missing.empty()) {
        *why = missing;
        return std::nullopt;
    }
    // The object exists before the first nft command, so a failure halfway still ends in the
    // destructor. The process id keeps the tables of two running benchmarks apart.
    LossRule rule("korvane_bench_" + std::to_string(getpid()));
    const std::string ports = std::to_string(firstPort) + "-" + std::to_string(lastPort);
    const std::string& t = rule.m_table;
    // Order matters: the plain counter precedes the drop rule, so it also counts datagrams dropped
    // next. With percent 5, the random numbers 0 to 4 out of 0 to 99 drop.
    bool ok = Nft({"add", "table", "inet", t}) &&
              Nft({"add", "chain", "inet", t, "out", "{", "type", "filter", "hook", "output", "priority", "0", ";",
                   "}"}) &&
              Nft({"add", "rule", "inet", t, "out", "oifname", "lo", "udp", "dport", ports, "counter"}) &&
              Nft({"add", "rule", "inet", t, "out", "oifname", "lo", "udp", "dport", ports, "numgen", "random",
                   "mod", "100", "<", std::to_string(percent), "counter", "drop"});
    if (!ok) {
        *why = "nft refused the rule (does the kernel have nf_tables?)";
        return std::nullopt;  // the destructor removes what was made
    }
    return rule;
}

LossRule::LossRule(LossRule&& other) noexcept : m_table(std::exchange(other.m_table, {})) {}

LossRule::~LossRule() {
    if (!m_table.empty()) Nft({"delete", "table", "inet", m_table});
}

std::optional<LossRule::Counts> LossRule::Read() const {
    auto text = Nft({"list", "table", "inet", m_table});
    if (!text) return std::nullopt;
    static const std::regex counter("counter packets ([0-9]+)");
    std::vector<std::uint64_t> values;
    for (auto it = std::sregex_iterator(text->begin(), text->end(), counter); it != std::sregex_iterator(); ++it)
        values.push_back(std::stoull((*it)[1].str()));
    // Values come in rule order, matched then dropped; the second counter sits behind the random
    // test, so it counts drops alone.
    if (values.size() != 2) return std::nullopt;
    return Counts{values[0], values[1]};
}

}  // namespace korvane::bench
