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
#include <thread>

#include "raw_peer.h"
#include "service_fixture.h"

namespace korvane::telephony::testing {
namespace {

using namespace std::chrono_literals;

// Short, so that a hold outlasting it shows the timeout is not applied.
constexpr int kMediaTimeoutSeconds = 3;
const bool g_shortTimeout = [] {
    setenv("KORVANE_TELEPHONY_MEDIA_TIMEOUT", std::to_string(kMediaTimeoutSeconds).c_str(), 1);
    return true;
}();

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

// The audio port of the line's answer.
int AudioPortOf(const std::string& answer) {
    size_t at = answer.find("m=audio ");
    return at == std::string::npos ? 0 : std::atoi(answer.c_str() + at + 8);
}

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
                  const std::string& audioFormat = "0 PCMU/8000") {
    std::string dir = direction.empty() ? "" : "a=" + direction + "\r\n";
    return "v=0\r\no=- 1 " + std::to_string(version) + " IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
           "m=audio " + std::to_string(to.audio.Port()) + " RTP/AVP " + audioFormat.substr(0, audioFormat.find(' ')) +
           "\r\na=rtpmap:" + audioFormat + "\r\n" + dir +
           "m=video " + std::to_string(to.video.Port()) + " RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\n" + dir;
}

bool Disconnected(RecordingSink& sink, ITBasicCallControl* call) {
    for (const RecordedEvent& e : sink.Events())
        if (e.type == TE_CALLSTATE && e.call == call && e.state == CS_DISCONNECTED) return true;
    return false;
}

TEST(ReOffer, HoldMoveAndResumeAreFollowedAndARefusedOfferChangesNothing) {
    const int line = LinePort();
    const std::string id = "reoffer";
    Client listener;
    listener.Listen();
    RawPeer peer;
    Destination first, second;

    peer.Send(peer.Invite(line, id, Offer(1, first, "")), line);
    ITBasicCallControl* call = listener.sink.WaitForNewCall();
    ASSERT_NE(nullptr, call);
    ASSERT_TRUE(listener.sink.WaitForState(call, CS_OFFERING));
    SelectTerminals(listener.address, call);
    ASSERT_EQ(S_OK, call->Answer());
    auto ok = peer.WaitResponse(id, 200);
    ASSERT_TRUE(ok);
    ASSERT_EQ(200, StatusOf(*ok));
    const std::string to = HeaderOf(*ok, "To");
    peer.Send(peer.InDialog("ACK", line, id, to, 1, id + "-1-ack"), line);
    ASSERT_TRUE(listener.sink.WaitForState(call, CS_CONNECTED));
    ASSERT_NE(0, AudioPortOf(BodyOf(*ok)));
    auto farAudio = std::make_unique<RtpSender>(AudioPortOf(BodyOf(*ok)));
    EXPECT_TRUE(first.BothReceive(3s));

    int cseq = 1;
    // The final response to the next re-INVITE, acknowledged.
    auto reoffer = [&](const std::string& sdp) -> std::optional<std::string> {
        ++cseq;
        std::string branch = id + "-" + std::to_string(cseq);
        peer.Send(peer.InDialog("INVITE", line, id, to, cseq, branch, sdp), line);
        std::string wanted = std::to_string(cseq) + " INVITE";
        for (;;) {
            auto r = peer.WaitResponse(id, 200);
            if (!r) return r;
            if (HeaderOf(*r, "CSeq") != wanted) continue;  // an earlier answer, resent
            peer.Send(peer.InDialog("ACK", line, id, to, cseq, StatusOf(*r) < 300 ? branch + "-ack" : branch), line);
            return r;
        }
    };

    // The far end holds: it will only send, so we stop sending.
    auto held = reoffer(Offer(2, first, "sendonly"));
    ASSERT_TRUE(held);
    ASSERT_EQ(200, StatusOf(*held));
    EXPECT_NE(std::string::npos, BodyOf(*held).find("a=recvonly")) << BodyOf(*held);
    EXPECT_TRUE(first.Silent());
    EXPECT_TRUE(listener.sink.WaitFor([&](const std::vector<RecordedEvent>& events) {
        return HasMedia(events, call, CME_STREAM_INACTIVE, TAPIMEDIATYPE_AUDIO, TD_CAPTURE) &&
               HasMedia(events, call, CME_STREAM_INACTIVE, TAPIMEDIATYPE_VIDEO, TD_CAPTURE);
    }));

    // It resumes at other ports.
    auto moved = reoffer(Offer(3, second, "sendrecv"));
    ASSERT_TRUE(moved);
    ASSERT_EQ(200, StatusOf(*moved));
    EXPECT_TRUE(second.BothReceive(3s));
    EXPECT_TRUE(first.Silent());

    // An offer with nothing we carry is refused; the media go on where they were.
    auto refused = reoffer(Offer(4, first, "", "9 G722/8000"));
    ASSERT_TRUE(refused);
    EXPECT_GE(StatusOf(*refused), 400);
    second.Drain();
    EXPECT_TRUE(second.BothReceive(1s));
    EXPECT_TRUE(first.Silent());

    // Held both ways for longer than the media timeout: the call stays up.
    farAudio.reset();
    auto inactive = reoffer(Offer(5, second, "inactive"));
    ASSERT_TRUE(inactive);
    ASSERT_EQ(200, StatusOf(*inactive));
    EXPECT_NE(std::string::npos, BodyOf(*inactive).find("a=inactive")) << BodyOf(*inactive);
    EXPECT_TRUE(second.Silent());
    std::this_thread::sleep_for(std::chrono::seconds(kMediaTimeoutSeconds + 2));
    EXPECT_FALSE(Disconnected(listener.sink, call));

    call->Disconnect(DC_NORMAL);
    EXPECT_TRUE(listener.sink.WaitForState(call, CS_DISCONNECTED));
    call->Release();
}

}  // namespace
}  // namespace korvane::telephony::testing
