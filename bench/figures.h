// What one side of the call benchmark measured, and the table that sets the two
// sides beside each other.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace korvane::bench {

struct Options {
    int calls = 20;
    int holdMs = 1000;  // how long each call stays up after it is connected
    int frameTimeoutMs = 3000;
    bool korvane = true;
    bool baresip = true;
    // baresip sends video when Korvane's calls carried video (like for like), unless forced.
    enum class BaresipVideo { Auto, On, Off } baresipVideo = BaresipVideo::Auto;
    bool korvaneVideo = true;  // false: Korvane dials audio only, to tell what video costs
    std::string peer;          // the auto-answering Korvane peer program
};

// One call; a figure that could not be taken stays empty.
struct CallFigures {
    std::optional<double> setupMs;
    std::optional<double> firstFrameMs;    // connected to first remote frame (painted, for Korvane)
    std::optional<double> streamActiveMs;  // connected to the video render stream's ACTIVE (Korvane)
    std::optional<double> captureToDisplayMs;  // median over the call's stamped frames painted (Korvane)
    std::optional<double> paintedFps;      // remote frames painted per second after the first (Korvane)
    std::optional<double> cpuCaller, cpuCallee;    // seconds over the call
    std::optional<double> peakCaller, peakCallee;  // MB, peak resident during the call
    std::optional<double> rssCaller, rssCallee;    // MB, resident after the call ended
};

struct RunFigures {
    std::string name;
    bool ran = false;
    std::string media;  // what the calls carried
    std::vector<CallFigures> calls;
    int failedCalls = 0;
    std::optional<double> idleCaller, idleCallee;  // MB, resident before the first call
    bool peakPerCall = true;                       // false: VmHWM could not be reset
    bool video = false;                            // the calls negotiated video
    std::vector<std::string> notes;                // why figures are missing, what went wrong
};

void PrintTable(const Options& options, const RunFigures& korvane, const RunFigures& baresip);

}  // namespace korvane::bench
