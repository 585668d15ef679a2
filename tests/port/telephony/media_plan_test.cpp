// Media plans from a negotiated line and the terminals selected, and the media watch
// that decides on the media timeout and the render streams' flow.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <functional>

#include "port/telephony/media_plan.h"
#include "port/telephony/media_watch.h"
#include "tests/support/socket_address.h"

namespace korvane::telephony::testing {
namespace {

// Plans and watch verdicts are computed here from plain values, with no call, socket or pipeline
// behind them. The plan tests build a NegotiatedLine with Line(), pass it through PlanMedia with
// the selected terminals, and check the flags, the carried line and equality between plans. The
// watch tests hand WatchMedia a time, a starting point, a timeout and the activity of the lines,
// all times in nanoseconds, and read back whether to hang up and which render streams flow. The
// last test covers Heard, which turns a session's stamps into dates on the clock that the watch
// counts in.
constexpr auto Address = test_support::Ipv4Address;

// An agreed PCMU line with RTP on port 40000 and RTCP on 40001; tests that need something else
// change the returned copy.
NegotiatedLine Line(media::Directions direction, const char* address = "192.0.2.7") {
    NegotiatedLine line;
    line.agreed = line.offered = true;
    line.line.codec = {"PCMU", 0, 0, 8000, 1, ""};
    line.line.rtp = Address(address, 40000);
    line.line.rtcp = Address(address, 40001);
    line.direction = direction;
    return line;
}

TEST(MediaPlan, FollowsTheDirectionTheTerminalsAndTheOldHold) {
    struct Case {
        const char* name;
        LineKind kind;
        media::Directions direction;
        const char* address;
        bool source;
        bool sink;
        // What comes out.
        bool on;
        bool send;
        bool receive;
        // Follows the direction and the address but not our terminals: with no sink we play
        // nothing, yet the far end still sends.
        bool farEndSends;
    };
    // The first flag is our sending, the second our receiving, so sendonly is {true, false}.
    const media::Directions sendrecv{true, true}, sendonly{true, false}, recvonly{false, true}, inactive{};
    const Case cases[] = {
        {"sendrecv with both terminals", LineKind::Audio, sendrecv, "192.0.2.7", true, true, true, true, true, true},
        {"sendrecv, no source", LineKind::Audio, sendrecv, "192.0.2.7", false, true, true, false, true, true},
        {"sendrecv, no sink", LineKind::Audio, sendrecv, "192.0.2.7", true, false, true, true, false, true},
        {"sendrecv, no terminals: audio still owed", LineKind::Audio, sendrecv, "192.0.2.7", false, false, true, false,
         false, true},
        {"sendonly", LineKind::Audio, sendonly, "192.0.2.7", true, true, true, true, false, false},
        {"recvonly", LineKind::Audio, recvonly, "192.0.2.7", true, true, true, false, true, true},
        {"inactive", LineKind::Audio, inactive, "192.0.2.7", true, true, true, false, false, false},
        {"0.0.0.0 hold", LineKind::Audio, sendrecv, "0.0.0.0", true, true, true, false, false, false},
        {"video sendrecv", LineKind::Video, sendrecv, "192.0.2.7", true, true, true, true, true, true},
        {"video recvonly without a window", LineKind::Video, recvonly, "192.0.2.7", true, false, false, false, false,
         true},
        {"video without terminals is off", LineKind::Video, sendrecv, "192.0.2.7", false, false, false, false, false,
         true},
        {"video inactive", LineKind::Video, inactive, "192.0.2.7", true, true, false, false, false, false},
        {"video 0.0.0.0 hold", LineKind::Video, sendrecv, "0.0.0.0", true, true, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MediaPlan plan = PlanMedia(c.kind, Line(c.direction, c.address), c.source, c.sink);
        EXPECT_EQ(c.on, plan.on);
        EXPECT_EQ(c.send, plan.send);
        EXPECT_EQ(c.receive, plan.receive);
        EXPECT_EQ(c.farEndSends, plan.farEndSends);
        EXPECT_EQ(c.on && (c.send || c.receive), plan.Runs());
        // Owed() can hold where Runs() does not: audio sendrecv without terminals moves nothing on
        // our side, but the far end still owes us media. An off line owes nothing, even when
        // farEndSends is true.
        EXPECT_EQ(c.on && (c.farEndSends || c.send), plan.Owed());
    }
}

TEST(MediaPlan, CarriesTheCodecAndAddressesAndTellsAChange) {
    NegotiatedLine line = Line({true, true});
    // The payload types differ, 98 for sending and 111 for receiving, so a swap of the two would
    // show.
    line.line.codec = {"opus", 98, 111, 48000, 2, "useinbandfec=1"};
    MediaPlan audio = PlanMedia(LineKind::Audio, line, true, true);
    EXPECT_EQ("opus", audio.line.codec.name);
    EXPECT_EQ(98, audio.line.codec.sendPayloadType);
    EXPECT_EQ(111, audio.line.codec.receivePayloadType);
    EXPECT_EQ(48000, audio.line.codec.clockRate);
    // Equal input has to give equal plans, or a re-offer that changes nothing would restart the
    // line.
    EXPECT_EQ(audio, PlanMedia(LineKind::Audio, line, true, true));

    NegotiatedLine moved = line;
    moved.line.rtcp = Address("192.0.2.7", 40009);
    EXPECT_FALSE(audio == PlanMedia(LineKind::Audio, moved, true, true));
    EXPECT_FALSE(audio == PlanMedia(LineKind::Audio, line, true, false));
}

// A re-offer restarts the line when its plan differs: each field tells.
TEST(MediaPlan, DiffersInEveryField) {
    // Both directions and both terminals make all four flags true, so setting any of them to false
    // below is a real change.
    const MediaPlan base = PlanMedia(LineKind::Video, Line({true, true}), true, true);
    // Each row alters one field. A new field in the plan needs a row here, since nothing else in
    // this test would notice that the comparison skips it.
    const std::pair<const char*, std::function<void(MediaPlan&)>> changes[] = {
        {"on", [](MediaPlan& p) { p.on = false; }},
        {"send", [](MediaPlan& p) { p.send = false; }},
        {"receive", [](MediaPlan& p) { p.receive = false; }},
        {"the far end sends", [](MediaPlan& p) { p.farEndSends = false; }},
        {"the far end's address", [](MediaPlan& p) { p.line.rtp = Address("192.0.2.8", 40000); }},
        {"the codec's parameters", [](MediaPlan& p) { p.line.codec.fmtp = "x=1"; }},
        {"the rtx type", [](MediaPlan& p) { p.line.codec.receiveRtxPayloadType = 97; }},
        {"feedback", [](MediaPlan& p) { p.line.feedback.pli = true; }},
        {"a key", [](MediaPlan& p) { p.line.keys.push_back({"suite", {1}}); }},
    };
    for (const auto& [name, change] : changes) {
        MediaPlan changed = base;
        change(changed);
        EXPECT_FALSE(changed == base) << name;
    }
}

TEST(MediaPlan, ALineNotAgreedIsOff) {
    NegotiatedLine refused = Line({true, true});
    // The codec, addresses and offered flag stay set, so this shows that agreed alone turns the
    // plan off and that none of the rest leaks into it.
    refused.agreed = false;
    EXPECT_EQ(MediaPlan{}, PlanMedia(LineKind::Audio, refused, true, true));
    EXPECT_EQ(MediaPlan{}, PlanMedia(LineKind::Video, NegotiatedLine{}, true, true));
}

// ---- the media watch --------------------------------------------------------------

constexpr std::int64_t kSecond = 1'000'000'000;

// Silence counts from the later of since and the last reception, and must exceed the 30 s timeout.
// At 100 s, a line last heard at 65 s has been silent for 35 s and ends the call; one heard at 75
// s has 25 s and does not; exactly 30 s, counted from 70 s, is still allowed.
TEST(MediaWatch, HangsUpOnlyWhenMediaOwedStayedAwayForTheTimeout) {
    struct Case {
        const char* name;
        std::int64_t since;
        LineActivity audio;
        bool hangUp;
    };
    const std::int64_t now = 100 * kSecond;
    const Case cases[] = {
        {"silent for longer than the timeout", 60 * kSecond, {.owed = true}, true},
        {"silent, but connected just now", 80 * kSecond, {.owed = true}, false},
        {"RTCP lately", 10 * kSecond, {.owed = true, .lastReceivedNs = 75 * kSecond}, false},
        {"RTCP too long ago", 10 * kSecond, {.owed = true, .lastReceivedNs = 65 * kSecond}, true},
        {"held both ways owes nothing", 10 * kSecond, {.owed = false}, false},
        {"no session, but its sockets heard", 10 * kSecond, {.owed = true, .heardWhileIdle = true}, false},
        {"exactly the timeout", 70 * kSecond, {.owed = true}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WatchVerdict verdict = WatchMedia({now, c.since, 30 * kSecond, {c.audio}});
        EXPECT_EQ(c.hangUp, verdict.hangUp);
    }
}

TEST(MediaWatch, AnyLineThatHearsTheFarEndKeepsTheCall) {
    const std::int64_t now = 100 * kSecond;
    LineActivity silentAudio{.owed = true};
    LineActivity video{.owed = true, .lastReceivedNs = 95 * kSecond};
    EXPECT_FALSE(WatchMedia({now, 0, 30 * kSecond, {silentAudio, video}}).hangUp);
    // Media the far end does not owe still count as a sign of life.
    LineActivity unowed{.owed = false, .lastReceivedNs = 95 * kSecond};
    EXPECT_FALSE(WatchMedia({now, 0, 30 * kSecond, {silentAudio, unowed}}).hangUp);
    // A line that owes nothing and has heard nothing does not shield the silent audio: 100 s of
    // silence exceed the 30 s.
    EXPECT_TRUE(WatchMedia({now, 0, 30 * kSecond, {silentAudio, LineActivity{}}}).hangUp);
}

TEST(MediaWatch, RenderStreamsFlowWhileRtpArrivesAndReachesTheSink) {
    struct Case {
        const char* name;
        LineActivity line;
        // No value means that the stream's present state is to be left alone, which differs from
        // false, a stream that has stopped.
        std::optional<bool> flowing;
    };
    const std::int64_t now = 100 * kSecond;
    // Both are derived from kRtpGapNs, so the cases hold if the gap changes: one lies half a gap
    // back, the other one nanosecond beyond it.
    const std::int64_t recent = now - kRtpGapNs / 2, stale = now - kRtpGapNs - 1;
    const Case cases[] = {
        {"RTP just now", {.receives = true, .lastRtpNs = recent, .rendered = true}, true},
        {"RTP stopped a while ago", {.receives = true, .lastRtpNs = stale, .rendered = true}, false},
        {"no RTP yet", {.receives = true, .lastRtpNs = 0, .rendered = true}, false},
        {"RTP, but no picture decoded", {.receives = true, .lastRtpNs = recent, .rendered = false}, false},
        {"RTP the plan does not play", {.receives = false, .lastRtpNs = recent, .rendered = true}, false},
        {"still starting: left as it is", {.receives = true, .starting = true, .lastRtpNs = 0}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With since equal to now, no silence has built up and the call is not hung up; a hang-up
        // would leave renderFlowing empty.
        WatchVerdict verdict = WatchMedia({now, now, 30 * kSecond, {c.line}});
        ASSERT_EQ(1u, verdict.renderFlowing.size());
        EXPECT_EQ(c.flowing, verdict.renderFlowing[0]);
    }
    // A call being hung up reports no flow.
    EXPECT_TRUE(WatchMedia({now, 0, kSecond, {{.owed = true}}}).renderFlowing.empty());
}

// Stamps are only compared with the one before, never with the sweep's time. A changed stamp takes
// the sweep's time as its date, an unchanged one keeps its date, and zero clears it. So media + 1
// is dated 16 s at first, but 18 s after the zero in between; without that reset it would look
// unchanged.
TEST(MediaWatch, ASessionsStampIsDatedOnTheCallsClockWhenTheSweepFirstSeesIt) {
    struct Step {
        std::int64_t stamp;  // the session's, on the media threads' clock
        std::int64_t nowNs;  // the sweep's, on the call's
        std::int64_t dated;
    };
    // The two clocks have nothing in common: the media's far ahead of the call's.
    const std::int64_t media = 5'000 * kSecond;
    const Step steps[] = {
        {0, 10 * kSecond, 0},                   // nothing heard yet
        {media, 11 * kSecond, 11 * kSecond},    // the first packet
        {media, 15 * kSecond, 11 * kSecond},    // silence keeps its date
        {media + 1, 16 * kSecond, 16 * kSecond},
        {0, 17 * kSecond, 0},                   // a new session that has heard nothing
        {media + 1, 18 * kSecond, 18 * kSecond},  // its first: the old session's last is forgotten
    };
    // One object goes through all the steps, so their order matters: each expected date depends on
    // the stamp remembered from the step before.
    Heard heard;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.nowNs / kSecond);
        EXPECT_EQ(step.dated, heard.Date(step.stamp, step.nowNs));
        // At() repeats the date that the last Date() call worked out, without needing a stamp.
        EXPECT_EQ(step.dated, heard.At());
    }
}

}  // namespace
}  // namespace korvane::telephony::testing
