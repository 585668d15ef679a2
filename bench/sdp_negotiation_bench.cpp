// SDP negotiation as the service runs it for each description: our offer, the answer
// to a far end's audio and video offer, and taking the far end's answer to ours.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <string>
#include <variant>

#include "port/telephony/sdp_negotiation.h"

namespace {

using korvane::telephony::AnsweredOffer;
using korvane::telephony::LocalMedia;

// The address and ports only fill in the descriptions; no socket is opened for them here.
LocalMedia Local() {
    LocalMedia local;
    auto& in = reinterpret_cast<sockaddr_in&>(local.address);
    in.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &in.sin_addr);
    local.audioPort = 20000;
    local.videoPort = 20002;
    local.abilities = korvane::media::MediaAbilities::All();
    return local;
}

// Serves as the far end's offer in BM_AnswerOffer and as its answer to ours in BM_TakeAnswer.
// Payload types 0 and 8 need no rtpmap line because RTP's audio/video profile assigns them
// statically.
const std::string kOffer =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 40000 RTP/AVP 96 0 8 101\r\na=rtpmap:96 opus/48000/2\r\na=fmtp:96 useinbandfec=1\r\n"
    "a=rtpmap:101 telephone-event/8000\r\na=sendrecv\r\n"
    "m=video 40002 RTP/AVPF 97\r\na=rtpmap:97 VP8/90000\r\na=rtcp-fb:97 nack pli\r\na=sendrecv\r\n";

void BM_BuildOffer(benchmark::State& state) {
    const LocalMedia local = Local();
    for (auto _ : state) benchmark::DoNotOptimize(korvane::telephony::BuildOffer(local, {1, 1}));
}
BENCHMARK(BM_BuildOffer);

// The outcome is checked in each pass, so a refused offer shows up as an error and not as a timing
// of the refusal path.
void BM_AnswerOffer(benchmark::State& state) {
    const LocalMedia local = Local();
    for (auto _ : state) {
        auto outcome = korvane::telephony::AnswerOffer(local, {1, 1}, kOffer);
        if (!std::holds_alternative<AnsweredOffer>(outcome)) state.SkipWithError("offer refused");
        benchmark::DoNotOptimize(outcome);
    }
}
BENCHMARK(BM_AnswerOffer);

// Our offer is built once, outside the timed loop, so only taking the answer is measured. An error
// set before the loop keeps its body from running, so std::get is not reached without an SdpOffer
// to give.
void BM_TakeAnswer(benchmark::State& state) {
    const auto offer = korvane::telephony::BuildOffer(Local(), {1, 1});
    if (!std::holds_alternative<korvane::telephony::SdpOffer>(offer)) state.SkipWithError("no offer");
    for (auto _ : state)
        benchmark::DoNotOptimize(korvane::telephony::TakeAnswer(std::get<korvane::telephony::SdpOffer>(offer), kOffer));
}
BENCHMARK(BM_TakeAnswer);

}  // namespace

BENCHMARK_MAIN();
