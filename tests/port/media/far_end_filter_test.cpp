// Which datagrams pass for the far end's: each case is a sequence of datagrams at one
// call's sockets, with what the filter must make of each, and which packet held back on
// probation comes back to go first. Then the same through a real udpsrc: a stream loses
// nothing to its probation.
#include "port/media/far_end_filter.h"

#include <arpa/inet.h>
#include <gst/gst.h>
#include <gst/net/gstnetaddressmeta.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "port/media/gst_ref.h"
#include "port/media/rtp_flow.h"
#include "port/media/rtp_ports.h"

namespace korvane::media {
namespace {

sockaddr_storage At(const char* host, int port) {
    sockaddr_storage ss{};
    if (std::string(host).find(':') != std::string::npos) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(ss);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, host, &v6.sin6_addr);
    } else {
        auto& v4 = reinterpret_cast<sockaddr_in&>(ss);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, host, &v4.sin_addr);
    }
    return ss;
}

std::vector<std::uint8_t> Rtp(int pt, std::uint32_t ssrc, std::uint16_t seq, std::size_t payload = 20) {
    std::vector<std::uint8_t> p(12 + payload, 0);
    p[0] = 0x80;
    p[1] = static_cast<std::uint8_t>(pt);
    p[2] = static_cast<std::uint8_t>(seq >> 8);
    p[3] = static_cast<std::uint8_t>(seq);
    for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<std::uint8_t>(ssrc >> (24 - 8 * i));
    return p;
}

std::vector<std::uint8_t> Rtcp(std::uint32_t ssrc) {  // an empty receiver report
    std::vector<std::uint8_t> p = {0x80, 201, 0, 1, 0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<std::uint8_t>(ssrc >> (24 - 8 * i));
    return p;
}

struct Datagram {
    bool rtcp;
    sockaddr_storage from;
    std::vector<std::uint8_t> bytes;
    bool accepted;
    int first = -1;  // the earlier datagram, held on probation, that goes before this one
};

struct Case {
    const char* name;
    std::vector<Datagram> datagrams;
};

// The SDP names 10.0.0.2:4000 (RTCP 4001) and PCMU (0) with retransmissions (97).
const sockaddr_storage kRtp = At("10.0.0.2", 4000);
const sockaddr_storage kRtcp = At("10.0.0.2", 4001);
const sockaddr_storage kNat = At("192.0.2.7", 31000);  // the far end, seen through a NAT
const sockaddr_storage kNatRtcp = At("192.0.2.7", 31001);
const sockaddr_storage kJunk = At("198.51.100.9", 5000);

TEST(FarEndFilter, OnlyTheFarEndsAddressAndSsrcsPass) {
    const std::vector<Case> cases = {
        {"the named address: a stream is taken at its second packet in sequence",
         {{false, kRtp, Rtp(0, 1, 10), false},
          {false, kRtp, Rtp(0, 1, 11), true, 0},
          {false, kRtp, Rtp(0, 1, 13), true},  // a loss is no new stream
          {false, kJunk, Rtp(0, 1, 14), false},
          {true, kRtcp, Rtcp(1), true},
          {true, kJunk, Rtcp(1), false},
          {true, kRtcp, Rtcp(9), false},  // a reporting SSRC of its own, taken when it comes again
          {true, kRtcp, Rtcp(9), true},
          {true, kRtcp, Rtcp(10), false}}},
        {"a new SSRC takes over once it has come in sequence",
         {{false, kRtp, Rtp(0, 1, 10), false},
          {false, kRtp, Rtp(0, 1, 11), true, 0},
          {false, kRtp, Rtp(0, 2, 500), false},
          {false, kRtp, Rtp(0, 2, 501), true, 2},
          {false, kRtp, Rtp(0, 1, 12), false}}},
        {"retransmissions on a payload type of their own, with an SSRC of their own",
         {{false, kRtp, Rtp(0, 1, 1), false},
          {false, kRtp, Rtp(0, 1, 2), true, 0},
          {false, kRtp, Rtp(97, 5, 7), false},
          {false, kRtp, Rtp(97, 5, 8), true, 2},
          {false, kRtp, Rtp(0, 1, 3), true},
          {true, kRtcp, Rtcp(5), true}}},
        {"payload types not negotiated, and what is not RTP",
         {{false, kRtp, Rtp(8, 1, 1), false},
          {false, kRtp, Rtp(8, 1, 2), false},
          {false, kRtp, {0x80, 0x00, 0x00}, false},
          {false, kRtp, {0x40, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, false},  // version 1
          {false, kRtp, {0x8f, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, false},  // CSRCs past the end
          {true, kRtcp, {0x80, 201, 0, 9, 0, 0, 0, 1}, false},              // length past the end
          {true, kRtcp, {0x80, 201, 0, 9, 0, 0, 0, 1}, false}}},
        {"where the named address never sends, the first source with a stream of a negotiated type",
         {{false, kJunk, Rtp(8, 3, 1), false},
          {false, kJunk, Rtp(8, 3, 2), false},
          {false, kNat, Rtp(0, 1, 1), false},
          {false, kJunk, Rtp(0, 4, 1), false},  // between the far end's packets
          {false, kNat, Rtp(0, 1, 2), true, 2},
          {false, kJunk, Rtp(0, 4, 2), false},  // latched: nothing else
          {true, kJunk, Rtcp(1), false},
          {true, kNatRtcp, Rtcp(1), true},
          {false, kNat, Rtp(0, 1, 3), true}}},
        {"junk with a new SSRC in every packet is never taken",
         {{false, kJunk, Rtp(0, 100, 1), false},
          {false, kJunk, Rtp(0, 101, 2), false},
          {false, kJunk, Rtp(0, 102, 3), false},
          {true, kRtcp, Rtcp(200), false},
          {true, kRtcp, Rtcp(201), false},
          {false, kNat, Rtp(0, 1, 1), false},
          {false, kNat, Rtp(0, 1, 2), true, 5}}},
        {"junk that latched first gives way once the named address speaks",
         {{false, kJunk, Rtp(0, 77, 1), false},
          {false, kJunk, Rtp(0, 77, 2), true, 0},
          {false, kRtp, Rtp(0, 1, 1), false},
          {false, kRtp, Rtp(0, 1, 2), true, 2},
          {false, kJunk, Rtp(0, 77, 3), false},
          {false, kRtp, Rtp(0, 1, 3), true}}},
        {"RTCP takes a source of its own only on the far end's host",
         {{true, kJunk, Rtcp(1), false},
          {true, kJunk, Rtcp(1), false},
          {true, At("10.0.0.2", 6001), Rtcp(1), false},
          {true, At("10.0.0.2", 6001), Rtcp(1), true}}},
        {"an IPv4-mapped sender is its IPv4 address",
         {{false, At("::ffff:10.0.0.2", 4000), Rtp(0, 1, 1), false},
          {false, kRtp, Rtp(0, 1, 2), true, 0},
          {false, kJunk, Rtp(0, 1, 3), false}}},
        {"a probation broken off holds the packet that begins the next one",
         {{false, kRtp, Rtp(0, 1, 10), false},
          {false, kRtp, Rtp(0, 1, 12), false},
          {false, kJunk, Rtp(0, 1, 13), false},  // another source's probation leaves it be
          {false, kRtp, Rtp(0, 1, 13), true, 1},
          {false, kRtp, Rtp(0, 1, 14), true}}},
    };
    for (const Case& c : cases) {
        FarEndFilter filter({kRtp, kRtcp, {0, 97}});
        FarEndFilter asked({kRtp, kRtcp, {0, 97}});  // what callers that hold nothing are told
        for (size_t i = 0; i < c.datagrams.size(); ++i) {
            const Datagram& d = c.datagrams[i];
            FarEndFilter::Verdict got;
            if (d.rtcp) {
                got.pass = filter.Rtcp(d.from, d.bytes.data(), d.bytes.size());
                EXPECT_EQ(d.accepted, asked.Rtcp(d.from, d.bytes.data(), d.bytes.size())) << c.name << ", " << i;
            } else {
                got = filter.TakeRtp(d.from, d.bytes.data(), d.bytes.size(), [i] { return std::make_shared<size_t>(i); });
                EXPECT_EQ(d.accepted, asked.Rtp(d.from, d.bytes.data(), d.bytes.size())) << c.name << ", " << i;
            }
            EXPECT_EQ(d.accepted, got.pass) << c.name << ", datagram " << i;
            const int first = got.first ? static_cast<int>(*static_cast<size_t*>(got.first.get())) : -1;
            EXPECT_EQ(d.first, first) << c.name << ", datagram " << i;
        }
    }
}

// A udpsrc with the filter on, fed from a socket of the test's: the sequence numbers of
// what comes out of it.
class FilteredSource {
public:
    FilteredSource(const sockaddr_storage& farEnd, int payloadType) {
        gst_init(nullptr, nullptr);
        sockaddr_storage loopback = At("127.0.0.1", 0);
        auto bound = RtpPorts::Bind(loopback);
        EXPECT_TRUE(bound);
        if (!bound) return;
        m_ports.emplace(std::move(*bound));
        m_pipeline.reset(GST_ELEMENT(gst_object_ref_sink(
            gst_parse_launch("udpsrc name=src ! fakesink name=sink sync=false signal-handoffs=true"
                             " enable-last-sample=false",
                             nullptr))));
        GstRef<GstElement> src(gst_bin_get_by_name(GST_BIN(m_pipeline.get()), "src"));
        GstRef<GstElement> sink(gst_bin_get_by_name(GST_BIN(m_pipeline.get()), "sink"));
        GObjectRef<GSocket> socket(SocketFromFd(m_ports->RtpFd()));
        g_object_set(src.get(), "socket", socket.get(), "close-socket", FALSE, nullptr);
        g_signal_connect(sink.get(), "handoff", G_CALLBACK(OnHandoff), this);
        FilterFarEnd(nullptr, src.get(), nullptr, {farEnd, farEnd, {payloadType}});
        m_pad.reset(gst_element_get_static_pad(src.get(), "src"));
        EXPECT_NE(GST_STATE_CHANGE_FAILURE, gst_element_set_state(m_pipeline.get(), GST_STATE_PLAYING));
    }
    ~FilteredSource() {
        if (m_pipeline) gst_element_set_state(m_pipeline.get(), GST_STATE_NULL);
    }

    sockaddr_storage Address() const {
        sockaddr_storage ss{};
        socklen_t length = sizeof ss;
        getsockname(m_ports->RtpFd(), reinterpret_cast<sockaddr*>(&ss), &length);
        return ss;
    }
    // Puts packets straight onto the filtered pad as udpsrc would, one by one or as one
    // buffer list, with their senders and arrival times; returns once they are through.
    struct Packet {
        sockaddr_storage from;
        std::vector<std::uint8_t> bytes;
        GstClockTime at;
    };
    void Push(const std::vector<Packet>& packets, bool asList) {
        GstBufferList* list = gst_buffer_list_new();
        for (const Packet& p : packets) {
            GstBuffer* buffer = gst_buffer_new_memdup(p.bytes.data(), p.bytes.size());
            GObjectRef<GSocketAddress> from(g_socket_address_new_from_native(
                const_cast<sockaddr_storage*>(&p.from), sizeof(sockaddr_in)));
            gst_buffer_add_net_address_meta(buffer, from.get());
            GST_BUFFER_DTS(buffer) = p.at;
            GST_BUFFER_PTS(buffer) = p.at;
            if (asList) {
                gst_buffer_list_add(list, buffer);
            } else {
                gst_pad_push(m_pad.get(), buffer);
            }
        }
        if (asList) {
            gst_pad_push_list(m_pad.get(), list);
        } else {
            gst_buffer_list_unref(list);
        }
    }
    // Waits (a few seconds at most) for `count` packets.
    std::vector<int> Sequences(size_t count) {
        for (int i = 0; i < 500 && Received().size() < count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return Received();
    }
    // Whether each packet reached the sink as the buffer's only owner, in order.
    std::vector<bool> Owned() {
        std::lock_guard lock(m_mutex);
        return m_owned;
    }

private:
    std::vector<int> Received() {
        std::lock_guard lock(m_mutex);
        return m_sequences;
    }
    static void OnHandoff(GstElement*, GstBuffer* buffer, GstPad*, gpointer data) {
        auto* self = static_cast<FilteredSource*>(data);
        std::uint8_t header[4];
        if (gst_buffer_extract(buffer, 0, header, sizeof header) != sizeof header) return;
        std::lock_guard lock(self->m_mutex);
        self->m_sequences.push_back(header[2] << 8 | header[3]);
        self->m_owned.push_back(gst_buffer_is_writable(buffer));
    }

    std::optional<RtpPorts> m_ports;
    GstRef<GstElement> m_pipeline;
    GstRef<GstPad> m_pad;
    std::mutex m_mutex;
    std::vector<int> m_sequences;
    std::vector<bool> m_owned;
};

// A UDP socket of the test's, bound on loopback, and where.
struct Sender {
    Sender() {
        socklen_t length = sizeof at;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(sockaddr_in)) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length) != 0)
            ADD_FAILURE() << "no socket on 127.0.0.1";
    }
    ~Sender() {
        if (fd >= 0) close(fd);
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_storage at = At("127.0.0.1", 0);
};

TEST(FarEndFilter, AStreamLosesNothingToItsProbation) {
    Sender farEnd, junk;
    FilteredSource source(farEnd.at, 96);
    const sockaddr_storage to = source.Address();
    auto send = [&](int fd, std::uint32_t ssrc, std::uint16_t seq) {
        std::vector<std::uint8_t> packet = Rtp(96, ssrc, seq);
        sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(sockaddr_in));
    };
    send(junk.fd, 9, 1);  // a stray, held and never let through
    for (std::uint16_t seq = 100; seq < 105; ++seq) send(farEnd.fd, 7, seq);
    send(junk.fd, 9, 2);
    send(farEnd.fd, 8, 500);  // a new SSRC: held, then out ahead of its second packet
    send(farEnd.fd, 8, 501);
    EXPECT_EQ((std::vector<int>{100, 101, 102, 103, 104, 500, 501}), source.Sequences(7));
}

// What follows the filter may work on buffers in place, as srtpdec does, and that fails on
// a buffer someone else still holds: a packet held on probation goes on as its only owner,
// like the rest.
TEST(FarEndFilter, APacketLetGoFromProbationHasNoOtherOwner) {
    Sender farEnd;
    FilteredSource source(farEnd.at, 96);
    const sockaddr_storage to = source.Address();
    for (std::uint16_t seq = 100; seq < 103; ++seq) {
        std::vector<std::uint8_t> packet = Rtp(96, 7, seq);
        sendto(farEnd.fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(sockaddr_in));
    }
    ASSERT_EQ((std::vector<int>{100, 101, 102}), source.Sequences(3));
    EXPECT_EQ((std::vector<bool>{true, true, true}), source.Owned());
}

// What a source pushes itself, buffer by buffer or as buffer lists: once the far end's
// stream is in, a new SSRC of its loses nothing to its probation but a packet so old
// that it is stale. Each case runs both ways.
TEST(FarEndFilter, WhatIsPushedLosesNothingButStalePackets) {
    Sender sender;
    const sockaddr_storage from = sender.at;
    const sockaddr_storage junk = At("127.0.0.1", 9);
    auto at = [](sockaddr_storage source, std::uint32_t ssrc, std::uint16_t seq, int ms) {
        return FilteredSource::Packet{source, Rtp(96, ssrc, seq), GstClockTime(ms) * GST_MSECOND};
    };
    struct PushCase {
        const char* name;
        std::vector<std::vector<FilteredSource::Packet>> pushes;
        std::vector<int> out;
    };
    const std::vector<PushCase> cases = {
        {"the first packet goes out just ahead of the second",
         {{at(from, 8, 500, 0), at(from, 8, 501, 20), at(from, 8, 502, 40)}},
         {500, 501, 502}},
        {"what is not the far end's stays out, the rest keeps its order",
         {{at(junk, 9, 1, 0), at(from, 8, 500, 5), at(junk, 9, 2, 10), at(from, 8, 501, 20)}},
         {500, 501}},
        {"held in one push, let out in the next", {{at(from, 8, 500, 0)}, {at(from, 8, 501, 20)}}, {500, 501}},
        {"held more than a second, a packet is stale",
         {{at(from, 8, 500, 0)}, {at(from, 8, 501, 1500), at(from, 8, 502, 1520)}},
         {501, 502}},
    };
    for (const PushCase& c : cases) {
        for (bool asList : {false, true}) {
            FilteredSource source(from, 96);
            const sockaddr_storage to = source.Address();
            for (std::uint16_t seq = 100; seq < 102; ++seq) {  // the far end's stream, through the socket
                std::vector<std::uint8_t> packet = Rtp(96, 7, seq);
                sendto(sender.fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                       sizeof(sockaddr_in));
            }
            ASSERT_EQ((std::vector<int>{100, 101}), source.Sequences(2)) << c.name;
            for (const auto& push : c.pushes) source.Push(push, asList);
            std::vector<int> expected = {100, 101};
            expected.insert(expected.end(), c.out.begin(), c.out.end());
            EXPECT_EQ(expected, source.Sequences(expected.size()))
                << c.name << (asList ? ", as lists" : ", one by one");
        }
    }
}

}  // namespace
}  // namespace korvane::media
