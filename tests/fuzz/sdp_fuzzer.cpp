// libFuzzer target for SDP from the far end: an offer answered, then the same bytes as
// a re-offer within the call and as the answer to our offer. An agreement must name a
// codec and a unicast address of our family with real ports.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "port/telephony/libre.h"
#include "port/telephony/sdp_negotiation.h"

using namespace korvane::telephony;

namespace {

LocalMedia Local(bool video) {
    LocalMedia local;
    auto& in = reinterpret_cast<sockaddr_in&>(local.address);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    local.audioPort = 20000;
    local.videoPort = video ? 20002 : 0;
    local.abilities = korvane::media::MediaAbilities::All();
    return local;
}

void Check(const NegotiatedLine& line) {
    if (!line.agreed) return;
    const auto& rtp = reinterpret_cast<const sockaddr_in&>(line.line.rtp.storage);
    const auto& rtcp = reinterpret_cast<const sockaddr_in&>(line.line.rtcp.storage);
    if (line.Codec() == nullptr || rtp.sin_family != AF_INET || rtcp.sin_family != AF_INET) __builtin_trap();
    // A hold keeps address 0.0.0.0; anything else needs its ports.
    if (rtp.sin_addr.s_addr != 0 && (rtp.sin_port == 0 || rtcp.sin_port == 0)) __builtin_trap();
    const AgreedCodec& codec = *line.Codec();
    if (codec.sendPayloadType < 0 || codec.sendPayloadType > 127 || codec.clockRate <= 0) __builtin_trap();
    // Packets of 10 to 60 ms whatever a=ptime said; an H.264 level from the table.
    if (line.line.packetMs < 10 || line.line.packetMs > 60 || codec.parameters.level < 0 || codec.parameters.level > 62)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return libre_init(); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view sdp(reinterpret_cast<const char*>(data), size);
    const bool video = size > 0 && (data[0] & 1) != 0;
    auto offered = AnswerOffer(Local(video), {7, 1}, sdp);
    if (auto* answered = std::get_if<AnsweredOffer>(&offered)) {
        if (!answered->agreed.audio.agreed || answered->answer.empty()) __builtin_trap();
        Check(answered->agreed.audio);
        Check(answered->agreed.video);
        // The same description again, as the far end's re-offer in the call.
        auto again = AnswerOffer(Local(video), {7, 2}, sdp);
        if (!std::holds_alternative<AnsweredOffer>(again) ||
            !(std::get<AnsweredOffer>(again).agreed == answered->agreed))
            __builtin_trap();
    }
    static const SdpOffer offers[2] = {std::get<SdpOffer>(BuildOffer(Local(false), {7, 0})),
                                       std::get<SdpOffer>(BuildOffer(Local(true), {7, 0}))};
    auto taken = TakeAnswer(offers[video ? 1 : 0], sdp);
    if (auto* agreed = std::get_if<Negotiated>(&taken)) {
        Check(agreed->audio);
        Check(agreed->video);
    }
    return 0;
}
