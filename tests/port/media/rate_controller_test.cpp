#include "port/media/rate_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace korvane::media {
namespace {

// What the far end says, in order: a report (loss in %, round trip, whether our packets
// reached it at all) or a limit.
struct Report {
    int lossPercent = 0;
    int rttMs = 10;
    bool arrived = true;  // false: nothing of ours reached the far end since its last report
    int afterMs = 1000;   // since the report before
};
struct Limit {
    std::uint64_t bitsPerSecond;
};
using Step = std::variant<Report, Limit>;

std::vector<Step> Repeat(int times, Step step) { return std::vector<Step>(static_cast<std::size_t>(times), step); }

std::vector<Step> Then(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The targets after each step, reports a second apart unless they say otherwise, with sequence numbers and
// cumulative loss as a far end counts them at 100 packets a second.
std::vector<RateTargets> Play(const std::vector<Step>& steps, RateLimits limits = {}) {
    RateController controller(limits);
    std::vector<RateTargets> trace;
    ReceiverReport r;
    std::int64_t now = 0;
    for (const Step& step : steps) {
        if (const auto* limit = std::get_if<Limit>(&step)) {
            trace.push_back(controller.OnFarEndLimit(limit->bitsPerSecond));
            continue;
        }
        const Report& report = std::get<Report>(step);
        now += report.afterMs;
        r.atMs = now;
        r.roundTripMs = report.rttMs;
        if (report.arrived) {
            r.highestSequence += 100;
            r.cumulativeLost += static_cast<std::uint32_t>(report.lossPercent);
            r.fractionLost = static_cast<std::uint8_t>(report.lossPercent * 256 / 100);
        } else {
            r.fractionLost = 0;  // a far end that expected nothing reports no loss
        }
        trace.push_back(controller.OnReport(r));
    }
    return trace;
}

// The first step from `from` at which the video target reaches `kbps`, or -1.
int FirstAt(const std::vector<RateTargets>& trace, std::size_t from, int kbps) {
    for (std::size_t i = from; i < trace.size(); ++i)
        if (trace[i].videoKbps >= kbps) return static_cast<int>(i);
    return -1;
}

// What a clean path gives a call within its first seconds: the ceiling.
const std::vector<Step> kWarm = Repeat(6, Report{});
constexpr std::size_t W = 6;  // the first step after it

TEST(RateController, FollowsWhatTheFarEndReports) {
    const RateLimits limits;  // 800 kbit/s video ceiling, 64 floor, starting at 200, Opus at 64 or 24
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::function<void(const std::vector<RateTargets>&)> check;
    } const cases[] = {
        {"a clean path climbs from the start to the ceiling within seconds, and keeps it",
         Repeat(20, Report{}),
         [](const auto& t) {
             EXPECT_EQ((RateTargets{200, 64, 30}), t[0]);  // the first report only starts the clock
             EXPECT_GT(t[1].videoKbps, 300);
             for (std::size_t i = 4; i < t.size(); ++i) EXPECT_EQ((RateTargets{800, 64, 30}), t[i]) << i;
         }},
        {"random loss a path with room shows is no reason to slow down, nor to stay at the start",
         Then(Repeat(6, Report{.lossPercent = 5}), Repeat(10, Report{.lossPercent = 3})),
         [](const auto& t) { EXPECT_EQ(800, t.back().videoKbps); }},
        {"a loss burst takes the rate to what got through at once, held while the path settles, then probed back",
         Then(Then(kWarm, {Report{.lossPercent = 60}}), Repeat(20, Report{})),
         [](const auto& t) {
             EXPECT_EQ(800, t[W - 1].videoKbps);
             EXPECT_LE(t[W].videoKbps, 300);  // what got through, less a margin
             EXPECT_EQ(t[W].videoKbps, t[W + 1].videoKbps);  // not probed within the next second
             EXPECT_GT(t[W + 3].videoKbps, t[W + 1].videoKbps);
             EXPECT_EQ(800, t.back().videoKbps);
         }},
        {"heavy loss with no queue to show for it is the path's own: only with one does the rate go down",
         Then(Then(kWarm, Repeat(3, Report{.lossPercent = 15})), {Report{.lossPercent = 15, .rttMs = 40}}),
         [](const auto& t) {
             for (std::size_t i = W; i < W + 3; ++i) EXPECT_EQ(800, t[i].videoKbps) << i;
             EXPECT_LT(t[W + 3].videoKbps, 800);
         }},
        {"a growing round trip backs off before anything is lost",
         Then(Repeat(6, Report{.rttMs = 5}), {Report{.rttMs = 40}, Report{.rttMs = 100}, Report{.rttMs = 220}}),
         [](const auto& t) {
             EXPECT_EQ(800, t[W].videoKbps);  // a queue of 35 ms is no sign yet
             EXPECT_LT(t[W + 1].videoKbps, 720);
             EXPECT_LT(t[W + 2].videoKbps, t[W + 1].videoKbps);  // past a full queue, cut again at once
         }},
        {"a round trip that falls again after a cut is not cut again",
         Then(Repeat(6, Report{.rttMs = 5}),
              {Report{.rttMs = 120, .afterMs = 500}, Report{.rttMs = 100, .afterMs = 500}, Report{.rttMs = 60}}),
         [](const auto& t) {
             EXPECT_LT(t[W].videoKbps, 800);
             EXPECT_EQ(t[W].videoKbps, t[W + 1].videoKbps);
             EXPECT_EQ(t[W].videoKbps, t[W + 2].videoKbps);
         }},
        {"a cut (nothing arrives) goes to the floors; the clean path after it climbs back to the ceiling",
         Then(Then(kWarm, Repeat(4, Report{.arrived = false})), Repeat(40, Report{})),
         [](const auto& t) {
             EXPECT_EQ((RateTargets{64, 24, 7}), t[W + 3]);
             // Audio's rate may come back at video's cost; the two together only climb.
             for (std::size_t i = W + 4; i < t.size(); ++i)
                 EXPECT_GE(t[i].videoKbps + t[i].audioKbps, t[i - 1].videoKbps + t[i - 1].audioKbps) << i;
             // Fast while far below where the path filled up (halfway within seconds), then
             // slowly towards it.
             const int clean = static_cast<int>(W) + 4;
             EXPECT_LT(FirstAt(t, clean, 400), clean + 7);
             const int back = FirstAt(t, clean, 800);
             EXPECT_GT(back, clean + 6);
             EXPECT_LT(back, clean + 25);
             EXPECT_EQ((RateTargets{800, 64, 30}), t.back());
         }},
        {"reports that say nothing new (the far end's second stream) change nothing",
         Then(kWarm, {Report{.lossPercent = 60}, Report{.arrived = false, .afterMs = 2}, Report{.afterMs = 500},
                      Report{.arrived = false, .afterMs = 2}}),
         [](const auto& t) {
             EXPECT_EQ(t[W], t[W + 1]);
             EXPECT_EQ(t[W + 2], t[W + 3]);
         }},
        {"TMMBR or REMB caps the video while the path itself is clean, and lifting it restores the ceiling",
         Then(Then({Limit{200'000}}, Repeat(5, Report{})), {Limit{2'000'000}, Report{}, Report{}}),
         [](const auto& t) {
             for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(200, t[i].videoKbps) << i;
             EXPECT_EQ(64, t[0].audioKbps);  // a cap on video leaves audio alone
             EXPECT_EQ(800, t.back().videoKbps);
         }},
        {"a far end that takes less than our floor gets no more than it takes",
         {Limit{30'000}, Report{}},
         [](const auto& t) { EXPECT_EQ(30, t.back().videoKbps); }},
        {"on a narrow path audio drops to its floor, never below, and comes back before video does",
         Then(Then(kWarm, Repeat(3, Report{.lossPercent = 70})), Repeat(40, Report{})),
         [](const auto& t) {
             for (const RateTargets& x : t) EXPECT_GE(x.audioKbps, 24);
             EXPECT_EQ(24, t[W + 2].audioKbps);
             const auto full = std::find_if(t.begin() + W + 3, t.end(), [](const RateTargets& x) { return x.audioKbps == 64; });
             ASSERT_NE(t.end(), full);
             EXPECT_LT(full->videoKbps, 600);  // audio's rate is back long before video's
         }},
        {"fewer frames below a rate, and the full rate again only well above it",
         Then(Then(kWarm, Repeat(4, Report{.lossPercent = 50})), Repeat(40, Report{})),
         [](const auto& t) {
             for (const RateTargets& x : t) {
                 if (x.videoKbps < 72) {
                     EXPECT_EQ(7, x.framesPerSecond) << x.videoKbps;
                 } else if (x.videoKbps < 96) {
                     EXPECT_LE(x.framesPerSecond, 10) << x.videoKbps;
                 } else if (x.videoKbps < 160) {
                     EXPECT_LE(x.framesPerSecond, 15) << x.videoKbps;
                 }
                 if (x.videoKbps >= 200) {
                     EXPECT_EQ(30, x.framesPerSecond) << x.videoKbps;
                 }
             }
             const auto up =
                 std::find_if(t.begin() + W + 4, t.end(), [](const RateTargets& x) { return x.framesPerSecond == 30; });
             ASSERT_NE(t.end(), up);
             EXPECT_GE(up->videoKbps, 200);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.check(Play(c.steps, limits));
    }
}

TEST(RateController, SilenceLongerThanTheFarEndsWayIsTakenForAFullPath) {
    for (const int interval : {500, 5000}) {  // a far end that reports often, and one at RTCP's minimum
        SCOPED_TRACE(interval);
        RateController controller(RateLimits{});
        std::int64_t now = 0;
        std::uint32_t sequence = 0;
        for (int i = 0; i < 12; ++i)
            controller.OnReport({.atMs = now += interval, .highestSequence = sequence += 100, .roundTripMs = 5});
        ASSERT_EQ(800, controller.Targets().videoKbps);
        // Its usual interval twice over is no silence yet.
        EXPECT_EQ(800, controller.OnSilence(now + 2 * interval).videoKbps);
        const int cut = controller.OnSilence(now + 4 * interval).videoKbps;
        EXPECT_LT(cut, 800);
        EXPECT_EQ(cut, controller.OnSilence(now + 4 * interval + 500).videoKbps) << "once a second at most";
        EXPECT_LT(controller.OnSilence(now + 4 * interval + 1000).videoKbps, cut);
    }
    // No report at all from the start: a path full before the first one came through.
    RateController fresh(RateLimits{});
    EXPECT_EQ(200, fresh.OnSilence(60'000).videoKbps);
    EXPECT_EQ(200, fresh.OnSilence(62'000).videoKbps) << "the first report may take its time";
    EXPECT_LT(fresh.OnSilence(63'000).videoKbps, 200);
    // Unless the far end never said it would report: then silence says nothing.
    RateController quiet(RateLimits{.reportsExpected = false});
    EXPECT_EQ(200, quiet.OnSilence(60'000).videoKbps);
    EXPECT_EQ(200, quiet.OnSilence(90'000).videoKbps);
}

TEST(RateController, ReportsLostOnTheWayStillCountWhatWasLost) {
    // The far end lost 40 % of what we sent over two seconds, but its report of the first
    // second never came; the one that did covers only a clean second of its own.
    RateController controller(RateLimits{});
    controller.OnReport({.atMs = 1000, .fractionLost = 0, .cumulativeLost = 0, .highestSequence = 100, .roundTripMs = 5});
    const RateTargets after =
        controller.OnReport({.atMs = 3000, .fractionLost = 0, .cumulativeLost = 80, .highestSequence = 300, .roundTripMs = 5});
    EXPECT_LT(after.videoKbps, 600);
}

TEST(RateController, ACeilingFromTheFarEndsSdpOrASmallerSettingBoundsEverything) {
    RateController controller(RateLimits{.videoCeilingKbps = 150});
    EXPECT_EQ(150, controller.Targets().videoKbps);  // below where calls start: starts there
    for (int i = 1; i <= 30; ++i)
        controller.OnReport({.atMs = i * 1000, .highestSequence = std::uint32_t(i) * 100, .roundTripMs = 5});
    EXPECT_EQ(150, controller.Targets().videoKbps);
    EXPECT_EQ(120, controller.OnCeiling(120).videoKbps);
}

}  // namespace
}  // namespace korvane::media
