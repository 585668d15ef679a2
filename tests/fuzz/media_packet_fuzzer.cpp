// libFuzzer target for what reaches a call's media sockets: a run of datagrams, each
// from one of a few sources, told apart as RTP, STUN or DTLS, through the far-end
// filter's RTP or RTCP check, and the loss reports read from each as the audio session
// reads them; what passes as RTCP is read as the video's rate follower reads it too, into
// the rate controller.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "port/media/datagram_demux.h"
#include "port/media/far_end_filter.h"
#include "port/media/loss_feedback.h"
#include "port/media/rate_controller.h"
#include "port/media/rtcp_reports.h"

using namespace korvane::media;

namespace {

sockaddr_storage Address(const char* host, std::uint16_t port) {
    sockaddr_storage ss{};
    auto& in = reinterpret_cast<sockaddr_in&>(ss);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    inet_pton(AF_INET, host, &in.sin_addr);
    return ss;
}

// What the rate follower makes of a compound RTCP packet about `ssrc`.
void FollowRate(RateController& controller, const std::uint8_t* data, std::size_t size, std::uint32_t ssrc,
                std::int64_t nowMs) {
    if (auto block = ReportBlockAbout(data, size, ssrc))
        controller.OnReport({nowMs, block->fractionLost, block->cumulativeLost, block->highestSequence,
                             RoundTripMs(*block, nowMs - 100, nowMs)});
    if (auto limit = FarEndLimitOn(data, size, ssrc)) controller.OnFarEndLimit(*limit);
    if (auto request = TmmbrFor(data, size, ssrc)) (void)TmmbnFor(*request, ssrc);
    (void)SenderReportTimeOf(data, size, ssrc);
    controller.OnSilence(nowMs);
}

}  // namespace

// Each datagram: a byte that picks its source and socket, two of length, the bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const sockaddr_storage sources[] = {Address("192.0.2.7", 40000), Address("192.0.2.7", 40001),
                                        Address("192.0.2.7", 41000), Address("198.51.100.9", 40000)};
    FarEndFilter filter(FarEnd{sources[0], sources[1], {96, 97}});
    RateController controller(RateLimits{});
    std::int64_t nowMs = 0;
    std::size_t at = 0;
    while (at + 3 <= size) {
        const std::uint8_t pick = data[at];
        std::size_t length = static_cast<std::size_t>(data[at + 1]) << 8 | data[at + 2];
        at += 3;
        if (length > size - at) length = size - at;
        const std::uint8_t* datagram = data + at;
        const sockaddr_storage& from = sources[pick % 4];
        (void)KindOf({datagram, length});
        if (pick & 0x80) {
            if (filter.Rtcp(from, datagram, length)) {
                (void)FractionLostOf(datagram, length, 0x01020304);
                FollowRate(controller, datagram, length, 0x01020304, nowMs += pick);
            }
        } else {
            (void)filter.Rtp(from, datagram, length);
        }
        (void)FractionLostOf(datagram, length, static_cast<std::uint32_t>(pick) * 0x01010101u);
        at += length;
    }
    return 0;
}
