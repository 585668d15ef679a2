// Two transport stages send each other Opus on loopback, encrypted with the keys of
// their lines or in the clear: what crosses the wire is judged by capture, and what the
// far end's key does not open never counts as media received.
#include "port/media/srtp_protection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "port/media/codecs.h"
#include "port/media/media_worker.h"
#include "port/media/rtp_pipeline.h"
#include "port/media/rtp_ports.h"
#include "port/media/srtp_suites.h"
#include "tests/support/loopback_capture.h"
#include "tests/support/socket_address.h"

namespace korvane::media {
namespace {

void OnWorker(MediaWorker& worker, const std::function<void()>& task) {
    std::promise<void> done;
    worker.Post([&] {
        try {
            task();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    done.get_future().get();
}

MediaKey Key(const SrtpSuite& suite, std::uint8_t seed) {
    MediaKey key{std::string(suite.name), std::vector<std::uint8_t>(suite.keyLength)};
    for (size_t i = 0; i < key.material.size(); ++i) key.material[i] = static_cast<std::uint8_t>(seed + i * 7);
    return key;
}

// One end: bound ports, and once aimed, a pipeline sending a tone and taking the far
// end's stream through rtpbin to a depayloader.
struct End {
    RtpPorts ports;
    RtpFlow flow;
    std::unique_ptr<RtpPipeline> pipeline;

    End() {
        auto bound = RtpPorts::Bind(test_support::Ipv4Address("127.0.0.1", 0));
        if (!bound) throw std::runtime_error(bound.error());
        ports = std::move(*bound);
    }

    void Start(const End& far, std::vector<MediaKey> keys) {
        // Opus, whose payloads all start with the same header byte when in the clear.
        const Codec& opus = *FindCodec(MediaKind::Audio, "opus");
        RtpLine line = LineFor(opus);
        const int pt = line.codec.receivePayloadType;
        line.rtp = test_support::Ipv4Address("127.0.0.1", far.ports.RtpPort());
        line.rtcp = test_support::Ipv4Address("127.0.0.1", far.ports.RtpPort() + 1);
        line.keys = std::move(keys);
        MediaProtection protection = SrtpProtection(line);
        if (!line.keys.empty() && !protection) throw std::runtime_error("keys with no protection");
        auto made = RtpPipeline::Create({ports.RtpFd(), ports.RtcpFd(), line, std::move(protection)}, &flow);
        if (!made) throw std::runtime_error(made.error());
        pipeline = std::move(*made);
        CodecBranches branches;
        branches.rtpCaps.reset(gst_caps_from_string(opus.RtpCaps(pt).c_str()));
        auto send = ParseBranch("audiotestsrc is-live=true ! audioconvert ! audioresample ! " +
                                opus.SendBranch({}, pt));
        auto receive = ParseBranch(opus.ReceiveBranch() + " ! fakesink sync=false async=false");
        if (!send || !receive) throw std::runtime_error("no Opus branches");
        branches.send = std::move(*send);
        branches.receive = std::move(*receive);
        if (base::Status linked = pipeline->Link(std::move(branches)); !linked) throw std::runtime_error(linked.error());
        // Reports often, so that a few seconds carry several.
        GObject* session = nullptr;
        g_signal_emit_by_name(pipeline->Rtpbin(), "get-internal-session", 0u, &session);
        if (session != nullptr) {
            g_object_set(session, "rtcp-min-interval", static_cast<guint64>(200'000'000), nullptr);
            g_object_unref(session);
        }
        if (base::Status playing = pipeline->Play(); !playing) throw std::runtime_error(playing.error());
    }
};

struct Call {
    MediaWorker worker;
    End a, b;
    std::unique_ptr<test_support::LoopbackCapture> capture =
        std::make_unique<test_support::LoopbackCapture>(std::set<int>{a.ports.RtpPort(), a.ports.RtpPort() + 1,
                                                                      b.ports.RtpPort(), b.ports.RtpPort() + 1});

    // a sends with aKeys[0] and opens what b sends with aKeys[1]; b likewise.
    void Start(std::vector<MediaKey> aKeys, std::vector<MediaKey> bKeys) {
        OnWorker(worker, [&] {
            a.Start(b, std::move(aKeys));
            b.Start(a, std::move(bKeys));
        });
    }
    ~Call() {
        OnWorker(worker, [&] {
            a.pipeline.reset();
            b.pipeline.reset();
        });
    }
};

constexpr auto kCallLength = std::chrono::milliseconds(2500);

TEST(SrtpProtection, EverySuiteCarriesMediaBothWaysWithNothingInTheClear) {
    gst_init(nullptr, nullptr);
    if (!HaveSrtp()) GTEST_SKIP() << "no srtpenc and srtpdec here";
    for (const SrtpSuite& suite : SrtpSuites()) {
        SCOPED_TRACE(std::string(suite.name));
        Call call;
        if (!call.capture->Ok()) GTEST_SKIP() << call.capture->Why();
        const MediaKey ka = Key(suite, 1), kb = Key(suite, 101);
        call.Start({ka, kb}, {kb, ka});
        std::this_thread::sleep_for(kCallLength);
        EXPECT_TRUE(call.a.flow.received && call.b.flow.received) << "decoded both ways";
        const test_support::MediaVerdict verdict = test_support::JudgeMedia(call.capture->Seen());
        EXPECT_GE(verdict.rtpPackets, 100) << verdict.report;
        EXPECT_GE(verdict.rtcpPackets, 4) << verdict.report;
        EXPECT_FALSE(verdict.Clear()) << verdict.report;
    }
}

// The same judge finds a call without keys in the clear: it can tell.
TEST(SrtpProtection, TheSameCheckFindsAPlainCallInTheClear) {
    gst_init(nullptr, nullptr);
    Call call;
    if (!call.capture->Ok()) GTEST_SKIP() << call.capture->Why();
    call.Start({}, {});
    std::this_thread::sleep_for(kCallLength);
    EXPECT_TRUE(call.a.flow.received && call.b.flow.received);
    const test_support::MediaVerdict verdict = test_support::JudgeMedia(call.capture->Seen());
    EXPECT_GE(verdict.rtpPackets, 100) << verdict.report;
    EXPECT_EQ(4u, verdict.clearPorts.size()) << verdict.report;
}

// A far end keyed wrong (or another suite) sends packets that arrive but open to nothing:
// none counts as received, so the call's media timeout ends it.
TEST(SrtpProtection, AWrongKeyOpensNothingAndCountsAsNoMedia) {
    gst_init(nullptr, nullptr);
    if (!HaveSrtp()) GTEST_SKIP() << "no srtpenc and srtpdec here";
    const SrtpSuite& cm80 = SrtpSuites()[0];
    const SrtpSuite& cm32 = SrtpSuites()[1];
    struct Case {
        const char* name;
        MediaKey expected;  // what a opens b's packets with
    };
    const MediaKey kb = Key(cm80, 101);
    const Case cases[] = {{"another key", Key(cm80, 55)}, {"another suite", Key(cm32, 101)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Call call;
        const MediaKey ka = Key(cm80, 1);
        call.Start({ka, c.expected}, {kb, ka});
        std::this_thread::sleep_for(kCallLength);
        EXPECT_TRUE(call.b.flow.received) << "a's packets open at b";
        EXPECT_FALSE(call.a.flow.received);
        EXPECT_EQ(0, call.a.flow.lastReceived.load()) << "neither RTP nor RTCP counts";
    }
}

TEST(SrtpProtection, KeysThatCannotBeUsedGiveNoProtection) {
    const SrtpSuite& cm80 = SrtpSuites()[0];
    RtpLine line;
    EXPECT_FALSE(SrtpProtection(line)) << "no keys: in the clear";
    MediaKey shortKey = Key(cm80, 1);
    shortKey.material.pop_back();
    MediaKey unknown = Key(cm80, 1);
    unknown.suite = "NULL_HMAC_SHA1_80";
    for (const std::vector<MediaKey>& keys :
         {std::vector<MediaKey>{Key(cm80, 1)}, {Key(cm80, 1), shortKey}, {unknown, Key(cm80, 1)}}) {
        line.keys = keys;
        EXPECT_FALSE(SrtpProtection(line));
    }
}

}  // namespace
}  // namespace korvane::media
