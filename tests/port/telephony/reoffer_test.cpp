// A far end that holds, moves and resumes a connected call with re-INVITEs: the media
// follow what was agreed, and a held call is not taken for a vanished one.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <thread>

#include "raw_peer.h"
#include "service_fixture.h"
#include "tests/support/descriptors.h"

namespace korvane::telephony::testing {
namespace {

using namespace std::chrono_literals;

// Short, so that a hold outlasting it shows the timeout is not applied.
constexpr int kMediaTimeoutSeconds = 3;
const bool g_shortTimeout = PresetForTheService("KORVANE_TELEPHONY_MEDIA_TIMEOUT", kMediaTimeoutSeconds);
// The media timeout and the render streams' gaps pass when PassTime says.
const bool g_stoppedClock = StopTheServiceClock();

// The far end's own audio: PCMU packets every 20 ms to the line's RTP port, so that
// only a hold both ways leaves the line without media.
class RtpSender {
public:
    explicit RtpSender(int toPort) : m_thread([this, toPort] { Run(toPort); }) {}
    ~RtpSender() {
        m_stop = true;
        m_thread.join();
    }

private:
    void Run(int toPort) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(toPort));
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        unsigned char packet[12 + 160] = {0x80, 0x00};
        packet[8] = 0x5a;  // an SSRC of its own
        packet[11] = 0x01;
        std::memset(packet + 12, 0xff, 160);  // mu-law silence
        for (std::uint16_t seq = 0; !m_stop; ++seq) {
            std::uint32_t stamp = seq * 160u;
            packet[2] = static_cast<unsigned char>(seq >> 8);
            packet[3] = static_cast<unsigned char>(seq);
            for (int i = 0; i < 4; ++i) packet[4 + i] = static_cast<unsigned char>(stamp >> (24 - 8 * i));
            sendto(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            std::this_thread::sleep_for(20ms);
        }
        close(fd);
    }

    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The audio or video port of the line's answer.
int PortOf(const std::string& answer, const std::string& media) {
    size_t at = answer.find("m=" + media + " ");
    return at == std::string::npos ? 0 : std::atoi(answer.c_str() + at + media.size() + 3);
}
int AudioPortOf(const std::string& answer) { return PortOf(answer, "audio"); }

// Junk from a source of its own at both lines' RTP and RTCP ports, 2,000 datagrams a
// second: RTP with the negotiated payload types and RTCP reports, each with a new SSRC.
class JunkSender {
public:
    JunkSender(int audioPort, int videoPort) : m_thread([this, audioPort, videoPort] { Run(audioPort, videoPort); }) {}
    ~JunkSender() {
        m_stop = true;
        m_thread.join();
    }

private:
    void Run(int audioPort, int videoPort) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        std::minstd_rand random{std::random_device{}()};
        auto to = [](int port) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
            return a;
        };
        const sockaddr_in targets[] = {to(audioPort), to(audioPort + 1), to(videoPort), to(videoPort + 1)};
        unsigned char rtp[12 + 160] = {0x80};
        unsigned char rtcp[8] = {0x80, 201, 0, 1};
        while (!m_stop) {
            for (int i = 0; i < 4; ++i) {
                std::uint32_t ssrc = random();
                unsigned char* packet = i % 2 == 0 ? rtp : rtcp;
                std::memcpy(packet + (i % 2 == 0 ? 8 : 4), &ssrc, 4);
                rtp[1] = i == 0 ? 0 : 96;  // PCMU, VP8
                sendto(fd, packet, i % 2 == 0 ? sizeof rtp : sizeof rtcp, 0,
                       reinterpret_cast<const sockaddr*>(&targets[i]), sizeof targets[i]);
            }
            std::this_thread::sleep_for(2ms);
        }
        close(fd);
    }

    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Where the far end wants our audio and our video: sockets of its own.
bool Receives(RawPeer& socket, std::chrono::milliseconds within) {
    if (!socket.Receive(within)) return false;
    while (socket.Receive(0ms)) {
    }
    return true;
}

struct Destination {
    RawPeer audio, video;
    bool BothReceive(std::chrono::milliseconds within) { return Receives(audio, within) && Receives(video, within); }
    void Drain() {
        while (audio.Receive(0ms) || video.Receive(0ms)) {
        }
    }
    // Nothing arrives once what was running has had time to stop.
    bool Silent() {
        std::this_thread::sleep_for(500ms);
        Drain();
        return !Receives(audio, 700ms) && !Receives(video, 10ms);
    }
};

std::string Offer(int version, Destination& to, const std::string& direction,
                  const std::string& audioFormat = "0 PCMU/8000", const std::string& address = "127.0.0.1") {
    std::string dir = direction.empty() ? "" : "a=" + direction + "\r\n";
    return "v=0\r\no=- 1 " + std::to_string(version) + " IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 " + address +
           "\r\nt=0 0\r\n"
           "m=audio " + std::to_string(to.audio.Port()) + " RTP/AVP " + audioFormat.substr(0, audioFormat.find(' ')) +
           "\r\na=rtpmap:" + audioFormat + "\r\n" + dir +
           "m=video " + std::to_string(to.video.Port()) + " RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\n" + dir;
}

// A connected call from a raw peer to the line, which the test then re-offers.
class ReOffer : public ::testing::Test {
protected:
    void Connect(Destination& at) {
        call = Ring(peer, listener, line, id, Offer(1, at, ""));
        ASSERT_NE(nullptr, call);
        SelectTerminals(listener.address, call);
        auto ok = AnswerAndAck(peer, listener, call, line, id);
        ASSERT_TRUE(ok);
        to = HeaderOf(*ok, "To");
        answer = BodyOf(*ok);
        ASSERT_NE(0, AudioPortOf(answer));
    }

    void SendReoffer(const std::string& sdp) {
        ++cseq;
        peer.Send(peer.InDialog("INVITE", line, id, to, cseq, Branch(), sdp), line);
    }

    // The final response to the last re-INVITE, acknowledged.
    std::optional<std::string> Answered() {
        std::string wanted = std::to_string(cseq) + " INVITE";
        for (;;) {
            auto r = peer.WaitResponse(id, 200);
            if (!r) return r;
            if (HeaderOf(*r, "CSeq") != wanted) continue;  // an earlier answer, resent
            peer.Send(peer.InDialog("ACK", line, id, to, cseq, StatusOf(*r) < 300 ? Branch() + "-ack" : Branch()),
                      line);
            return r;
        }
    }

    std::optional<std::string> Reoffer(const std::string& sdp) {
        SendReoffer(sdp);
        return Answered();
    }

    // The last media event of one of the call's streams.
    std::optional<CALL_MEDIA_EVENT> LastMedia(LONG mediaType, TERMINAL_DIRECTION direction) {
        return LastMediaIn(listener.sink.Events(), mediaType, direction);
    }
    std::optional<CALL_MEDIA_EVENT> LastMediaIn(const std::vector<RecordedEvent>& events, LONG mediaType,
                                                TERMINAL_DIRECTION direction) {
        std::optional<CALL_MEDIA_EVENT> last;
        for (const RecordedEvent& e : events)
            if (e.type == TE_CALLMEDIA && e.call == call && e.streamMedia == mediaType &&
                e.streamDirection == direction && (e.media == CME_STREAM_ACTIVE || e.media == CME_STREAM_INACTIVE))
                last = e.media;
        return last;
    }

    // Waits until what the far end sends is played: its audio render stream goes active.
    bool FarAudioPlays() {
        return listener.sink.WaitFor([&](const std::vector<RecordedEvent>& events) {
            return LastMediaIn(events, TAPIMEDIATYPE_AUDIO, TD_RENDER) == CME_STREAM_ACTIVE;
        });
    }

    bool Disconnected() {
        for (const RecordedEvent& e : listener.sink.Events())
            if (e.type == TE_CALLSTATE && e.call == call && e.state == CS_DISCONNECTED) return true;
        return false;
    }

    // A second at a time, so that the media keep arriving in between as they would.
    void PassSeconds(int seconds) {
        for (int i = 0; i < seconds; ++i) PassTime(1s);
    }

    // The far end has just gone quiet: the call is hung up once the timeout has passed
    // since, and not before.
    void ExpectHungUpOnceSilent() {
        auto quietFor = PassTimeUntilDisconnected(listener.sink, call, std::chrono::seconds(kMediaTimeoutSeconds + 3));
        ASSERT_TRUE(quietFor) << "still up";
        EXPECT_GT(*quietFor, std::chrono::seconds(kMediaTimeoutSeconds));
    }

    void TearDown() override {
        if (call != nullptr) HangUp(call, listener);
    }

    std::string Branch() const { return id + "-" + std::to_string(cseq); }

    const int line = LinePort();
    const std::string id = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    Client listener{};
    RawPeer peer;
    ITBasicCallControl* call = nullptr;
    std::string to;
    std::string answer;
    int cseq = 1;

    void SetUp() override { listener.Listen(); }
};

TEST_F(ReOffer, HoldMoveAndResumeAreFollowedAndARefusedOfferChangesNothing) {
    Destination first, second;
    ASSERT_NO_FATAL_FAILURE(Connect(first));
    auto farAudio = std::make_unique<RtpSender>(AudioPortOf(answer));
    EXPECT_TRUE(first.BothReceive(3s));

    // The far end holds: it will only send, so we stop sending.
    auto held = Reoffer(Offer(2, first, "sendonly"));
    ASSERT_TRUE(held);
    ASSERT_EQ(200, StatusOf(*held));
    EXPECT_NE(std::string::npos, BodyOf(*held).find("a=recvonly")) << BodyOf(*held);
    EXPECT_TRUE(first.Silent());
    EXPECT_EQ(CME_STREAM_INACTIVE, LastMedia(TAPIMEDIATYPE_AUDIO, TD_CAPTURE));
    EXPECT_EQ(CME_STREAM_INACTIVE, LastMedia(TAPIMEDIATYPE_VIDEO, TD_CAPTURE));

    // It resumes at other ports.
    auto moved = Reoffer(Offer(3, second, "sendrecv"));
    ASSERT_TRUE(moved);
    ASSERT_EQ(200, StatusOf(*moved));
    EXPECT_TRUE(second.BothReceive(3s));
    EXPECT_TRUE(first.Silent());

    // An offer with nothing we carry is refused; the media go on where they were.
    auto refused = Reoffer(Offer(4, first, "", "18 G729/8000"));
    ASSERT_TRUE(refused);
    EXPECT_GE(StatusOf(*refused), 400);
    second.Drain();
    EXPECT_TRUE(second.BothReceive(1s));
    EXPECT_TRUE(first.Silent());

    // Held both ways: nothing goes out, and what it played is reported stopped.
    EXPECT_TRUE(FarAudioPlays());
    auto inactive = Reoffer(Offer(5, second, "inactive"));
    ASSERT_TRUE(inactive);
    ASSERT_EQ(200, StatusOf(*inactive));
    EXPECT_NE(std::string::npos, BodyOf(*inactive).find("a=inactive")) << BodyOf(*inactive);
    EXPECT_TRUE(second.Silent());
    EXPECT_EQ(CME_STREAM_INACTIVE, LastMedia(TAPIMEDIATYPE_AUDIO, TD_RENDER));

    // Resumed, then held the older way (address 0.0.0.0) and silent for longer than
    // the media timeout: nothing goes out and the call stays up.
    auto resumed = Reoffer(Offer(6, first, "sendrecv"));
    ASSERT_TRUE(resumed);
    EXPECT_TRUE(first.BothReceive(3s));
    farAudio.reset();
    auto zeroed = Reoffer(Offer(7, first, "", "0 PCMU/8000", "0.0.0.0"));
    ASSERT_TRUE(zeroed);
    ASSERT_EQ(200, StatusOf(*zeroed));
    EXPECT_TRUE(first.Silent());
    PassTime(std::chrono::seconds(kMediaTimeoutSeconds + 2));
    EXPECT_FALSE(Disconnected());
}

// A far end that only listens gets our media and plays nothing of its own into our
// streams; once it stops answering (no RTP, no RTCP) it is taken for gone.
TEST_F(ReOffer, AFarEndThatOnlyListensGetsMediaAndIsHungUpOnceSilent) {
    Destination at;
    ASSERT_NO_FATAL_FAILURE(Connect(at));
    auto farAudio = std::make_unique<RtpSender>(AudioPortOf(answer));
    ASSERT_TRUE(FarAudioPlays());
    auto listening = Reoffer(Offer(2, at, "recvonly"));
    ASSERT_TRUE(listening);
    ASSERT_EQ(200, StatusOf(*listening));
    EXPECT_NE(std::string::npos, BodyOf(*listening).find("a=sendonly")) << BodyOf(*listening);
    EXPECT_TRUE(at.BothReceive(3s));
    // Its stray RTP is not played: the render stream stays inactive.
    PassSeconds(3);
    EXPECT_EQ(CME_STREAM_INACTIVE, LastMedia(TAPIMEDIATYPE_AUDIO, TD_RENDER));
    farAudio.reset();
    ExpectHungUpOnceSilent();
}

// Junk at the media ports neither stops the far end's media nor keeps its call up once
// it has gone.
TEST_F(ReOffer, JunkAtTheMediaPortsDoesNotPassForTheFarEnd) {
    Destination at;
    ASSERT_NO_FATAL_FAILURE(Connect(at));
    auto farAudio = std::make_unique<RtpSender>(AudioPortOf(answer));
    ASSERT_TRUE(FarAudioPlays());
    JunkSender junk(AudioPortOf(answer), PortOf(answer, "video"));
    PassSeconds(3);
    EXPECT_EQ(CME_STREAM_ACTIVE, LastMedia(TAPIMEDIATYPE_AUDIO, TD_RENDER));
    EXPECT_TRUE(at.BothReceive(1s));
    EXPECT_FALSE(Disconnected());
    farAudio.reset();  // the far end is gone; the junk goes on
    ExpectHungUpOnceSilent();
}

// Nor does it pass for a far end that never sent at all, whose source is not known yet.
TEST_F(ReOffer, JunkAloneDoesNotKeepACallUp) {
    Destination at;
    ASSERT_NO_FATAL_FAILURE(Connect(at));
    JunkSender junk(AudioPortOf(answer), PortOf(answer, "video"));
    ExpectHungUpOnceSilent();
}

TEST_F(ReOffer, AHoldRightAfterTheAckLeavesNothingSendingOrReportedActive) {
    Destination at;
    ASSERT_NO_FATAL_FAILURE(Connect(at));
    // At once: the first start may still be on its way.
    auto held = Reoffer(Offer(2, at, "inactive"));
    ASSERT_TRUE(held);
    ASSERT_EQ(200, StatusOf(*held));
    EXPECT_TRUE(at.Silent());
    for (TERMINAL_DIRECTION direction : {TD_CAPTURE, TD_RENDER})
        for (LONG media : {TAPIMEDIATYPE_AUDIO, TAPIMEDIATYPE_VIDEO}) {
            auto last = LastMedia(media, direction);
            EXPECT_NE(CME_STREAM_ACTIVE, last.value_or(CME_STREAM_INACTIVE)) << media << " " << direction;
        }
}

TEST_F(ReOffer, ABurstOfReoffersEndsWhereTheLastOnePointsWithoutPilingUpSockets) {
    Destination first, second;
    ASSERT_NO_FATAL_FAILURE(Connect(first));
    auto farAudio = std::make_unique<RtpSender>(AudioPortOf(answer));
    EXPECT_TRUE(first.BothReceive(3s));
    const size_t before = test_support::OpenDescriptors().size();
    constexpr int kBurst = 200;
    for (int i = 0; i < kBurst; ++i) {
        ASSERT_TRUE(Reoffer(Offer(2 + i, i % 2 == 0 ? second : first, "sendrecv"))) << "re-offer " << i;
    }
    // Superseded starts are skipped, not built: the line does not hold sockets for them.
    EXPECT_LT(test_support::OpenDescriptors().size(), before + 40);
    // The last re-offer pointed at the first destination.
    first.Drain();
    EXPECT_TRUE(first.BothReceive(5s));
    EXPECT_TRUE(second.Silent());
    EXPECT_FALSE(Disconnected());
}

}  // namespace
}  // namespace korvane::telephony::testing
