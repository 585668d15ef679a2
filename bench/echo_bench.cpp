// Echo cancellation on a call's device branches, measured: the far end's speech-shaped
// voice goes through the speaker's branch, comes back through an echo path made in the
// process (echo_run.h) and leaves through the microphone's branch, first alone, then
// with the near end talking too.
//
//   echo_bench                 # 40, 100 and 200 ms of delay, in the speaker, in the microphone, hidden
//   echo_bench --compare       # the same for what else the processor allows
//   echo_bench --short         # one run, 200 ms in the speaker; fails below 15 dB removed (ctest)
#include <gst/gst.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "bench/echo_figures.h"
#include "bench/echo_run.h"
#include "bench/options.h"
#include "bench/speech_signal.h"

namespace {

using namespace korvane::bench;
using korvane::media::VoiceProcessing;
using korvane::media::VoiceTuning;

constexpr double kShortPassDb = 15;
constexpr double kFarLevelDbfs = -20;   // what the speaker's branch carries
constexpr double kEchoGainDb = -10;     // the speaker and the room: the echo 10 dB below that
constexpr double kNearLevelDbfs = -30;  // the near end as loud at the microphone as the echo
constexpr double kNoiseDbfs = -70;

// All at kRate and counted from the same first sample. roomEcho is the far end as the room alone
// returns it, with no delay yet: RunEchoPath shifts it once the pipeline's latency is known.
struct Signals {
    std::vector<float> far, roomEcho, near, noise, silence;
};

// The near end silent until `doubleTalkAt`.
Signals MakeSignals(double seconds, double doubleTalkAt) {
    Signals s;
    s.far = SpeechLike({.pitchHz = 118, .formantScale = 1.0, .seed = 7}, seconds, kRate, kFarLevelDbfs);
    s.roomEcho = Convolve(s.far, ShortRoom(kEchoGainDb, 3));
    s.near = SpeechLike({.pitchHz = 205, .formantScale = 1.17, .seed = 11}, seconds, kRate, kNearLevelDbfs);
    // The minimum keeps the fill inside the vector. With doubleTalkAt at the signal's length or
    // beyond, as in the short run, the near end is silent throughout.
    const auto quiet = std::min(s.near.size(), std::size_t(doubleTalkAt * kRate));
    std::fill(s.near.begin(), s.near.begin() + std::ptrdiff_t(quiet), 0.f);
    s.noise = RoomNoise(s.far.size(), kRate, kNoiseDbfs, 5);
    s.silence.assign(s.far.size(), 0.f);
    return s;
}

// One line of the table: what to run, then what came of it. figures and doubleTalk keep their
// defaults when the run behind them failed, so the errors have to be looked at first, as PrintRows
// does.
struct Row {
    std::string name;
    VoiceTuning tuning;
    DelayKind kind = DelayKind::Speaker;
    int delayMs = 0;
    EchoRunResult echo;   // the far end throughout, the near end from the double-talk on
    EchoRunResult alone;  // the near end alone, when there is double-talk
    EchoFigures figures;
    DoubleTalkFigures doubleTalk;
};

Row MakeRow(std::string name, VoiceTuning tuning, DelayKind kind, int delayMs) {
    Row row;
    row.name = std::move(name);
    row.tuning = tuning;
    row.kind = kind;
    row.delayMs = delayMs;
    return row;
}

// Finds the sample positions that bound the measurements. The echo begins with zeros for as long
// as the path delays it, so the start is the first sample at or above 1e-5, which is 100 dB below
// full scale; for an echo that is silent throughout it is the end.
EchoTimes TimesOf(const EchoRunResult& run, double doubleTalkAt) {
    EchoTimes t;
    t.end = run.echo.size();
    t.doubleTalk = std::min(t.end, std::size_t(doubleTalkAt * kRate));
    while (t.echoStart < t.end && std::fabs(run.echo[t.echoStart]) < 1e-5f) ++t.echoStart;
    return t;
}

// Every row's runs, `jobs` at a time, each pairing a probe of its own.
void RunAll(std::vector<Row>& rows, const Signals& s, double doubleTalkAt, bool doubleTalk, int jobs) {
    // into points at a result inside rows, so rows must keep its size until the last run has been
    // stored.
    struct Job {
        EchoRunResult* into;
        EchoRunSpec spec;
    };
    std::vector<Job> work;
    for (Row& row : rows) {
        work.push_back(
            {&row.echo, {s.far, s.roomEcho, s.near, s.noise, row.delayMs, row.kind, VoiceProcessing{}, row.tuning}});
        // The second run differs from the first in having no far end and no echo, so a change in
        // the near end's voice between the two comes from the far end's presence.
        if (doubleTalk)
            work.push_back({&row.alone,
                            {s.silence, s.silence, s.near, s.noise, row.delayMs, row.kind, VoiceProcessing{}, row.tuning}});
    }
    // Works in batches: the next one starts when the slowest run of the current one is done. Nine
    // rows with double-talk make 18 runs, which at six jobs take three batches. jobs must be at
    // least 1, or first would not advance.
    for (std::size_t first = 0; first < work.size(); first += std::size_t(jobs)) {
        std::vector<std::future<EchoRunResult>> running;
        for (std::size_t i = first; i < std::min(work.size(), first + std::size_t(jobs)); ++i)
            running.push_back(std::async(std::launch::async, [&spec = work[i].spec] { return RunEchoPath(spec); }));
        // get waits for its run, and storing by first + i puts the result where the job asked,
        // whatever order the runs end in.
        for (std::size_t i = 0; i < running.size(); ++i) *work[first + i].into = running[i].get();
    }
    // Measured after the last batch; a row whose echo run failed is left out, and one where just
    // the near-end run failed still gets its echo figures.
    for (Row& row : rows) {
        if (!row.echo.error.empty()) continue;
        const EchoTimes times = TimesOf(row.echo, doubleTalkAt);
        row.figures = MeasureEcho(row.echo.mic, row.echo.echo, row.echo.out, times);
        if (doubleTalk && row.alone.error.empty())
            row.doubleTalk = MeasureDoubleTalk(row.echo.out, row.alone.out, s.near, times);
    }
}

const char* KindName(DelayKind kind) {
    switch (kind) {
        case DelayKind::Speaker: return "speaker";
        case DelayKind::Microphone: return "microphone";
        case DelayKind::Unreported: return "hidden";
    }
    return "";
}

std::string Seconds(double s) {
    if (s < 0) return "never";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", s);
    return text;
}

void PrintRows(const std::vector<Row>& rows, bool doubleTalk) {
    // The widths match the row formats below: "%3d ms" fills the 6 columns of the delay, " %5.0f
    // ms" the space and the 8 columns of the latency. Change them together.
    std::printf("%-24s %-10s %6s %8s %9s %10s %8s %9s", "tuning", "delay in", "delay", "latency", "ERLE 2s+",
                "worst 0.5s", "steady", "to 25 dB");
    if (doubleTalk) std::printf(" %12s %10s", "near-end att", "level drop");
    std::printf("\n");
    for (const Row& row : rows) {
        std::printf("%-24s %-10s %3d ms", row.name.c_str(), KindName(row.kind), row.delayMs);
        const std::string& error = !row.echo.error.empty() ? row.echo.error : row.alone.error;
        // A run that went through without a voice processor counts as failed too, since its
        // figures would say nothing about echo cancellation.
        if (!error.empty() || !row.echo.processed) {
            std::printf("  failed: %s\n", error.empty() ? "no voice processor in the branch" : error.c_str());
            continue;
        }
        const EchoFigures& f = row.figures;
        std::printf(" %5.0f ms %6.1f dB %7.1f dB %5.1f dB %9s", row.echo.latencyMs, f.erleDb, f.worstWindowDb,
                    f.steadyDb, Seconds(f.convergedSeconds).c_str());
        if (doubleTalk)
            std::printf(" %9.1f dB %7.1f dB", row.doubleTalk.attenuationDb, row.doubleTalk.levelDropDb);
        std::printf("\n");
    }
}

struct Named {
    const char* name;
    VoiceTuning tuning;
};

// What calls run, then one change at a time.
std::vector<Named> Comparisons() {
    const VoiceTuning chosen;
    std::vector<Named> all = {{"as calls run", chosen}};
    // Starts from a new copy of chosen, so a change does not carry over into the next entry.
    auto with = [&](const char* name, auto change) {
        VoiceTuning t = chosen;
        change(t);
        all.push_back({name, t});
    };
    with("delay-agnostic", [](VoiceTuning& t) { t.delayAgnostic = true; });
    with("delay-agnostic, short", [](VoiceTuning& t) {
        t.delayAgnostic = true;
        t.extendedFilter = false;
    });
    with("extended filter off", [](VoiceTuning& t) { t.extendedFilter = false; });
    with("echo suppression mod.", [](VoiceTuning& t) { t.echoSuppression = 1; });
    with("echo suppression high", [](VoiceTuning& t) { t.echoSuppression = 2; });
    with("noise suppression high", [](VoiceTuning& t) { t.noiseSuppression = 2; });
    with("gain control off", [](VoiceTuning& t) { t.gainControl = false; });
    with("processor at 16 kHz", [](VoiceTuning& t) { t.rate = 16000; });
    with("processor at 32 kHz", [](VoiceTuning& t) { t.rate = 32000; });
    return all;
}

// The levels come from the constants, while the 9 s, the 25 dB and the 40 ms are written out in
// the text and have to be edited along with kDoubleTalkAt, kConvergedDb and the pipeline's
// settings.
void PrintNote() {
    std::printf(
        "\nHow the echo path is made: both device branches of a call (port/media/echo_control) in one live\n"
        "pipeline on its clock, fed in the process rather than through a sound server, so that the run is the same\n"
        "on every machine and needs none. The far end's branch is fed as rtpbin's jitter buffer feeds it (40 ms of\n"
        "latency), its sink syncing as a speaker does; the microphone's branch gets 10 ms at a time, each block\n"
        "once its end has passed on the clock, stamped with its start. What the speaker's branch carries at running\n"
        "time t is played at t plus the pipeline's latency and comes back through a short room (the direct path,\n"
        "five reflections within 12 ms, a tail gone in about 50 ms) %.0f dB below what was played, over room noise at\n"
        "%.0f dBFS. The delay is the echo path's beyond the jitter buffer, and sits where the column says: in the\n"
        "speaker, which reports it as its latency (as PulseAudio's sink reports its buffer); in the microphone,\n"
        "which reports it and stamps its buffers with when they were taken; or hidden: a speaker that reports 40 ms\n"
        "and takes the delay more. The far end: a speech-shaped voice made here (three moving formants on a\n"
        "gliding pitch, fricatives, syllables, pauses) at %.0f dBFS; the near end: another voice, as loud at the\n"
        "microphone as the echo, from 9 s on.\n"
        "ERLE 2s+: the microphone's level over the branch's output, in the half seconds where the far end talks,\n"
        "from 2 s after its first sound reached the microphone until the near end starts; worst 0.5s: the least of\n"
        "those half seconds; steady: the last 3 s before the near end starts; to 25 dB: from the first sound until\n"
        "every half second from then on removes 25 dB or more. Near-end att: how much quieter the near end's voice\n"
        "comes out while both talk than alone through the same branch (its projection on the output of the voice\n"
        "alone, so that echo left over does not pass for voice); level drop: the same from the levels alone.\n",
        -kEchoGainDb, kNoiseDbfs, kFarLevelDbfs);
}

}  // namespace

int main(int argc, char** argv) {
    bool compare = false, shortRun = false;
    int jobs = 6;
    for (int i = 1; i < argc; ++i) {
        // --jobs is taken when a value follows and ParseInt accepts it, and the ++i then steps
        // over that value; otherwise the usage is printed. With both --compare and --short the
        // short run wins.
        if (std::strcmp(argv[i], "--compare") == 0) compare = true;
        else if (std::strcmp(argv[i], "--short") == 0) shortRun = true;
        else if (std::strcmp(argv[i], "--jobs") == 0 && i + 1 < argc && ParseInt(argv[i + 1], 1, 64, jobs)) ++i;
        else {
            std::fprintf(stderr, "usage: echo_bench [--compare | --short] [--jobs N]\n");
            return 2;
        }
    }
    gst_init(nullptr, nullptr);

    if (shortRun) {
        constexpr double kSeconds = 6;
        // The double-talk is set at the very end, so the near end stays silent and the whole
        // signal after the echo's start is measured as echo.
        const Signals s = MakeSignals(kSeconds, kSeconds);
        std::vector<Row> rows = {MakeRow("as calls run", {}, DelayKind::Speaker, 200)};
        RunAll(rows, s, kSeconds, false, 1);
        PrintRows(rows, false);
        const Row& row = rows.front();
        // erleDb is NaN when no window from 2 s on had enough echo, and a comparison with NaN is
        // false, so a run that measured nothing fails.
        const bool pass = row.echo.error.empty() && row.echo.processed && row.figures.erleDb >= kShortPassDb;
        std::printf("%s: %.1f dB of echo removed from 2 s on (%.0f dB or more wanted)\n", pass ? "PASS" : "FAIL",
                    row.figures.erleDb, kShortPassDb);
        return pass ? 0 : 1;
    }

    // Leaves 9 s for the canceller to settle and 7 s, or 14 half-second windows, in which both
    // talk.
    constexpr double kSeconds = 16, kDoubleTalkAt = 9;
    const Signals s = MakeSignals(kSeconds, kDoubleTalkAt);
    const std::vector<Named> tunings = compare ? Comparisons() : std::vector<Named>{{"as calls run", VoiceTuning{}}};
    std::vector<Row> rows;
    // Three places for the delay times three delays make 9 rows per tuning; the 10 tunings of
    // --compare give 90 rows and so 180 runs.
    for (const Named& n : tunings)
        for (DelayKind kind : {DelayKind::Speaker, DelayKind::Microphone, DelayKind::Unreported})
            for (int delay : {40, 100, 200}) rows.push_back(MakeRow(n.name, n.tuning, kind, delay));
    RunAll(rows, s, kDoubleTalkAt, true, jobs);
    PrintRows(rows, true);
    PrintNote();
    return 0;
}
