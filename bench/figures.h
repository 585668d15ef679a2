// What one side of the call benchmark measured, and the table that sets the two
// sides beside each other.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace korvane::bench {

struct Options {
    int calls = 20;
    int rounds = 4;  // each row's calls in this many rounds, the rows in turn
    // How long each call stays up after it is connected: calls ran at both lengths, so that
    // the CPU of a call splits into a steady rate and a fixed part by a straight-line fit.
    int holdMs = 1000;
    int longHoldMs = 3000;
    int frameTimeoutMs = 3000;
    bool korvane = true;
    bool baresip = true;
    // baresip sends video when Korvane's calls carried video (like for like), unless forced.
    enum class BaresipVideo { Auto, On, Off } baresipVideo = BaresipVideo::Auto;
    bool korvaneVideo = true;  // false: Korvane dials audio only, to tell what video costs
    std::string peer;          // the auto-answering Korvane peer program
    std::string self;          // this program, run again as the dialling Korvane of each variant
    // Rows beyond the moving pattern: the still pattern, its windows hidden, the floor, loss.
    bool variants = true;
    enum class Loss { Auto, Off } loss = Loss::Auto;
    int lossCalls = 3;
    int lossHoldMs = 6000;
    // Rows on a link of limited bandwidth (root only): calls per row and how long each holds.
    enum class Limit { Auto, Off, Only } limit = Limit::Auto;
    int limitCalls = 2;
    int limitHoldMs = 20000;
};

// The limited rows' calls: their figures count from this long after connecting, and the
// row whose limit changes drops it and lifts it at these times and hangs up at the last.
inline constexpr int kLimitSettleMs = 5000;
inline constexpr int kLimitDropAtMs = 10000;
inline constexpr int kLimitLiftAtMs = 25000;
inline constexpr int kLimitChangingHoldMs = 45000;

// How a Korvane run is set up.
struct Variant {
    bool still = false;        // test_pattern = still on both ends
    bool windowsShown = true;  // false: no window is shown, so nothing is painted
    bool fastEncoding = false; // video_encoding = fast on both ends: the video encoder at baresip's speed
    bool h264 = false;         // video_codecs = h264 on both ends; else what two Korvanes agree on (VP8)
    int lossPercent = 0;       // random loss each way on the media ports (root only)
    int limitKbps = 0;         // both directions through one limit of this rate (root only)
    int dropToKbps = 0;        // with a limit: this lower one from kLimitDropAtMs to kLimitLiftAtMs
    std::string Name() const;
    std::string Args() const;  // for --as-caller
    static bool Parse(const std::string& text, Variant* variant);
};

// What a thread does, told by its name: GStreamer names a streaming thread after the
// element and pad whose task it runs, so a call's threads say which part of the media
// they carry.
enum class ThreadRole { VideoSend, AudioSend, Receive, Sockets, Rtcp, Ui, Rest, Count };
inline constexpr std::size_t kThreadRoles = static_cast<std::size_t>(ThreadRole::Count);
ThreadRole RoleOf(const std::string& threadName, bool mainThread);

// CPU seconds by thread role over a stretch of steady running, both ends.
struct ThreadCpu {
    double seconds = 0;  // how long the stretch was
    std::array<double, kThreadRoles> byRole{};
    std::array<bool, kThreadRoles> seen{};  // whether any thread had the role
    void Add(const ThreadCpu& other);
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
    std::optional<double> anonCaller, anonCallee;  // MB, of that what is not file pages
    int holdMs = 0;
    // The caller's window, from the paint times of the frames after the first (Korvane):
    // the longest gap, and the time spent in gaps of more than three frame intervals,
    // per minute.
    std::optional<double> longestFreezeMs, frozenMsPerMinute;
    // Long holds: from a second after connecting to the hang-up.
    std::optional<ThreadCpu> threads;
    // Limited rows: from connecting until the limit dropped under 1 % of the packets over 5 s
    // running; the longest gap in either direction's audio after kLimitSettleMs (as the
    // datagrams left the limit); the changing row's time from the drop until the picture
    // moved again (the end of its last freeze of over a second while the limit was low),
    // and from the lift until both directions' video was back at 85 % of its rate before
    // the drop.
    std::optional<double> settleMs, audioGapMs, movingAgainMs, backAtCeilingMs;
    bool stamped = false;  // a painted frame carried a capture-time stamp (the moving pattern)
    int series = 0;        // which pair of processes made it: a row starts new ones each round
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

// Steady CPU per call-second and the fixed CPU per call, both ends, from the medians at
// the two hold lengths; nullopt without calls at both.
struct Fit {
    double steady = 0;  // CPU seconds per second of call
    double fixed = 0;   // CPU seconds per call
};
std::optional<Fit> FitCpu(const RunFigures& run, const Options& options);

// The bare GStreamer work of one call's ends: the same encoding and decoding.
struct FloorFigures {
    std::optional<double> steady;  // CPU seconds per call-second, both ends
    std::optional<ThreadCpu> threads;
    std::string note;
};

struct AllFigures {
    RunFigures korvane;        // moving pattern, windows shown: the main run
    RunFigures stillFast;      // like for like: baresip's still fake source and its encoder speed
    RunFigures still;          // the still pattern, our own encoder speed
    RunFigures stillHidden;    // no window shown: what painting costs
    RunFigures baresip;
    // The same over H.264: the moving pattern, like for like, and baresip with its avcodec.
    RunFigures korvaneH264;
    RunFigures stillFastH264;
    RunFigures baresipH264;
    FloorFigures floorMoving, floorStill;
    FloorFigures rtpFloorMoving, rtpFloorStill;  // the same through rtpbin over loopback
    std::vector<RunFigures> loss;  // Korvane at each loss level
    std::string lossNote;          // why there are no loss rows, or what the rule did
    std::vector<RunFigures> limits;  // Korvane at each bandwidth limit, then the changing one
    std::string limitNote;           // why there are no limited rows
};

void PrintTable(const Options& options, const AllFigures& all);

// One run's figures as lines of text and back, for a run made in another process.
std::vector<std::string> Serialize(const RunFigures& run);
void Deserialize(const std::string& line, RunFigures& run);

}  // namespace korvane::bench
