#include "figures.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>

namespace korvane::bench {

namespace {

using Pick = std::function<std::optional<double>(const CallFigures&)>;

std::optional<double> Median(const RunFigures& run, const Pick& pick) {
    std::vector<double> values;
    for (const CallFigures& c : run.calls)
        if (auto v = pick(c)) values.push_back(*v);
    if (values.empty()) return std::nullopt;
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string Format(double value, const char* format) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// The median over the calls, or why there is none.
std::string Cell(const RunFigures& run, const Pick& pick, const char* format, const std::string& missing) {
    if (!run.ran) return "n/a (not run)";
    if (run.calls.empty()) return "n/a (no call completed)";
    auto median = Median(run, pick);
    return median ? Format(*median, format) : missing;
}

std::string Pair(const RunFigures& run, const Pick& a, const Pick& b, const char* format) {
    std::string x = Cell(run, a, format, "n/a"), y = Cell(run, b, format, "n/a");
    return x.rfind("n/a (", 0) == 0 ? x : x + " / " + y;
}

std::optional<double> Sum(std::optional<double> a, std::optional<double> b) {
    if (!a || !b) return std::nullopt;
    return *a + *b;
}

std::string Idle(const RunFigures& run, std::optional<double> RunFigures::*which) {
    if (!(run.*which)) return "n/a";
    return Format(*(run.*which), "%.1f");
}

// Resident after the first call and after the last one: the first call loads what every
// call needs, so growth is counted from there.
std::string Growth(const RunFigures& run, std::optional<double> CallFigures::*which) {
    if (!run.ran || run.calls.size() < 2) return "n/a (fewer than 2 calls)";
    auto first = run.calls.front().*which, last = run.calls.back().*which;
    if (!first || !last) return "n/a";
    return Format(*first, "%.1f") + " -> " + Format(*last, "%.1f") + " (" + Format(*last - *first, "%+.1f") + ")";
}

}  // namespace

void PrintTable(const Options& options, const RunFigures& k, const RunFigures& b) {
    std::string noVideoK = k.video ? "n/a (no remote frame)" : "n/a (no video)";
    std::string noVideoB = b.video ? "n/a (no remote frame)" : "n/a (no video)";
    std::string peak = "peak resident per call, caller / callee (MB)";
    if (!k.peakPerCall || !b.peakPerCall) peak = "peak resident (VmHWM, whole run where not resettable), caller / callee (MB)";
    int n = options.calls;
    struct Row {
        std::string figure, korvane, baresip, target;
    };
    std::vector<Row> rows = {
        {"media on each call", k.ran ? k.media : "-", b.ran ? b.media : "-", "two-way CIF 30 fps video"},
        {"calls measured / failed", std::to_string(k.calls.size()) + " / " + std::to_string(k.failedCalls),
         std::to_string(b.calls.size()) + " / " + std::to_string(b.failedCalls), "-"},
        {"call set-up, INVITE sent to connected (ms)",
         Cell(k, [](const CallFigures& c) { return c.setupMs; }, "%.2f", "n/a"),
         Cell(b, [](const CallFigures& c) { return c.setupMs; }, "%.2f", "n/a"), "<= 2 ms"},
        {"answer to first remote frame painted (ms)",
         Cell(k, [](const CallFigures& c) { return c.firstFrameMs; }, "%.1f", noVideoK),
         Cell(b, [](const CallFigures& c) { return c.firstFrameMs; }, "%.1f", noVideoB), "<= 150 ms"},
        {"answer to video render CME_STREAM_ACTIVE (ms)",
         Cell(k, [](const CallFigures& c) { return c.streamActiveMs; }, "%.1f", noVideoK), "-", "-"},
        {"remote frames painted per second, caller's window",
         Cell(k, [](const CallFigures& c) { return c.paintedFps; }, "%.1f", k.video ? "n/a (hold too short)" : noVideoK),
         "-", "30 (CIF 30 fps)"},
        {"capture to display, caller's window (ms)",
         Cell(k, [](const CallFigures& c) { return c.captureToDisplayMs; }, "%.1f",
              k.video ? "n/a (no stamped frame read)" : noVideoK),
         "n/a (baresip's sources carry no stamp)", "<= 60 ms"},
        {"CPU per call, both ends (s)",
         Cell(k, [](const CallFigures& c) { return Sum(c.cpuCaller, c.cpuCallee); }, "%.2f", "n/a"),
         Cell(b, [](const CallFigures& c) { return Sum(c.cpuCaller, c.cpuCallee); }, "%.2f", "n/a"),
         "<= baresip's"},
        {"CPU per call, caller / callee (s)",
         Pair(k, [](const CallFigures& c) { return c.cpuCaller; }, [](const CallFigures& c) { return c.cpuCallee; },
              "%.2f"),
         Pair(b, [](const CallFigures& c) { return c.cpuCaller; }, [](const CallFigures& c) { return c.cpuCallee; },
              "%.2f"),
         "-"},
        {peak,
         Pair(k, [](const CallFigures& c) { return c.peakCaller; }, [](const CallFigures& c) { return c.peakCallee; },
              "%.1f"),
         Pair(b, [](const CallFigures& c) { return c.peakCaller; }, [](const CallFigures& c) { return c.peakCallee; },
              "%.1f"),
         "-"},
        {"resident idle, listening: callee (MB)", Idle(k, &RunFigures::idleCallee), Idle(b, &RunFigures::idleCallee),
         "<= 80 MB"},
        {"resident idle: caller (MB)", Idle(k, &RunFigures::idleCaller), Idle(b, &RunFigures::idleCaller), "<= 80 MB"},
        {"resident after call 1 -> " + std::to_string(n) + ", callee (MB)", Growth(k, &CallFigures::rssCallee),
         Growth(b, &CallFigures::rssCallee), "no growth over 100 calls"},
        {"resident after call 1 -> " + std::to_string(n) + ", caller (MB)", Growth(k, &CallFigures::rssCaller),
         Growth(b, &CallFigures::rssCaller), "no growth over 100 calls"},
    };
    size_t w[4] = {6, 7, 7, 6};
    for (const Row& r : rows) {
        w[0] = std::max(w[0], r.figure.size());
        w[1] = std::max(w[1], r.korvane.size());
        w[2] = std::max(w[2], r.baresip.size());
        w[3] = std::max(w[3], r.target.size());
    }
    auto line = [&](const std::string& a, const std::string& b2, const std::string& c, const std::string& d) {
        std::printf("| %-*s | %-*s | %-*s | %-*s |\n", static_cast<int>(w[0]), a.c_str(), static_cast<int>(w[1]),
                    b2.c_str(), static_cast<int>(w[2]), c.c_str(), static_cast<int>(w[3]), d.c_str());
    };
    std::printf("\nCall benchmark on loopback: %d calls each, held %d ms after connect; medians over the calls.\n"
                "Korvane: this process dials (the contract, in-process) an auto-answering Korvane process.\n"
                "baresip: two baresip processes, one answering at once; set-up is /dial to \"Call established\".\n\n",
                n, options.holdMs);
    line("figure", "Korvane", "baresip", "target");
    line(std::string(w[0], '-'), std::string(w[1], '-'), std::string(w[2], '-'), std::string(w[3], '-'));
    for (const Row& r : rows) line(r.figure, r.korvane, r.baresip, r.target);

    std::printf("\nNotes:\n");
    std::printf("- capture to display: the peer's test pattern stamps each frame with its capture time\n"
                "  (CLOCK_MONOTONIC, ms); the caller reads it back from each frame its window paints.\n");
    for (const RunFigures* run : {&k, &b}) {
        std::set<std::string> seen;
        for (const std::string& text : run->notes)
            if (seen.insert(text).second) std::printf("- %s: %s\n", run->name.c_str(), text.c_str());
    }
    std::fflush(stdout);
}

}  // namespace korvane::bench
