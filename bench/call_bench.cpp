// The call benchmark: Korvane to Korvane beside baresip to baresip on loopback, in one
// run. It prints a table of figures against the targets and always exits 0 once it has
// run: a figure that cannot be taken is reported as such, with the reason.
//
//   call_bench [--calls N] [--rounds N] [--hold MS] [--long-hold MS] [--frame-timeout MS] [--only korvane|baresip]
//              [--baresip-video auto|on|off] [--korvane-video on|off] [--variants on|off]
//              [--loss auto|off] [--loss-calls N] [--loss-hold MS] [--limit auto|off|only] [--limit-calls N]
//              [--limit-hold MS] [--peer PATH]
#include <QApplication>
#include <gst/gst.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "baresip_run.h"
#include "figures.h"
#include "floor_run.h"
#include "korvane_run.h"
#include "loss_rule.h"
#include "options.h"

namespace {

// Goes to stderr, which keeps stdout for results. The text leaves out --as-caller, --floor-rtp and
// --floor-end, which main also accepts.
void Usage() {
    std::fprintf(stderr,
                 "usage: call_bench [--calls N] [--rounds N] [--hold MS] [--long-hold MS] [--frame-timeout MS]\n"
                 "                  [--only korvane|baresip] [--baresip-video auto|on|off] [--korvane-video on|off]\n"
                 "                  [--variants on|off] [--loss auto|off] [--loss-calls N] [--loss-hold MS]\n"
                 "                  [--limit auto|off|only] [--limit-calls N] [--limit-hold MS] [--peer PATH]\n"
                 "  --calls N            calls per stack and hold length (default 20; 100 for the growth target)\n"
                 "  --rounds N           rounds the calls of each row are spread over, the rows in turn (default 4;\n"
                 "                       --calls is rounded up to a multiple of it; one row alone runs in one round)\n"
                 "  --hold MS            the short hold, once connected (default 1000)\n"
                 "  --long-hold MS       the long hold (default 3000): steady and fixed CPU come from both\n"
                 "  --variants off       only the moving pattern and baresip: no still, hidden, floor or loss rows\n"
                 "  --loss off           no loss rows (auto: when root, with nft)\n"
                 "  --loss-calls N       calls per loss level, 1, 3 and 10 %% (default 3), held --loss-hold MS (6000)\n"
                 "  --limit off          no rows on a limited link (auto: when root, with unshare, ip and tc;\n"
                 "                       only: those rows alone)\n"
                 "  --limit-calls N      calls per limit, 2000, 1200, 600 and 300 kbit/s and the limit that drops\n"
                 "                       mid-call (default 2), held --limit-hold MS (20000; the changing row 45 s)\n"
                 "  --frame-timeout MS   how long to wait for the first remote frame (default 3000)\n"
                 "  --baresip-video      auto: video for baresip when Korvane's calls had video (default)\n"
                 "  --korvane-video off  Korvane dials audio only (to tell what video costs)\n"
                 "  --peer PATH          the auto-answering Korvane (default: the one built beside this)\n");
}

// One round's calls of a row added to the row's, as the next pair of processes' series.
void Append(korvane::bench::RunFigures& row, korvane::bench::RunFigures&& round) {
    // One more than the last call's series, so calls from different pairs of processes stay apart:
    // 0 for the first round added, then 1, 2 and so on.
    const int series = row.calls.empty() ? 0 : row.calls.back().series + 1;
    for (korvane::bench::CallFigures& call : round.calls) call.series = series;
    // The round replaces the row as a whole here; only the name and the notes of earlier rounds
    // that did not run are carried over.
    if (!row.ran && round.ran) {  // the first round that ran gives the row its idle figures
        std::string name = row.name;
        std::vector<std::string> notes = std::move(row.notes);
        row = std::move(round);
        row.name = name;
        for (std::string& note : notes)
            if (std::find(row.notes.begin(), row.notes.end(), note) == row.notes.end()) row.notes.push_back(note);
        return;
    }
    // Reached when the row already has its idle figures, or when this round did not run either;
    // the row's idle figures are left as they are.
    row.calls.insert(row.calls.end(), round.calls.begin(), round.calls.end());
    row.failedCalls += round.failedCalls;
    // One round without per-call peaks takes the claim away from the whole row, while a single
    // round with video is enough to mark the row as video.
    row.peakPerCall = row.peakPerCall && round.peakPerCall;
    row.video = row.video || round.video;
    // The same trouble tends to recur in each round, so a note already present is not repeated.
    for (std::string& note : round.notes)
        if (std::find(row.notes.begin(), row.notes.end(), note) == row.notes.end()) row.notes.push_back(std::move(note));
}

// Takes a copy because it sorts. Needs at least one value, which main checks before calling. An
// even count gives the mean of the middle two: 1, 2, 3, 10 gives 2.5.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

// Works in phases: parse the options, branch off if this process is only a helper for another run,
// take the ordinary rows in rounds, then the loss rows, then the limited-link rows, and print the
// table last. The loss and link rows come after the rounds, so their network changes do not
// overlap the ordinary measurements. A bad argument exits with 2; a floor end returns its own
// status.
int main(int argc, char** argv) {
    using korvane::bench::Options;
    using korvane::bench::ParseInt;
    using korvane::bench::Variant;
    Options options;
    options.peer = KORVANE_BENCH_PEER;
    options.self = "/proc/self/exe";
    {
        // The link is resolved here because /proc/self names whichever process reads it. readlink
        // writes no terminator, hence the assignment by length; on failure the unresolved path
        // stays.
        char self[4096];
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n > 0) options.self.assign(self, static_cast<size_t>(n));
    }
    std::optional<Variant> asCaller;  // run again as the dialling Korvane of one variant
    std::optional<korvane::bench::FloorPorts> floorPorts;
    // A last option without a value leaves ok false, matches none of the value branches and ends
    // in the usage text. Help is tested without ok, so it works with nothing after it.
    for (int i = 1; i < argc; i += 2) {  // each option takes a value
        std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        bool ok = value != nullptr;
        if (arg == "--help" || arg == "-h") {
            Usage();
            return 0;
        } else if (arg == "--calls" && ok) {
            ok = ParseInt(value, 1, 10000, options.calls);
        } else if (arg == "--rounds" && ok) {
            ok = ParseInt(value, 1, 100, options.rounds);
        } else if (arg == "--hold" && ok) {
            ok = ParseInt(value, 0, 600000, options.holdMs);
        } else if (arg == "--long-hold" && ok) {
            ok = ParseInt(value, 0, 600000, options.longHoldMs);
        } else if (arg == "--loss-calls" && ok) {
            ok = ParseInt(value, 1, 1000, options.lossCalls);
        } else if (arg == "--loss-hold" && ok) {
            ok = ParseInt(value, 500, 600000, options.lossHoldMs);
        } else if (arg == "--limit-calls" && ok) {
            ok = ParseInt(value, 1, 1000, options.limitCalls);
        } else if (arg == "--limit-hold" && ok) {
            // The lower bound leaves at least a second of each call after the settling time.
            ok = ParseInt(value, korvane::bench::kLimitSettleMs + 1000, 600000, options.limitHoldMs);
        } else if (arg == "--limit" && ok) {
            std::string mode = value;
            ok = mode == "auto" || mode == "off" || mode == "only";
            // An unknown word also maps to Auto, but ok is false by then and the program exits
            // before using it; the other mode options work the same way.
            options.limit = mode == "off"    ? Options::Limit::Off
                            : mode == "only" ? Options::Limit::Only
                                             : Options::Limit::Auto;
        } else if (arg == "--loss" && ok) {
            std::string mode = value;
            ok = mode == "auto" || mode == "off";
            options.loss = mode == "off" ? Options::Loss::Off : Options::Loss::Auto;
        } else if (arg == "--variants" && ok) {
            std::string mode = value;
            ok = mode == "on" || mode == "off";
            options.variants = mode == "on";
        } else if (arg == "--as-caller" && ok) {
            // Parse fills the Variant that emplace has just created, and its presence is what
            // later selects the caller branch.
            ok = korvane::bench::Variant::Parse(value, &asCaller.emplace());
        } else if (arg == "--frame-timeout" && ok) {
            ok = ParseInt(value, 1, 60000, options.frameTimeoutMs);
        } else if (arg == "--only" && ok) {
            std::string which = value;
            ok = which == "korvane" || which == "baresip";
            // Both flags are written each time, so a repeated --only is decided by the last one.
            options.korvane = which == "korvane";
            options.baresip = which == "baresip";
        } else if (arg == "--baresip-video" && ok) {
            std::string mode = value;
            ok = mode == "auto" || mode == "on" || mode == "off";
            options.baresipVideo = mode == "on"    ? Options::BaresipVideo::On
                                   : mode == "off" ? Options::BaresipVideo::Off
                                                   : Options::BaresipVideo::Auto;
        } else if (arg == "--korvane-video" && ok) {
            std::string mode = value;
            ok = mode == "on" || mode == "off";
            options.korvaneVideo = mode == "on";
        } else if (arg == "--peer" && ok) {
            options.peer = value;
        } else if (arg == "--floor-rtp" && ok) {  // for the floor's ends, before --floor-end
            floorPorts = korvane::bench::ParseFloorPorts(value);
            ok = floorPorts.has_value();
        } else if (arg == "--floor-end" && ok) {
            const std::string pattern = value;
            // Returns from inside the parsing loop, before QApplication exists, so options placed
            // after this one have no effect.
            if (pattern != "still" && pattern != "moving") ok = false;
            else return korvane::bench::RunFloorEnd(pattern == "still", floorPorts);
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "call_bench: bad argument '%s'\n", arg.c_str());
            Usage();
            return 2;
        }
    }

    // Must come before QApplication, which picks its platform plugin when constructed. The final 0
    // keeps a value already set in the environment.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    // Helper mode: the figures go out as lines of text closed by END, by which a reader can tell a
    // complete report from one cut short. No table is printed.
    if (asCaller) {
        for (const std::string& line : korvane::bench::Serialize(korvane::bench::RunKorvane(options, *asCaller)))
            std::printf("%s\n", line.c_str());
        std::printf("END\n");
        std::fflush(stdout);
        return 0;
    }
    gst_init(nullptr, nullptr);
    korvane::bench::AllFigures all;
    // The lambda shares its name with the namespace, yet korvane::bench still resolves, because
    // lookup before :: ignores variables. The count it announces follows the variant: a limit goes
    // first, then loss, and otherwise twice options.calls for the short and long holds.
    auto korvane = [](const Options& options, const Variant& variant) {
        std::fprintf(stderr, "call_bench: Korvane <-> Korvane, %s, %d calls ...\n", variant.Name().c_str(),
                     variant.limitKbps > 0    ? options.limitCalls
                     : variant.lossPercent > 0 ? options.lossCalls
                                               : 2 * options.calls);
        korvane::bench::RunFigures run = korvane::bench::RunKorvaneVariant(options, variant);
        run.name = "Korvane";
        return run;
    };
    // Set up front because Append keeps the row's name: the lambda calls every run "Korvane", and
    // without this the H.264 rows would lose their distinction.
    all.korvane.name = all.stillFast.name = all.still.name = all.stillHidden.name = "Korvane";
    all.korvaneH264.name = all.stillFastH264.name = "Korvane, H.264";
    all.baresip.name = "baresip";
    all.baresipH264.name = "baresip, H.264";
    // This machine's speed may drift within minutes (a shared host). Each row's calls are
    // spread over the whole run in rounds, the rows taking turns in a rotating order, so
    // that the drift weighs on every row alike and the rows can be set side by side.
    Options round = options;
    // The closures capture by reference and run only in the loop below, so they see the value
    // given to round.calls after they were made.
    std::vector<std::function<void()>> rows;
    if (options.korvane) {
        // Has to stay the first row: the baresip row's automatic choice reads all.korvane.video,
        // which this row's first round settles.
        rows.push_back([&] { Append(all.korvane, korvane(round, Variant{})); });
        // H.264 beside VP8, in the same rounds.
        rows.push_back([&] { Append(all.korvaneH264, korvane(round, Variant{.h264 = true})); });
        // Neighbouring still rows differ in one setting, so their difference can be put down to
        // it: H.264 against stillFast, fast encoding against still, and hidden windows against
        // still.
        if (options.variants) {
            rows.push_back([&] {
                Append(all.stillFastH264, korvane(round, Variant{.still = true, .fastEncoding = true, .h264 = true}));
            });
            rows.push_back(
                [&] { Append(all.stillFast, korvane(round, Variant{.still = true, .fastEncoding = true})); });
            rows.push_back([&] { Append(all.still, korvane(round, Variant{.still = true})); });
            rows.push_back(
                [&] { Append(all.stillHidden, korvane(round, Variant{.still = true, .windowsShown = false})); });
        }
    }
    // Empty until the baresip row first runs, then fixed, so that later rounds cannot mix
    // audio-only and video calls in one row.
    std::optional<bool> baresipVideo;
    if (options.baresip) {
        rows.push_back([&] {
            // Decided once, after Korvane's first round: the rotation starts with it.
            if (!baresipVideo)
                baresipVideo = options.baresipVideo == Options::BaresipVideo::On ||
                               (options.baresipVideo == Options::BaresipVideo::Auto &&
                                (!options.korvane || all.korvane.video));
            const bool video = *baresipVideo;
            std::fprintf(stderr, "call_bench: baresip <-> baresip (%s), %d calls ...\n", video ? "video" : "audio only",
                         2 * round.calls);
            Append(all.baresip, korvane::bench::RunBaresip(round, video));
            // Without video there is no picture codec to compare, so the H.264 row stays empty.
            if (video) {
                std::fprintf(stderr, "call_bench: baresip <-> baresip (H.264), %d calls ...\n", 2 * round.calls);
                Append(all.baresipH264, korvane::bench::RunBaresip(round, video, "avcodec"));
            }
            const std::string note = "audio only to match Korvane's calls (--baresip-video on for video)";
            // This closure runs once per round, so the note is looked for before it is added. It
            // is given only when the choice was automatic and Korvane was measured too; an
            // explicit "off" needs no explanation.
            auto& notes = all.baresip.notes;
            if (options.baresipVideo == Options::BaresipVideo::Auto && options.korvane && !video &&
                std::find(notes.begin(), notes.end(), note) == notes.end())
                notes.push_back(note);
        });
    }
    // One steady figure per successful round; the medians are taken after the last round, so one
    // disturbed round does not decide the result.
    std::vector<double> floorMoving, floorStill, rtpFloorMoving, rtpFloorStill;
    // Does not depend on --only, so the floor row runs beside either stack. Only --only baresip
    // with --variants off leaves a single row.
    if (options.variants) {
        rows.push_back([&] {
            std::fprintf(stderr, "call_bench: the bare GStreamer floor, without and with RTP ...\n");
            using korvane::bench::FloorKind;
            // Each tuple pairs a pattern and kind with the vector for its steady figures and the
            // row for its notes and threads. The bindings are copies, but the pointers in them
            // reach the originals.
            for (auto [still, kind, into, kept] :
                 {std::tuple{false, FloorKind::Codecs, &floorMoving, &all.floorMoving},
                  std::tuple{true, FloorKind::Codecs, &floorStill, &all.floorStill},
                  std::tuple{false, FloorKind::Rtp, &rtpFloorMoving, &all.rtpFloorMoving},
                  std::tuple{true, FloorKind::Rtp, &rtpFloorStill, &all.rtpFloorStill}}) {
                korvane::bench::FloorFigures floor = korvane::bench::RunFloor(options, still, kind);
                // A round without a steady figure adds nothing to the median and leaves its note,
                // replacing an earlier one.
                if (floor.steady) into->push_back(*floor.steady);
                else kept->note = floor.note;
                // Thread figures accumulate over the rounds, whether or not the round gave a
                // steady figure.
                if (floor.threads) {
                    if (!kept->threads) kept->threads.emplace();
                    kept->threads->Add(*floor.threads);
                }
            }
        });
    }
    // One row alone has nothing to be set beside: one pair of processes makes all its calls,
    // which is what resident growth over many calls needs.
    const int rounds = rows.size() > 1 ? options.rounds : 1;
    // Rounded up so that no requested call is lost: 20 calls in 4 rounds give 5 each, while 21
    // give 6 each and so 24 in all.
    round.calls = std::max(1, (options.calls + rounds - 1) / rounds);
    // Stores the number really used, for the floor runs and the table, which are handed options
    // and not round.
    options.rounds = rounds;
    // With no rows left, the loop below only reports its rounds; its inner body, with the
    // remainder by rows.size(), is not entered.
    if (options.limit == Options::Limit::Only) rows.clear();
    for (int r = 0; r < rounds; ++r) {
        std::fprintf(stderr, "call_bench: round %d of %d\n", r + 1, rounds);
        // Each round starts one row later and wraps around: with 8 rows, the second round runs 1
        // to 7 and then 0.
        for (std::size_t i = 0; i < rows.size(); ++i) rows[(static_cast<std::size_t>(r) + i) % rows.size()]();
    }
    // A floor with no successful round keeps steady unset, and Median is not called on an empty
    // vector.
    if (!floorMoving.empty()) all.floorMoving.steady = Median(floorMoving);
    if (!floorStill.empty()) all.floorStill.steady = Median(floorStill);
    if (!rtpFloorMoving.empty()) all.rtpFloorMoving.steady = Median(rtpFloorMoving);
    if (!rtpFloorStill.empty()) all.rtpFloorStill.steady = Median(rtpFloorStill);
    if (options.variants && options.korvane && options.loss == Options::Loss::Auto &&
        options.limit != Options::Limit::Only) {
        for (int percent : {1, 3, 10}) {
            std::string why;
            // Korvane's media ports (kKorvaneRtpPorts) and baresip's, when it is given them.
            auto rule = korvane::bench::LossRule::Install(percent, 10000, 10999, &why);
            // The rule object lives for one pass of the loop, so it is destroyed before the next
            // level's is made. If it cannot be installed, the reason becomes the loss note and the
            // remaining levels are not tried.
            if (!rule) {
                all.lossNote = why;
                break;
            }
            korvane::bench::RunFigures run = korvane(options, Variant{.lossPercent = percent});
            run.name = std::to_string(percent) + " % loss";
            if (auto counts = rule->Read()) {
                // Zero matches mean the calls' media bypassed the rule, so the row gets a warning
                // that its figures do not show loss. Otherwise the counts join one note, with
                // levels separated by semicolons.
                if (counts->matched == 0)
                    run.notes.push_back("the loss rule saw no media: the line did not honour rtp_ports");
                else
                    all.lossNote += (all.lossNote.empty() ? "" : "; ") + std::to_string(percent) + " %: dropped " +
                                    std::to_string(counts->dropped) + " of " + std::to_string(counts->matched) +
                                    " datagrams";
            }
            all.loss.push_back(std::move(run));
        }
    }
    if (options.variants && options.korvane && options.limit != Options::Limit::Off) {
        struct Limited {
            // A dropTo of 0 keeps the limit constant. The last entry is named "2000 kbit/s, 600
            // mid-call, then 2000".
            int kbps, dropTo;
        } const limits[] = {{2000, 0}, {1200, 0}, {600, 0}, {300, 0}, {2000, 600}};
        for (const Limited& l : limits) {
            korvane::bench::RunFigures run = korvane(options, Variant{.limitKbps = l.kbps, .dropToKbps = l.dropTo});
            run.name = std::to_string(l.kbps) + " kbit/s" +
                       (l.dropTo > 0 ? ", " + std::to_string(l.dropTo) + " mid-call, then " + std::to_string(l.kbps)
                                     : std::string());
            // Only a failure of the very first limit stops the series. Once a row has been stored,
            // a later run that fails is kept as a row with its own notes.
            if (!run.ran && all.limits.empty() && !run.notes.empty()) {
                all.limitNote = run.notes.front();  // not root, or no tc: no row will run
                break;
            }
            all.limits.push_back(std::move(run));
        }
    }
    korvane::bench::PrintTable(options, all);
    return 0;
}
