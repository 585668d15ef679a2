// The video session on loopback: a sending session's pictures decoded by a receiving
// one into a video window, the valve that keeps the call's video private until it is
// opened, keyframes on request and the first one shown at once, configurations that
// must be refused, and sessions that take all they made with them.
#include <gst/gst.h>
#include <netinet/in.h>
#include <poll.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "port/media/audio_session.h"
#include "port/media/media_worker.h"
#include "port/media/rtp_ports.h"
#include "port/media/video/frame_stamp.h"
#include "port/media/video/video_session.h"
#include "tests/support/descriptors.h"
#include "video_fixture.h"
#include "win32.h"

namespace video_test {
namespace {

using korvane::media::MediaWorker;
using korvane::media::RtpPorts;
using korvane::media::video::VideoSession;
using korvane::media::video::VideoSessionConfig;
using korvane::media::video::VideoSessionEvents;
using korvane::media::video::VideoSourceKind;
using korvane::media::video::VideoWindowTerminal;

sockaddr_storage Loopback(std::uint16_t port) {
    sockaddr_storage ss{};
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin->sin_port = htons(port);
    return ss;
}

RtpPorts BindLoopback() {
    auto ports = RtpPorts::Bind(Loopback(0));
    if (!ports) throw std::runtime_error(ports.error() + " on 127.0.0.1");
    return std::move(*ports);
}

// A session's side: its sockets, aimed at the other side's.
VideoSessionConfig Side(const RtpPorts& local, const RtpPorts& remote) {
    VideoSessionConfig c;
    c.rtpFd = local.RtpFd();
    c.rtcpFd = local.RtcpFd();
    c.line.rtp = Loopback(remote.RtpPort());
    c.line.rtcp = Loopback(static_cast<std::uint16_t>(remote.RtpPort() + 1));
    return c;
}

// Datagrams waiting on a socket after waiting up to timeoutMs for the first.
bool Readable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLIN) != 0;
}

double NonBlackShare(const QImage& image) {
    if (image.isNull()) return 0;
    int lit = 0;
    for (int y = 0; y < image.height(); y += 4)
        for (int x = 0; x < image.width(); x += 4)
            if (qGray(image.pixel(x, y)) > 40) ++lit;
    return lit / double(((image.height() + 3) / 4) * ((image.width() + 3) / 4));
}

struct Flags {
    std::atomic<bool> sending{false};
    std::atomic<bool> receiving{false};
    std::atomic<bool> firstFrame{false};
    std::atomic<bool> failed{false};
    VideoSessionEvents Events() {
        return VideoSessionEvents{[this] { sending = true; }, [this] { receiving = true; },
                                  [this] { firstFrame = true; }, [this](const std::string&) { failed = true; }};
    }
};

class VideoSessionTest : public VideoTest {
protected:
    VideoSessionTest() { gst_init(nullptr, nullptr); }

    // Starts and stops sessions on the media worker, as the service does; the UI thread
    // keeps delivering events meanwhile.
    std::unique_ptr<VideoSession> Start(const VideoSessionConfig& config, VideoSessionEvents events,
                                        std::string* error) {
        return StartOnWorker<VideoSession>(config, std::move(events), error);
    }
    std::unique_ptr<korvane::media::AudioSession> Start(const korvane::media::AudioSessionConfig& config,
                                                        korvane::media::AudioSessionEvents events, std::string* error) {
        return StartOnWorker<korvane::media::AudioSession>(config, std::move(events), error);
    }
    template <class Session, class Config, class Events>
    std::unique_ptr<Session> StartOnWorker(const Config& config, Events events, std::string* error) {
        auto task = std::make_shared<std::packaged_task<std::unique_ptr<Session>()>>(
            [&]() -> std::unique_ptr<Session> {
                auto started = Session::Start(config, std::move(events));
                if (!started) *error = started.error();
                return started ? std::move(*started) : nullptr;
            });
        auto result = task->get_future();
        worker.Post([task] { (*task)(); });
        WaitUntil([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 20000);
        return result.get();
    }
    template <class Session>
    void Stop(std::unique_ptr<Session> session) {
        std::atomic<bool> done{false};
        worker.Post([&] {
            session.reset();
            done = true;
        });
        WaitUntil([&] { return done.load(); }, 20000);
    }

    MediaWorker worker;
    RtpPorts a = BindLoopback();
    RtpPorts b = BindLoopback();
};

TEST_F(VideoSessionTest, LoopbackDecodesTheMovingPatternIntoTheRenderWindow) {
    OwnerWindow owner;
    VideoWindowTerminal* preview = VideoWindowTerminal::Create(L"preview");
    VideoWindowTerminal* render = VideoWindowTerminal::Create(L"remote");
    Flags sender, receiver;
    std::string error;

    VideoSessionConfig rx = Side(b, a);
    rx.send = false;
    rx.render = render;
    auto receiving = Start(rx, receiver.Events(), &error);
    ASSERT_TRUE(receiving) << error;
    VideoSessionConfig tx = Side(a, b);
    tx.receive = false;
    tx.sending = true;
    tx.label = "sip:alice@127.0.0.1:5070";
    tx.preview = preview;
    auto sending = Start(tx, sender.Events(), &error);
    ASSERT_TRUE(sending) << error;
    EXPECT_EQ(RefCount(render), 2u);  // the session holds the window while it runs

    ASSERT_TRUE(WaitUntil([&] { return render->FramesPushed() >= 5 && receiving->FramesDecoded() >= 5; }, 10000));
    EXPECT_TRUE(receiver.receiving);
    EXPECT_TRUE(receiver.firstFrame);
    EXPECT_TRUE(sender.sending);
    EXPECT_GT(receiving->LastRtpNs(), 0);
    EXPECT_GT(preview->FramesPushed(), 0u);
    // The receiver's reports reach the sender: RTCP flows back.
    EXPECT_TRUE(WaitUntil([&] { return sending->LastReceivedNs() > 0; }, 10000));
    EXPECT_FALSE(sender.failed);
    EXPECT_FALSE(receiver.failed);

    for (VideoWindowTerminal* t : {render, preview}) {
        ASSERT_EQ(t->put_Owner(owner.Owner()), S_OK);
        ASSERT_EQ(t->put_Visible(OATRUE), S_OK);
    }
    const QImage first = Shot(render);
    EXPECT_GT(NonBlackShare(first), 0.5);
    EXPECT_GT(NonBlackShare(Shot(preview)), 0.5);
    const std::uint64_t seen = render->FramesPushed();
    ASSERT_TRUE(WaitUntil([&] { return render->FramesPushed() >= seen + 5; }, 5000));
    EXPECT_NE(Shot(render), first);  // the pattern moves

    // Painted frames carry the sender's capture time through VP8, a little in the past.
    std::atomic<int> stamped{0}, plausible{0};
    render->SetPaintObserver([&](const korvane::media::video::VideoFrame& frame, std::int64_t paintedNs) {
        auto stamp = korvane::media::video::ReadStamp(frame);
        if (!stamp) return;
        ++stamped;
        std::uint32_t age = static_cast<std::uint32_t>(paintedNs / 1'000'000) - *stamp;
        if (age < 5000) ++plausible;
    });
    for (int i = 0; i < 5; ++i) {  // each shot paints the newest frame
        const std::uint64_t pushed = render->FramesPushed();
        ASSERT_TRUE(WaitUntil([&] { return render->FramesPushed() > pushed; }, 5000));
        Shot(render);
    }
    EXPECT_GE(stamped.load(), 4);
    render->SetPaintObserver(nullptr);
    EXPECT_EQ(plausible.load(), stamped.load());

    Stop(std::move(sending));
    Stop(std::move(receiving));
    EXPECT_EQ(RefCount(render), 1u);
    QPointer<QWidget> window = render->Widget();
    render->Release();
    preview->Release();
    EXPECT_TRUE(window.isNull());
}

TEST_F(VideoSessionTest, ClosedValveSendsNoVideoUntilOpened) {
    VideoWindowTerminal* preview = VideoWindowTerminal::Create(L"preview");
    Flags sender;
    std::string error;
    VideoSessionConfig tx = Side(a, b);
    tx.receive = false;
    tx.sending = false;
    tx.line.codec.sendPayloadType = 101;
    tx.preview = preview;
    auto session = Start(tx, sender.Events(), &error);
    ASSERT_TRUE(session) << error;

    // Half a second of capture, shown in the preview, and not one RTP packet out.
    ASSERT_TRUE(WaitUntil([&] { return preview->FramesPushed() >= 15; }, 10000));
    EXPECT_FALSE(Readable(b.RtpFd(), 0));
    EXPECT_FALSE(sender.sending);
    EXPECT_FALSE(session->Sending());

    session->SetSending(true);
    EXPECT_TRUE(session->Sending());
    ASSERT_TRUE(Readable(b.RtpFd(), 5000));
    unsigned char packet[2048];
    ssize_t n = recv(b.RtpFd(), packet, sizeof packet, 0);
    ASSERT_GE(n, 12);
    EXPECT_EQ(packet[0] >> 6, 2);       // RTP version 2
    EXPECT_EQ(packet[1] & 0x7f, 101);   // the negotiated payload type
    EXPECT_TRUE(WaitUntil([&] { return sender.sending.load(); }));

    // Closed again: the flow stops (what was already under way drains first).
    session->SetSending(false);
    WaitUntil([] { return false; }, 300);
    b.Drain();
    EXPECT_FALSE(Readable(b.RtpFd(), 300));
    Stop(std::move(session));
    preview->Release();
}

// For each video codec: the sender sends keyframes only when asked, so a picture here
// shows that the receiver asked (PLI) and the sender's encoder gave one.
TEST_F(VideoSessionTest, LateReceiverAsksForAKeyframeAndGetsPictures) {
  for (const char* name : {"VP8", "H264"}) {
    SCOPED_TRACE(name);
    const korvane::media::Codec* codec = korvane::media::FindCodec(korvane::media::MediaKind::Video, name);
    ASSERT_NE(nullptr, codec);
    Flags receiver;
    std::string error;
    VideoSessionConfig tx = Side(a, b);
    tx.line.codec = korvane::media::LineFor(*codec).codec;
    tx.receive = false;
    tx.sending = true;
    tx.keyframeInterval = 0;  // the first frame and requested ones only
    tx.encoderSpeed = korvane::media::video::EncoderSpeed::Fast;  // the other tests send at the default
    auto sending = Start(tx, VideoSessionEvents{}, &error);
    ASSERT_TRUE(sending) << error;

    // Let the first keyframe go by unread, then start listening mid-stream.
    ASSERT_TRUE(Readable(b.RtpFd(), 5000));
    WaitUntil([] { return false; }, 300);
    b.Drain();

    VideoWindowTerminal* render = VideoWindowTerminal::Create(L"remote");
    VideoSessionConfig rx = Side(b, a);
    rx.line.codec = tx.line.codec;
    rx.send = false;
    rx.render = render;
    auto receiving = Start(rx, receiver.Events(), &error);
    ASSERT_TRUE(receiving) << error;
    EXPECT_TRUE(WaitUntil([&] { return receiver.firstFrame.load(); }, 10000));
    EXPECT_GT(NonBlackShare(Shot(render)), 0.5);
    Stop(std::move(receiving));
    Stop(std::move(sending));
    render->Release();
    b.Drain();
    a.Drain();
  }
}

// A far end whose H.264 level is below CIF at 30 frames a second gets a picture that fits
// it: level 1 decodes QCIF at 15.
TEST_F(VideoSessionTest, H264ToALowerLevelSendsThePictureThatLevelTakes) {
    const korvane::media::Codec* h264 = korvane::media::FindCodec(korvane::media::MediaKind::Video, "H264");
    ASSERT_NE(nullptr, h264);
    struct Case {
        int level;
        int width, height;
    };
    for (const Case& c : {Case{10, 176, 144}, Case{31, 352, 288}}) {
        SCOPED_TRACE(c.level);
        Flags receiver;
        std::string error;
        VideoWindowTerminal* render = VideoWindowTerminal::Create(L"remote");
        VideoSessionConfig rx = Side(b, a);
        rx.line.codec = korvane::media::LineFor(*h264).codec;
        rx.send = false;
        rx.render = render;
        auto receiving = Start(rx, receiver.Events(), &error);
        ASSERT_TRUE(receiving) << error;
        VideoSessionConfig tx = Side(a, b);
        tx.line.codec = rx.line.codec;
        tx.line.codec.parameters.level = c.level;
        tx.receive = false;
        tx.sending = true;
        auto sending = Start(tx, VideoSessionEvents{}, &error);
        ASSERT_TRUE(sending) << error;
        std::atomic<int> width{0}, height{0};
        render->SetPaintObserver([&](const korvane::media::video::VideoFrame& frame, std::int64_t) {
            width = frame.width;
            height = frame.height;
        });
        OwnerWindow owner;
        ASSERT_EQ(render->put_Owner(owner.Owner()), S_OK);
        ASSERT_EQ(render->put_Visible(OATRUE), S_OK);
        ASSERT_TRUE(WaitUntil([&] { return receiving->FramesDecoded() >= 3; }, 10000));
        Shot(render);
        render->SetPaintObserver(nullptr);
        EXPECT_EQ(c.width, width.load());
        EXPECT_EQ(c.height, height.load());
        Stop(std::move(sending));
        Stop(std::move(receiving));
        render->Release();
        a.Drain();
        b.Drain();
    }
}

// What goes out on the wire for each audio codec: packets that each carry 20 ms, or the
// duration the far end's a=ptime asked for (Opus: the longest frame it has that fits),
// read from the RTP timestamps, which step by that much of the codec's clock.
TEST_F(VideoSessionTest, AudioPacketsOnTheWireCarryTheirDuration) {
    using korvane::media::AudioSession;
    using korvane::media::AudioSessionConfig;
    struct Case {
        const char* codec;
        int asked;     // the line's packet duration
        int expected;  // what each packet carries, in ms
    };
    const Case cases[] = {{"opus", 20, 20}, {"G722", 20, 20}, {"PCMU", 20, 20}, {"PCMA", 20, 20},
                          {"opus", 30, 20}, {"opus", 60, 60}, {"G722", 30, 30}, {"PCMU", 10, 10},
                          {"PCMA", 60, 60}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.codec) + " at " + std::to_string(c.asked) + " ms");
        const korvane::media::Codec* codec = korvane::media::FindCodec(korvane::media::MediaKind::Audio, c.codec);
        ASSERT_NE(nullptr, codec);
        AudioSessionConfig config;
        config.line = korvane::media::LineFor(*codec);
        config.line.packetMs = c.asked;
        config.receive = false;
        config.rtpFd = a.RtpFd();
        config.rtcpFd = a.RtcpFd();
        config.line.rtp = Loopback(b.RtpPort());
        config.line.rtcp = Loopback(static_cast<std::uint16_t>(b.RtpPort() + 1));
        b.Drain();
        std::string error;
        auto session = Start(config, {}, &error);
        ASSERT_TRUE(session) << error;
        std::vector<std::pair<std::uint32_t, std::size_t>> packets;  // timestamp, payload bytes
        while (packets.size() < 8 && Readable(b.RtpFd(), 3000)) {
            std::uint8_t datagram[2048];
            const ssize_t n = recv(b.RtpFd(), datagram, sizeof datagram, 0);
            if (n < 12 || (datagram[1] & 0x7f) != codec->payloadType) continue;
            const std::size_t header = 12 + 4 * static_cast<std::size_t>(datagram[0] & 0x0f);
            packets.emplace_back(static_cast<std::uint32_t>(datagram[4]) << 24 | datagram[5] << 16 | datagram[6] << 8 |
                                     datagram[7],
                                 static_cast<std::size_t>(n) - header);
        }
        Stop(std::move(session));
        ASSERT_EQ(8u, packets.size());
        const std::uint32_t step = static_cast<std::uint32_t>(codec->clockRate / 1000 * c.expected);
        for (std::size_t i = 1; i < packets.size(); ++i)
            EXPECT_EQ(step, packets[i].first - packets[i - 1].first) << "packet " << i;
        // G.711 and G.722 carry 8 bytes a millisecond.
        if (codec->payloaderCutsPackets) {
            for (const auto& [timestamp, bytes] : packets) EXPECT_EQ(8u * static_cast<unsigned>(c.expected), bytes);
        }
    }
}

// The receiver listens before the sender starts, and none of its requests reaches the
// sender: the sender's first frame is the one keyframe there is. It is shown, and long
// before the jitter buffer's latency has passed, whether or not that buffer waits for
// resent packets.
TEST_F(VideoSessionTest, TheFirstKeyframeIsShownAsSoonAsItIsIn) {
    for (bool resends : {true, false}) {
        SCOPED_TRACE(resends ? "asking for resent packets" : "not asking for resent packets");
        Flags receiver;
        std::string error;
        RtpPorts deaf = BindLoopback();  // where the receiver's reports and requests go unread
        VideoWindowTerminal* render = VideoWindowTerminal::Create(L"remote");
        VideoSessionConfig rx = Side(b, a);
        rx.send = false;
        rx.render = render;
        rx.line.feedback.nack = resends;
        rx.line.codec.receiveRtxPayloadType = resends ? 97 : -1;
        rx.latencyMs = 10000;
        rx.line.rtcp = Loopback(static_cast<std::uint16_t>(deaf.RtpPort() + 1));
        auto receiving = Start(rx, receiver.Events(), &error);
        ASSERT_TRUE(receiving) << error;

        VideoSessionConfig tx = Side(a, b);
        tx.receive = false;
        tx.sending = true;
        tx.keyframeInterval = 0;  // the first frame and requested ones only
        auto sending = Start(tx, VideoSessionEvents{}, &error);
        ASSERT_TRUE(sending) << error;
        EXPECT_TRUE(WaitUntil([&] { return receiver.firstFrame.load(); }, 5000));
        EXPECT_GT(NonBlackShare(Shot(render)), 0.5);
        Stop(std::move(sending));
        Stop(std::move(receiving));
        render->Release();
    }
}

// Whatever else reaches the receiving sockets (not RTP at all, packets that pass for
// the sender's but carry garbage, bare headers, garbage RTCP) does not stop the picture.
TEST_F(VideoSessionTest, GarbageFromTheNetworkDoesNotStopThePicture) {
    std::string error;
    VideoSessionConfig tx = Side(a, b);
    tx.receive = false;
    tx.sending = true;
    auto sending = Start(tx, VideoSessionEvents{}, &error);
    ASSERT_TRUE(sending) << error;
    // The real sender's SSRC, so that some garbage passes for its packets.
    ASSERT_TRUE(Readable(b.RtpFd(), 5000));
    unsigned char first[12] = {};
    ASSERT_EQ(recv(b.RtpFd(), first, sizeof first, MSG_PEEK), static_cast<ssize_t>(sizeof first));
    const std::string ssrc(reinterpret_cast<const char*>(first + 8), 4);

    VideoWindowTerminal* render = VideoWindowTerminal::Create(L"remote");
    Flags receiver;
    VideoSessionConfig rx = Side(b, a);
    rx.send = false;
    rx.render = render;
    auto receiving = Start(rx, receiver.Events(), &error);
    ASSERT_TRUE(receiving) << error;
    ASSERT_TRUE(WaitUntil([&] { return receiving->FramesDecoded() >= 5; }, 10000));

    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage rtp = Loopback(b.RtpPort());
    sockaddr_storage rtcp = Loopback(static_cast<std::uint16_t>(b.RtpPort() + 1));
    unsigned seed = 7;
    auto noise = [&](size_t n) {
        std::string bytes(n, '\0');
        for (char& c : bytes) c = static_cast<char>(rand_r(&seed));
        return bytes;
    };
    for (int i = 0; i < 300; ++i) {
        std::string packet;
        switch (i % 4) {
        case 0: packet = noise(1 + i % 1400); break;   // not RTP
        case 1:  // VP8's payload type and the sender's SSRC, garbage everywhere else
            packet = std::string("\x80\x60", 2) + noise(6) + ssrc + noise(1200);
            break;
        case 2: packet = std::string("\x80", 1) + noise(11); break;  // a bare header
        case 3: packet = noise(64); break;
        }
        const sockaddr_storage& to = i % 4 == 3 ? rtcp : rtp;
        sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(sockaddr_in));
    }
    close(fd);

    const std::uint64_t after = receiving->FramesDecoded();
    EXPECT_TRUE(WaitUntil([&] { return receiving->FramesDecoded() >= after + 30; }, 10000))
        << "decoded " << receiving->FramesDecoded() - after << " frames after the garbage";
    Stop(std::move(sending));
    Stop(std::move(receiving));
    render->Release();
}

// A call's pipelines must go with it: run calls of both media, two-way, until pictures
// and sound flow, and nothing they opened may stay open after they stopped. The first
// call of each kind runs before counting, for what GStreamer sets up once per process.
TEST_F(VideoSessionTest, StoppedSessionsLeaveNothingOpen) {
    auto videoCall = [&] {
        VideoWindowTerminal* render = VideoWindowTerminal::Create(L"remote");
        Flags atA, atB;
        std::string error;
        VideoSessionConfig ca = Side(a, b);
        ca.sending = true;
        ca.render = render;
        ca.preview = render;
        VideoSessionConfig cb = Side(b, a);
        cb.sending = true;
        auto sa = Start(ca, atA.Events(), &error);
        auto sb = Start(cb, atB.Events(), &error);
        ASSERT_TRUE(sa && sb) << error;
        EXPECT_TRUE(WaitUntil([&] { return atA.firstFrame.load(); }, 10000));
        Stop(std::move(sa));
        Stop(std::move(sb));
        render->Release();
        Pump();
    };
    auto audioCall = [&] {
        using korvane::media::AudioSession;
        using korvane::media::AudioSessionConfig;
        std::atomic<bool> received{false};
        std::string error;
        std::unique_ptr<AudioSession> sessions[2];
        const RtpPorts* sides[2][2] = {{&a, &b}, {&b, &a}};
        for (int i = 0; i < 2; ++i) {
            AudioSessionConfig c;
            c.line.codec = {"opus", 111, 111, 48000, 2, ""};
            c.line.codec.receivePayloadType = 111;
            c.rtpFd = sides[i][0]->RtpFd();
            c.rtcpFd = sides[i][0]->RtcpFd();
            c.line.rtp = Loopback(sides[i][1]->RtpPort());
            c.line.rtcp = Loopback(static_cast<std::uint16_t>(sides[i][1]->RtpPort() + 1));
            korvane::media::AudioSessionEvents events;
            if (i == 0) events.receiving = [&] { received = true; };
            sessions[i] = Start(c, events, &error);
            ASSERT_TRUE(sessions[i]) << error;
        }
        EXPECT_TRUE(WaitUntil([&] { return received.load(); }, 10000));
        for (auto& session : sessions) Stop(std::move(session));
    };
    videoCall();
    audioCall();
    // Every session works on duplicates of its sockets, and its pipeline's bus has its
    // own descriptor, so a pipeline left alive after its session shows in the count.
    const size_t before = korvane::test_support::OpenDescriptors().size();
    ASSERT_GT(before, 0u);
    for (int i = 0; i < 3; ++i) {
        videoCall();
        audioCall();
    }
    EXPECT_EQ(korvane::test_support::OpenDescriptors().size(), before);
}

TEST_F(VideoSessionTest, RefusesConfigurationsItCannotCarry) {
    VideoWindowTerminal* render = VideoWindowTerminal::Create(L"remote");
    struct Case {
        const char* what;
        std::function<void(VideoSessionConfig&)> change;
    };
    const Case cases[] = {
        {"no direction", [](VideoSessionConfig& c) { c.send = c.receive = false; }},
        {"payload type 128", [](VideoSessionConfig& c) { c.line.codec.sendPayloadType = 128; }},
        {"receive payload type -1", [](VideoSessionConfig& c) { c.line.codec.receivePayloadType = -1; }},
        {"retransmission with the media's type",
         [](VideoSessionConfig& c) { c.line.codec.sendRtxPayloadType = c.line.codec.sendPayloadType; }},
        {"retransmission type 200", [](VideoSessionConfig& c) { c.line.codec.receiveRtxPayloadType = 200; }},
        {"no RTP socket", [](VideoSessionConfig& c) { c.rtpFd = -1; }},
        {"closed RTCP socket", [](VideoSessionConfig& c) { c.rtcpFd = 1 << 20; }},
        {"no remote address", [](VideoSessionConfig& c) { c.line.rtp = sockaddr_storage{}; }},
        {"remote port 0", [](VideoSessionConfig& c) { c.line.rtcp = Loopback(0); }},
        {"picture too small", [](VideoSessionConfig& c) { c.width = 0; }},
        {"no frame rate", [](VideoSessionConfig& c) { c.framesPerSecond = 0; }},
        {"camera without device", [](VideoSessionConfig& c) { c.source = VideoSourceKind::Camera; }},
        {"camera that does not exist",
         [](VideoSessionConfig& c) {
             c.source = VideoSourceKind::Camera;
             c.cameraDevice = "/nonexistent/video9";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VideoSessionConfig config = Side(a, b);
        config.render = render;
        config.preview = render;
        c.change(config);
        std::string error;
        EXPECT_EQ(Start(config, VideoSessionEvents{}, &error), nullptr);
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(RefCount(render), 1u);  // nothing kept on the way out
    }
    render->Release();
}

// Whether an RTP packet of VP8 begins a keyframe: its payload descriptor's start bit and
// partition 0, then the frame tag's inverse keyframe bit clear. Only the media's payload
// type: a resent packet's payload begins with the original sequence number.
bool StartsKeyframe(const unsigned char* p, size_t n) {
    if (n < 12 || (p[0] >> 6) != 2 || (p[1] & 0x7f) != VideoSessionConfig{}.line.codec.sendPayloadType) return false;
    size_t i = 12 + 4 * size_t(p[0] & 0x0f);
    if ((p[0] & 0x10) != 0) {
        if (i + 4 > n) return false;
        i += 4 + 4 * (size_t(p[i + 2]) << 8 | p[i + 3]);
    }
    if (i >= n) return false;
    const unsigned char descriptor = p[i++];
    if ((descriptor & 0x10) == 0 || (descriptor & 0x07) != 0) return false;  // not S with partition 0
    if ((descriptor & 0x80) != 0 && i < n) {
        const unsigned char extension = p[i++];
        if ((extension & 0x80) != 0 && i < n) i += (p[i] & 0x80) != 0 ? 2 : 1;  // picture id
        if ((extension & 0x40) != 0) ++i;                                       // TL0PICIDX
        if ((extension & 0x30) != 0) ++i;                                       // TID, KEYIDX
    }
    return i < n && (p[i] & 0x01) == 0;
}

// Forwards datagrams from its port to one address on a thread of its own, dropping every
// one a seeded draw picks: the lossy network between a sender and a receiver. It counts
// the VP8 keyframes that go through.
class LossyRelay {
public:
    LossyRelay(std::uint16_t to, int dropPercent) : m_to(Loopback(to)), m_dropPercent(dropPercent) {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_storage any = Loopback(0);
        socklen_t len = sizeof(sockaddr_in);
        if (m_fd < 0 || bind(m_fd, reinterpret_cast<const sockaddr*>(&any), len) != 0 ||
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&any), &len) != 0)
            throw std::runtime_error("relay socket");
        m_port = ntohs(reinterpret_cast<const sockaddr_in*>(&any)->sin_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~LossyRelay() {
        m_stop = true;
        m_thread.join();
        close(m_fd);
    }
    std::uint16_t Port() const { return m_port; }
    int Dropped() const { return m_dropped; }
    int Forwarded() const { return m_forwarded; }
    int Keyframes() const { return m_keyframes; }

private:
    void Run() {
        unsigned seed = 15;
        char packet[2048];
        while (!m_stop) {
            if (!Readable(m_fd, 20)) continue;
            ssize_t n = recv(m_fd, packet, sizeof packet, 0);
            if (n <= 0) continue;
            if (static_cast<int>(rand_r(&seed) % 100) < m_dropPercent) {
                ++m_dropped;
                continue;
            }
            if (StartsKeyframe(reinterpret_cast<const unsigned char*>(packet), static_cast<size_t>(n))) ++m_keyframes;
            sendto(m_fd, packet, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&m_to),
                   sizeof(sockaddr_in));
            ++m_forwarded;
        }
    }
    sockaddr_storage m_to;
    int m_dropPercent;
    int m_fd = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_dropped{0}, m_forwarded{0}, m_keyframes{0};
    std::thread m_thread;
};

// Forwards H.264 RTP without its parameter sets (SPS and PPS, alone or aggregated),
// keeping the first of each it sees: the stream of a far end that sends them only in its
// sprop-parameter-sets.
class ParameterSetRelay {
public:
    explicit ParameterSetRelay(std::uint16_t to) : m_to(Loopback(to)) {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_storage any = Loopback(0);
        socklen_t len = sizeof(sockaddr_in);
        if (m_fd < 0 || bind(m_fd, reinterpret_cast<const sockaddr*>(&any), len) != 0 ||
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&any), &len) != 0)
            throw std::runtime_error("relay socket");
        m_port = ntohs(reinterpret_cast<const sockaddr_in*>(&any)->sin_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~ParameterSetRelay() {
        m_stop = true;
        m_thread.join();
        close(m_fd);
    }
    std::uint16_t Port() const { return m_port; }
    // "SPS,PPS" in base64 once both have gone by, else "".
    std::string Sets() {
        std::lock_guard lock(m_mutex);
        return m_sps.empty() || m_pps.empty() ? std::string() : Base64(m_sps) + "," + Base64(m_pps);
    }

private:
    static std::string Base64(const std::string& bytes) {
        static const char* const kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        for (size_t i = 0; i < bytes.size(); i += 3) {
            const size_t n = std::min<size_t>(3, bytes.size() - i);
            std::uint32_t v = 0;
            for (size_t k = 0; k < 3; ++k) v = v << 8 | (k < n ? static_cast<std::uint8_t>(bytes[i + k]) : 0);
            for (size_t k = 0; k < 4; ++k) out += k <= n ? kDigits[(v >> (18 - 6 * k)) & 0x3f] : '=';
        }
        return out;
    }
    void Keep(const unsigned char* nal, size_t size) {
        std::lock_guard lock(m_mutex);
        std::string& kept = (nal[0] & 0x1f) == 7 ? m_sps : m_pps;
        if (kept.empty()) kept.assign(reinterpret_cast<const char*>(nal), size);
    }
    void Run() {
        unsigned char packet[2048];
        while (!m_stop) {
            if (!Readable(m_fd, 20)) continue;
            const ssize_t n = recv(m_fd, packet, sizeof packet, 0);
            if (n < 13) continue;
            size_t at = 12 + 4 * static_cast<size_t>(packet[0] & 0x0f);
            if ((packet[0] & 0x10) != 0 && at + 4 <= static_cast<size_t>(n))
                at += 4 + 4 * static_cast<size_t>(packet[at + 2] << 8 | packet[at + 3]);
            if (at >= static_cast<size_t>(n)) continue;
            const int type = packet[at] & 0x1f;
            if (type == 7 || type == 8) {
                Keep(packet + at, static_cast<size_t>(n) - at);
                continue;
            }
            if (type == 24) {  // STAP-A: each unit after a 16-bit size
                for (size_t unit = at + 1; unit + 2 < static_cast<size_t>(n);) {
                    const size_t size = static_cast<size_t>(packet[unit] << 8 | packet[unit + 1]);
                    if (size == 0 || unit + 2 + size > static_cast<size_t>(n)) break;
                    const int inner = packet[unit + 2] & 0x1f;
                    if (inner == 7 || inner == 8) Keep(packet + unit + 2, size);
                    unit += 2 + size;
                }
                continue;
            }
            sendto(m_fd, packet, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&m_to),
                   sizeof(sockaddr_in));
        }
    }
    sockaddr_storage m_to;
    int m_fd = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::string m_sps, m_pps;
    std::thread m_thread;
};

// A far end that keeps its SPS and PPS out of the stream, in its sprop-parameter-sets:
// the pictures decode with what the SDP gave, and without it they cannot.
TEST_F(VideoSessionTest, H264DecodesWithTheParameterSetsFromTheSdp) {
    const korvane::media::Codec* h264 = korvane::media::FindCodec(korvane::media::MediaKind::Video, "H264");
    ASSERT_NE(nullptr, h264);
    for (bool given : {true, false}) {
        SCOPED_TRACE(given ? "with sprop-parameter-sets" : "without");
        ParameterSetRelay relay(b.RtpPort());
        std::string error;
        VideoSessionConfig tx = Side(a, b);
        tx.line.codec = korvane::media::LineFor(*h264).codec;
        tx.line.rtp = Loopback(relay.Port());
        tx.receive = false;
        tx.sending = true;
        tx.keyframeInterval = 0;
        auto sending = Start(tx, VideoSessionEvents{}, &error);
        ASSERT_TRUE(sending) << error;
        ASSERT_TRUE(WaitUntil([&] { return !relay.Sets().empty(); }, 5000));
        b.Drain();

        Flags receiver;
        VideoWindowTerminal* render = VideoWindowTerminal::Create(L"remote");
        VideoSessionConfig rx = Side(b, a);
        rx.line.codec = tx.line.codec;
        if (given) rx.line.codec.parameters.parameterSets = relay.Sets();
        rx.send = false;
        rx.render = render;
        auto receiving = Start(rx, receiver.Events(), &error);
        ASSERT_TRUE(receiving) << error;
        EXPECT_EQ(given, WaitUntil([&] { return receiver.firstFrame.load(); }, given ? 10000 : 3000));
        Stop(std::move(receiving));
        Stop(std::move(sending));
        render->Release();
        a.Drain();
        b.Drain();
    }
}

// A receiver that has the sender's first keyframe whole asks for no other: over two
// seconds of a call with no loss, one keyframe goes out, where a request would bring a
// second at once. Its reports go straight back, so a request would get through.
TEST_F(VideoSessionTest, AReceiverThatHasTheFirstKeyframeAsksForNoOther) {
    LossyRelay relay(b.RtpPort(), 0);
    Flags receiver;
    std::string error;
    VideoSessionConfig rx = Side(b, a);
    rx.send = false;
    rx.line.feedback.nack = true;
    rx.line.codec.receiveRtxPayloadType = 97;
    VideoSessionConfig tx = Side(a, b);
    tx.receive = false;
    tx.sending = true;
    tx.line.codec.sendRtxPayloadType = 97;   // a datagram lost on a busy machine is resent, not a discontinuity
    tx.keyframeInterval = 0;  // the first frame and requested ones only
    tx.line.rtp = Loopback(relay.Port());
    auto receiving = Start(rx, receiver.Events(), &error);
    ASSERT_TRUE(receiving) << error;
    auto sending = Start(tx, VideoSessionEvents{}, &error);
    ASSERT_TRUE(sending) << error;
    ASSERT_TRUE(WaitUntil([&] { return receiving->FramesDecoded() >= 60; }, 10000));
    EXPECT_EQ(relay.Keyframes(), 1);
    Stop(std::move(sending));
    Stop(std::move(receiving));
}

// Lost video packets: with retransmission negotiated the receiver asks for each one and
// the sender resends it; without, as with a far end that offers none, the picture comes
// back through keyframe requests. Either way it keeps painting.
TEST_F(VideoSessionTest, PacketsLostOnTheWayAreResentWhenNegotiatedAndThePictureGoesOn) {
    struct Case {
        const char* what;
        bool rtx;
    } const cases[] = {{"retransmission negotiated", true}, {"a far end without retransmission", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OwnerWindow owner;
        VideoWindowTerminal* render = VideoWindowTerminal::Create(L"remote");
        ASSERT_EQ(render->put_Owner(owner.Owner()), S_OK);
        ASSERT_EQ(render->put_Visible(OATRUE), S_OK);
        LossyRelay relay(b.RtpPort(), 5);
        Flags receiver;
        std::string error;
        VideoSessionConfig rx = Side(b, a);
        rx.send = false;
        rx.render = render;
        VideoSessionConfig tx = Side(a, b);
        tx.receive = false;
        tx.sending = true;
        tx.line.rtp = Loopback(relay.Port());  // RTP through the relay; RTCP (NACKs, PLIs) straight back
        if (c.rtx) {
            tx.line.codec.sendRtxPayloadType = 97;
            rx.line.codec.receiveRtxPayloadType = 97;
            rx.line.feedback.nack = true;
        }
        auto receiving = Start(rx, receiver.Events(), &error);
        ASSERT_TRUE(receiving) << error;
        auto sending = Start(tx, VideoSessionEvents{}, &error);
        ASSERT_TRUE(sending) << error;

        ASSERT_TRUE(WaitUntil([&] { return receiver.firstFrame.load(); }, 10000));
        const std::uint64_t decoded = receiving->FramesDecoded();
        const std::uint64_t painted = render->FramesPainted();
        EXPECT_TRUE(WaitUntil([&] { return relay.Dropped() >= 20 && receiving->FramesDecoded() >= decoded + 60; },
                              20000))
            << relay.Dropped() << " dropped, " << receiving->FramesDecoded() - decoded << " decoded";
        EXPECT_GT(render->FramesPainted(), painted);
        const VideoSession::Retransmissions sent = sending->RetransmittedPackets();
        const VideoSession::Retransmissions received = receiving->RetransmittedPackets();
        if (c.rtx) {
            EXPECT_GT(sent.sent, 0u);
            EXPECT_GT(received.received, 0u);
            EXPECT_LE(received.received, sent.sent);  // the relay loses some of them too
        } else {
            EXPECT_EQ(sent.sent, 0u);
            EXPECT_EQ(received.received, 0u);
        }
        EXPECT_FALSE(receiver.failed);
        Stop(std::move(sending));
        Stop(std::move(receiving));
        render->Release();
    }
}

// The sender's Opus encoder plans its FEC for the loss its far end reports: none on a
// clean link, some once the far end loses packets on the way.
TEST_F(VideoSessionTest, OpusPlansItsFecForTheLossTheFarEndReports) {
    using korvane::media::AudioSession;
    using korvane::media::AudioSessionConfig;
    RtpPorts c = BindLoopback();
    RtpPorts d = BindLoopback();
    LossyRelay relay(b.RtpPort(), 20);
    struct Leg {
        const RtpPorts* from;
        const RtpPorts* to;
        std::uint16_t rtpTo;  // where the sender's RTP goes
    } const legs[] = {{&a, &b, relay.Port()}, {&c, &d, d.RtpPort()}};  // lossy, clean
    std::unique_ptr<AudioSession> sessions[4];
    std::string error;
    for (int i = 0; i < 4; ++i) {
        const Leg& leg = legs[i / 2];
        const bool sender = i % 2 == 0;
        AudioSessionConfig config;
        config.line.codec = {"opus", 111, 111, 48000, 2, ""};
        config.line.codec.receivePayloadType = 111;
        config.line.codec.parameters.inbandFec = true;
        config.send = sender;
        config.receive = !sender;
        const RtpPorts* own = sender ? leg.from : leg.to;
        const RtpPorts* other = sender ? leg.to : leg.from;
        config.rtpFd = own->RtpFd();
        config.rtcpFd = own->RtcpFd();
        config.line.rtp = Loopback(sender ? leg.rtpTo : other->RtpPort());
        config.line.rtcp = Loopback(static_cast<std::uint16_t>(other->RtpPort() + 1));
        sessions[i] = Start(config, {}, &error);
        ASSERT_TRUE(sessions[i]) << error;
    }
    EXPECT_TRUE(WaitUntil([&] { return sessions[0]->ExpectedLossPercent() > 0; }, 30000))
        << relay.Dropped() << " dropped of " << relay.Dropped() + relay.Forwarded();
    EXPECT_LE(sessions[0]->ExpectedLossPercent(), 50);
    // The clean sender has heard its far end's reports too (RTCP is all it receives).
    EXPECT_TRUE(WaitUntil([&] { return sessions[2]->LastReceivedNs() > 0; }, 30000));
    EXPECT_EQ(0, sessions[2]->ExpectedLossPercent());
    for (auto& session : sessions) Stop(std::move(session));
}

// The far end of a sending session played by hand: it reads what arrives on its RTP and
// RTCP sockets and sends RTCP of its own making.
class HandMadeFarEnd {
public:
    HandMadeFarEnd(const RtpPorts& own, std::uint16_t farRtcpPort) : m_own(own), m_to(Loopback(farRtcpPort)) {}

    // Reads what waits on the RTP socket: the sender's SSRC and highest sequence number, the
    // frames (marker bits) and the keyframes begun.
    void ReadRtp(int waitMs) {
        unsigned char p[2048];
        while (Readable(m_own.RtpFd(), waitMs)) {
            waitMs = 0;
            const ssize_t n = recv(m_own.RtpFd(), p, sizeof p, 0);
            if (n < 12 || (p[1] & 0x7f) != VideoSessionConfig{}.line.codec.sendPayloadType) continue;
            ssrc = std::uint32_t{p[8]} << 24 | std::uint32_t{p[9]} << 16 | std::uint32_t{p[10]} << 8 | p[11];
            sequence = std::uint16_t(p[2] << 8 | p[3]);
            if ((p[1] & 0x80) != 0) ++frames;
            if (StartsKeyframe(p, static_cast<size_t>(n))) ++keyframes;
        }
    }
    // Reads RTCP for up to waitMs: whether a TMMBN answered `fci`.
    bool AnswerCame(const std::vector<std::uint8_t>& fci, int waitMs) {
        unsigned char p[2048];
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        while (std::chrono::steady_clock::now() < until) {
            ReadRtp(0);
            KeepReporting();
            if (!Readable(m_own.RtcpFd(), 20)) continue;
            const ssize_t n = recv(m_own.RtcpFd(), p, sizeof p, 0);
            for (ssize_t at = 0; at + 4 <= n;) {
                const ssize_t length = (p[at + 2] << 8 | p[at + 3]) * 4 + 4;
                if (p[at + 1] == 205 && (p[at] & 0x1f) == 4 && length >= 20 &&
                    std::equal(fci.begin(), fci.end(), p + at + 12))
                    return true;
                at += length;
            }
        }
        return false;
    }
    // A compound packet, as rtpbin takes one: an RR first (with a block about the sender's
    // stream when `lossFraction` is given, its counts as though 1000 packets had been due since
    // the last), then `more`.
    void SendRtcp(std::optional<std::uint8_t> lossFraction, const std::vector<std::uint8_t>& more = {}) {
        m_lastReport = std::chrono::steady_clock::now();
        std::vector<std::uint8_t> b{static_cast<std::uint8_t>(0x80 | (lossFraction ? 1 : 0)), 201, 0,
                                    static_cast<std::uint8_t>(lossFraction ? 7 : 1)};
        Put32(b, kOwnSsrc);
        if (lossFraction) {
            Put32(b, ssrc);
            Put32(b, std::uint32_t{*lossFraction} << 24 | (m_lost += 1000u * *lossFraction / 256));
            Put32(b, m_highest += 1000);
            for (int i = 0; i < 3; ++i) Put32(b, 0);  // jitter, LSR, DLSR
        }
        b.insert(b.end(), more.begin(), more.end());
        sendto(m_own.RtcpFd(), b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&m_to), sizeof(sockaddr_in));
    }
    // A clean report every half second, as a far end with room sends them.
    void KeepReporting() {
        if (std::chrono::steady_clock::now() - m_lastReport > std::chrono::milliseconds(500)) SendRtcp(0);
    }
    std::vector<std::uint8_t> Tmmbr(std::uint32_t kbps) const {
        std::vector<std::uint8_t> b{0x80 | 3, 205, 0, 4};
        Put32(b, kOwnSsrc);
        Put32(b, 0);
        Put32(b, ssrc);
        Put32(b, 3u << 26 | (kbps * 125) << 9 | 40);  // kbps * 1000 as 2^3 * mantissa, 40 bytes of headers
        return b;
    }
    static void Put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
    }

    static constexpr std::uint32_t kOwnSsrc = 0x5eed0001;
    std::uint32_t ssrc = 0;
    std::uint16_t sequence = 0;
    int frames = 0;
    int keyframes = 0;

private:
    const RtpPorts& m_own;
    sockaddr_storage m_to;
    std::uint32_t m_lost = 0;
    std::uint32_t m_highest = 0;
    std::chrono::steady_clock::time_point m_lastReport;
};

// What the far end's RTCP says reaches the running encoders: its TMMBR sets the video's bit
// rate (answered with a TMMBN, with no keyframe made for it), and its reports of heavy
// loss take the video down to fewer frames and the call's audio to its floor.
TEST_F(VideoSessionTest, TheFarEndsRtcpSetsTheRunningEncodersRates) {
    using korvane::media::AudioSession;
    using korvane::media::AudioSessionConfig;
    auto audioRate = std::make_shared<korvane::media::AudioRate>();
    RtpPorts c = BindLoopback();
    RtpPorts d = BindLoopback();
    AudioSessionConfig sound;
    sound.line.codec = {"opus", 111, 111, 48000, 2, ""};
    sound.receive = false;
    sound.rtpFd = c.RtpFd();
    sound.rtcpFd = c.RtcpFd();
    sound.line.rtp = Loopback(d.RtpPort());
    sound.line.rtcp = Loopback(static_cast<std::uint16_t>(d.RtpPort() + 1));
    sound.rate = audioRate;
    std::string error;
    auto audio = Start(sound, {}, &error);
    ASSERT_TRUE(audio) << error;

    VideoSessionConfig tx = Side(a, b);
    tx.receive = false;
    tx.sending = true;
    tx.keyframeInterval = 0;  // keyframes only when asked for: any other one was made for a change of rate
    tx.line.feedback.tmmbr = true;
    tx.audioRate = audioRate;
    auto sending = Start(tx, VideoSessionEvents{}, &error);
    ASSERT_TRUE(sending) << error;
    EXPECT_EQ(200, sending->Rate().videoKbps);  // where a call starts, until the far end's reports show room
    EXPECT_EQ(64, audio->BitrateKbps());

    HandMadeFarEnd far(b, a.RtpPort() + 1);
    ASSERT_TRUE(WaitUntil([&] {
        far.ReadRtp(20);
        return far.keyframes > 0 && far.frames > 10;
    }, 10000));
    // A new source of RTCP is on probation for its first packets (the far-end filter).
    for (int i = 0; i < 3; ++i) {
        far.SendRtcp(std::nullopt);
        far.ReadRtp(50);
    }
    far.SendRtcp(0, far.Tmmbr(150));
    const std::vector<std::uint8_t> request = far.Tmmbr(150);
    // The TMMBN names who asked (its SSRC) and the bound it set.
    std::vector<std::uint8_t> answer(request.begin() + 4, request.begin() + 8);
    answer.insert(answer.end(), request.end() - 4, request.end());
    EXPECT_TRUE(far.AnswerCame(answer, 8000)) << "no TMMBN";
    EXPECT_TRUE(WaitUntil([&] { return sending->Rate().videoKbps == 150; }, 5000)) << sending->Rate().videoKbps;
    far.keyframes = far.frames = 0;
    WaitUntil([&] {
        far.ReadRtp(20);
        far.KeepReporting();
        return far.frames >= 60;
    }, 5000);
    EXPECT_GE(far.frames, 60);
    EXPECT_EQ(0, far.keyframes);
    EXPECT_EQ(64, audio->BitrateKbps());  // a cap on the video leaves the audio as it was

    for (int i = 0; i < 3; ++i) far.SendRtcp(205);  // 80 % lost
    EXPECT_TRUE(WaitUntil([&] { return audio->BitrateKbps() == 24; }, 5000)) << audio->BitrateKbps();
    EXPECT_EQ(64, sending->Rate().videoKbps);
    EXPECT_EQ(7, sending->Rate().framesPerSecond);
    far.ReadRtp(0);
    far.frames = 0;
    const auto since = std::chrono::steady_clock::now();
    WaitUntil([&] {
        far.ReadRtp(20);
        return std::chrono::steady_clock::now() - since > std::chrono::seconds(2);
    }, 5000);
    EXPECT_LE(far.frames, 20) << "frames sent in 2 s";
    EXPECT_GE(far.frames, 8);
    Stop(std::move(sending));
    Stop(std::move(audio));
}

// GStreamer reads its tracers when it starts: a process of its own (as ctest gives each
// test) has them set before the fixture starts GStreamer.
struct TraceElements {
    TraceElements() {
        if (!gst_is_initialized()) setenv("GST_TRACERS", "leaks(filters=GstElement)", 1);
    }
};

class SessionLifetimeTest : private TraceElements, public VideoSessionTest {
protected:
    using Elements = std::map<std::uintptr_t, std::string>;  // address, type
    // The elements made since the last checkpoint, alive or not. Addresses and type
    // names only: the tracer takes no reference to an element that may be going away on
    // a streaming thread meanwhile.
    static Elements MadeSinceCheckpoint(GstTracer* leaks) {
        Elements made;
        EachEntry(leaks, "activity-get-checkpoint", "objects-created-list", [&](const GstStructure* entry) {
            const char* address = gst_structure_get_string(entry, "address");
            const char* type = gst_structure_get_string(entry, "type-name");
            if (address != nullptr) made[std::strtoull(address, nullptr, 16)] = type != nullptr ? type : "?";
        });
        return made;
    }

    // The elements alive now. The tracer refs each while it lists them, so this is for
    // when nothing runs that could be freeing one.
    static std::vector<std::pair<std::uintptr_t, std::string>> LiveElements(GstTracer* leaks) {
        std::vector<std::pair<std::uintptr_t, std::string>> live;
        EachEntry(leaks, "get-live-objects", "live-objects-list", [&](const GstStructure* entry) {
            const GValue* object = gst_structure_get_value(entry, "object");
            if (object == nullptr || !G_VALUE_HOLDS(object, GST_TYPE_ELEMENT)) return;
            gpointer element = g_value_get_object(object);
            live.emplace_back(reinterpret_cast<std::uintptr_t>(element), G_OBJECT_TYPE_NAME(element));
        });
        return live;
    }

    // Each entry of one of the lists in what a tracer's action signal hands back.
    template <class Visit>
    static void EachEntry(GstTracer* leaks, const char* signal, const char* field, Visit visit) {
        GstStructure* info = nullptr;
        g_signal_emit_by_name(leaks, signal, &info);
        if (info == nullptr) return;
        const GValue* list = gst_structure_get_value(info, field);
        for (guint i = 0; list != nullptr && i < gst_value_list_get_size(list); ++i)
            visit(gst_value_get_structure(gst_value_list_get_value(list, i)));
        gst_structure_free(info);
    }

    static bool Made(const Elements& elements, std::string_view type) {
        return std::any_of(elements.begin(), elements.end(), [&](const auto& e) { return e.second == type; });
    }

    static GstTracer* LeaksTracer() {
        GstTracer* found = nullptr;
        GList* tracers = gst_tracing_get_active_tracers();
        for (GList* t = tracers; t != nullptr; t = t->next)
            if (found == nullptr && g_strcmp0(G_OBJECT_TYPE_NAME(t->data), "GstLeaksTracer") == 0)
                found = GST_TRACER(gst_object_ref(t->data));
        g_list_free_full(tracers, gst_object_unref);
        return found;
    }
};

// A call's sessions take all they made with them when they stop: audio, and video with
// retransmission both ways, where the helpers rtpbin asks for are ours to hand over.
TEST_F(SessionLifetimeTest, NoElementOutlivesItsSession) {
    GstTracer* leaks = LeaksTracer();
    if (leaks == nullptr) GTEST_SKIP() << "GStreamer started before the leaks tracer was set; run this test alone";
    g_signal_emit_by_name(leaks, "activity-start-tracking");

    std::string error;
    Flags ends[2];
    std::unique_ptr<VideoSession> video[2];
    for (int i = 0; i < 2; ++i) {
        VideoSessionConfig c = i == 0 ? Side(a, b) : Side(b, a);
        c.sending = true;
        c.line.codec.sendRtxPayloadType = 97;
        c.line.codec.receiveRtxPayloadType = 97;
        c.line.feedback.nack = true;
        video[i] = Start(c, ends[i].Events(), &error);
        ASSERT_TRUE(video[i]) << error;
    }
    RtpPorts c = BindLoopback();
    RtpPorts d = BindLoopback();
    std::unique_ptr<korvane::media::AudioSession> audio[2];
    for (int i = 0; i < 2; ++i) {
        korvane::media::AudioSessionConfig config;
        config.line.codec = {"opus", 111, 111, 48000, 2, ""};
        config.line.codec.receivePayloadType = 111;
        config.line.codec.parameters.inbandFec = true;
        config.testSource = true;
        config.testSink = true;
        const RtpPorts& own = i == 0 ? c : d;
        const RtpPorts& other = i == 0 ? d : c;
        config.rtpFd = own.RtpFd();
        config.rtcpFd = own.RtcpFd();
        config.line.rtp = Loopback(other.RtpPort());
        config.line.rtcp = Loopback(static_cast<std::uint16_t>(other.RtpPort() + 1));
        audio[i] = Start(config, {}, &error);
        ASSERT_TRUE(audio[i]) << error;
    }
    // Both ends under way: rtpbin has made each stream's jitter buffer and taken the helpers.
    ASSERT_TRUE(WaitUntil([&] { return ends[0].firstFrame && ends[1].firstFrame; }, 10000));
    ASSERT_TRUE(WaitUntil([&] { return audio[0]->LastRtpNs() > 0 && audio[1]->LastRtpNs() > 0; }, 10000));
    const Elements running = MadeSinceCheckpoint(leaks);
    EXPECT_GT(running.size(), 20u);  // the tracer sees the sessions' elements
    EXPECT_TRUE(Made(running, "GstRtpRtxSend") && Made(running, "GstRtpRtxReceive"))
        << "the sessions run without retransmission";

    for (auto& session : video) Stop(std::move(session));
    for (auto& session : audio) Stop(std::move(session));

    // An element alive now that was made since tracking began is one the call left
    // behind. Asking what is alive, rather than subtracting what was removed, is not
    // fooled by a new element at an address that a freed one had.
    const Elements stopped = MadeSinceCheckpoint(leaks);
    g_signal_emit_by_name(leaks, "activity-stop-tracking");
    std::vector<std::string> left;
    for (const auto& [address, type] : LiveElements(leaks))
        if (running.count(address) != 0 || stopped.count(address) != 0) left.push_back(type);
    std::string types;
    for (const std::string& type : left) types += " " + type;
    EXPECT_TRUE(left.empty()) << left.size() << " elements left:" << types;
    gst_object_unref(leaks);
}

}  // namespace
}  // namespace video_test
