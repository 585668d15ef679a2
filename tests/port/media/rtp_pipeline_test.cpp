// The transport stage of a session's pipeline, on loopback: what arrives at the media
// sockets as STUN or DTLS goes to the consumer the stage was given and never to rtpbin,
// junk goes nowhere, and the far end's RTP and RTCP reach rtpbin as before; rtpbin asks
// the protection for each half of its session, and keys with no protection are refused.
#include "port/media/rtp_pipeline.h"

#include <gst/gst.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <exception>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

#include "port/media/codecs.h"
#include "port/media/datagram_demux.h"
#include "port/media/media_worker.h"
#include "port/media/rtp_ports.h"
#include "tests/support/socket_address.h"
#include "tests/support/unique_fd.h"

namespace korvane::media {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Rtp(std::uint16_t seq) {  // PCMU from SSRC 7
    Bytes p(12 + 160, 0xff);
    p[0] = 0x80;
    p[1] = 0;
    p[2] = static_cast<std::uint8_t>(seq >> 8);
    p[3] = static_cast<std::uint8_t>(seq);
    std::fill(p.begin() + 4, p.begin() + 12, 0);
    p[11] = 7;
    return p;
}

const Bytes kReport = {0x80, 201, 0, 1, 0, 0, 0, 7};  // SSRC 7's empty receiver report
const Bytes kStun = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
const Bytes kDtls = {22, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1};
const Bytes kJunk[] = {{0x01, 0x01, 0x00, 0x00, 0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
                       {0x50, 0x00, 0x00, 0x04, 1, 2, 3, 4},
                       {0x12, 0x34}};

// The first byte of each datagram that reached one of rtpbin's inputs.
struct Arrivals {
    std::mutex mutex;
    Bytes firstBytes;

    std::size_t Count() {
        std::lock_guard lock(mutex);
        return firstBytes.size();
    }
    Bytes Got() {
        std::lock_guard lock(mutex);
        return firstBytes;
    }
};

GstPadProbeReturn Arrived(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* arrivals = static_cast<Arrivals*>(data);
    std::uint8_t first = 0;
    if (gst_buffer_extract(GST_PAD_PROBE_INFO_BUFFER(info), 0, &first, 1) == 1) {
        std::lock_guard lock(arrivals->mutex);
        arrivals->firstBytes.push_back(first);
    }
    return GST_PAD_PROBE_OK;
}

bool WaitUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

// Pipelines are built, started and stopped on a media worker, as the sessions' are; what
// the task throws is thrown here.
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

// A session's network half on sockets of its own, sending PCMU to a far end that is a
// socket of the test's, with what reached rtpbin and what was handed over kept.
class Stage {
public:
    using Handed = std::tuple<MediaSocket, DatagramKind, Bytes>;

    Arrivals rtp, rtcp;  // at rtpbin

    explicit Stage(bool consumer, MediaProtection protection = {}) {
        gst_init(nullptr, nullptr);
        auto bound = RtpPorts::Bind(test_support::Ipv4Address("127.0.0.1", 0));
        if (!bound) throw std::runtime_error(bound.error());
        m_ports = std::move(*bound);
        socklen_t length = sizeof m_farEndAt;
        auto* at = reinterpret_cast<sockaddr*>(&m_farEndAt);
        if (!m_farEnd || bind(m_farEnd.Get(), at, sizeof(sockaddr_in)) != 0 ||
            getsockname(m_farEnd.Get(), at, &length) != 0)
            throw std::runtime_error("no far end on 127.0.0.1");
        const Codec& pcmu = *FindCodec(MediaKind::Audio, "PCMU");
        RtpLine line = LineFor(pcmu);
        line.rtp = line.rtcp = m_farEndAt;
        DatagramConsumer others;
        if (consumer)
            others = [this](const ForeignDatagram& d) {
                std::lock_guard lock(m_mutex);
                m_handed.emplace_back(d.socket, d.kind, Bytes(d.bytes.begin(), d.bytes.end()));
                m_handedFromFarEnd = m_handedFromFarEnd && SameEndpoint(d.from, m_farEndAt);
            };
        auto made = RtpPipeline::Create({m_ports.RtpFd(), m_ports.RtcpFd(), line, std::move(protection), others},
                                        &m_flow);
        if (!made) throw std::runtime_error(made.error());
        m_pipeline = std::move(*made);
        CodecBranches branches;
        branches.rtpCaps.reset(gst_caps_from_string(pcmu.RtpCaps(0).c_str()));
        auto send = ParseBranch("audiotestsrc is-live=true ! " + pcmu.SendBranch({}, 0));
        if (!send) throw std::runtime_error(send.error());
        branches.send = std::move(*send);
        if (base::Status linked = m_pipeline->Link(std::move(branches)); !linked)
            throw std::runtime_error(linked.error());
        for (auto [pad, arrivals] : {std::pair{"recv_rtp_sink_0", &rtp}, std::pair{"recv_rtcp_sink_0", &rtcp}}) {
            GstRef<GstPad> sink(gst_element_get_static_pad(m_pipeline->Rtpbin(), pad));
            gst_pad_add_probe(sink.get(), GST_PAD_PROBE_TYPE_BUFFER, Arrived, arrivals, nullptr);
        }
        if (base::Status playing = m_pipeline->Play(); !playing) throw std::runtime_error(playing.error());
    }

    void ToRtp(const Bytes& datagram) { SendTo(m_ports.RtpPort(), datagram); }
    void ToRtcp(const Bytes& datagram) { SendTo(m_ports.RtpPort() + 1, datagram); }

    std::set<Handed> HandedOver() {
        std::lock_guard lock(m_mutex);
        EXPECT_TRUE(m_handedFromFarEnd);
        return {m_handed.begin(), m_handed.end()};
    }

private:
    void SendTo(int port, const Bytes& datagram) {
        const sockaddr_storage to = test_support::Ipv4Address("127.0.0.1", port);
        sendto(m_farEnd.Get(), datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof(sockaddr_in));
    }

    RtpPorts m_ports;
    test_support::UniqueFd m_farEnd{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    sockaddr_storage m_farEndAt = test_support::Ipv4Address("127.0.0.1", 0);
    std::mutex m_mutex;
    std::vector<Handed> m_handed;
    bool m_handedFromFarEnd = true;
    RtpFlow m_flow;
    std::unique_ptr<RtpPipeline> m_pipeline;  // stops first: nothing arrives after
};

// Each socket's datagrams are taken in order, so once the far end's packets that follow
// them have reached rtpbin, so would have the STUN, DTLS and junk before them.
TEST(RtpPipeline, StunAndDtlsGoToTheirConsumerNeverToRtpbinAndJunkNowhere) {
    for (bool consumer : {true, false}) {
        SCOPED_TRACE(consumer ? "with a consumer" : "without one");
        MediaWorker worker;
        std::unique_ptr<Stage> built;
        OnWorker(worker, [&] { built = std::make_unique<Stage>(consumer); });
        Stage& stage = *built;
        stage.ToRtp(kStun);
        for (const Bytes& junk : kJunk) stage.ToRtp(junk);
        stage.ToRtp(Rtp(1));  // the far end's stream, taken at its second packet
        stage.ToRtp(Rtp(2));
        ASSERT_TRUE(WaitUntil([&] { return stage.rtp.Count() >= 2; }));
        stage.ToRtcp(kDtls);
        for (const Bytes& junk : kJunk) stage.ToRtcp(junk);
        stage.ToRtcp(kReport);
        ASSERT_TRUE(WaitUntil([&] { return stage.rtcp.Count() >= 1; }));

        EXPECT_EQ((Bytes{0x80, 0x80}), stage.rtp.Got());
        EXPECT_EQ((Bytes{0x80}), stage.rtcp.Got());
        const std::set<Stage::Handed> expected = {{MediaSocket::Rtp, DatagramKind::Stun, kStun},
                                                  {MediaSocket::Rtcp, DatagramKind::Dtls, kDtls}};
        EXPECT_EQ(consumer ? expected : std::set<Stage::Handed>{}, stage.HandedOver());
        OnWorker(worker, [&] { built.reset(); });
    }
}

TEST(RtpPipeline, RtpbinAsksTheProtectionForEachHalfAndKeysNeedOne) {
    std::mutex mutex;
    std::set<std::pair<ProtectionRequest, guint>> asked;
    MediaWorker worker;
    {
        std::unique_ptr<Stage> stage;
        OnWorker(worker, [&] {
            stage = std::make_unique<Stage>(false, [&](ProtectionRequest request, guint session) -> GstElement* {
                std::lock_guard lock(mutex);
                asked.emplace(request, session);
                return nullptr;  // in the clear: the far end's stream still gets through
            });
        });
        stage->ToRtp(Rtp(1));
        stage->ToRtp(Rtp(2));
        EXPECT_TRUE(WaitUntil([&] { return stage->rtp.Count() >= 2; }));
        OnWorker(worker, [&] { stage.reset(); });
    }
    const std::set<std::pair<ProtectionRequest, guint>> all = {
        {ProtectionRequest::RtpEncoder, 0u}, {ProtectionRequest::RtcpEncoder, 0u},
        {ProtectionRequest::RtpDecoder, 0u}, {ProtectionRequest::RtcpDecoder, 0u}};
    EXPECT_EQ(all, asked);

    auto ports = RtpPorts::Bind(test_support::Ipv4Address("127.0.0.1", 0));
    ASSERT_TRUE(ports);
    RtpLine keyed = LineFor(PreferredCodec(MediaKind::Audio));
    keyed.rtp = keyed.rtcp = test_support::Ipv4Address("127.0.0.1", 9);
    keyed.keys.push_back({"AES_CM_128_HMAC_SHA1_80", std::vector<std::uint8_t>(30, 0x5a)});
    RtpFlow flow;
    bool refused = false;
    OnWorker(worker, [&] { refused = !RtpPipeline::Create({ports->RtpFd(), ports->RtcpFd(), keyed}, &flow); });
    EXPECT_TRUE(refused) << "keys would go unused, the media in the clear";
}

}  // namespace
}  // namespace korvane::media
