#include "port/media/audio_session.h"

#include <gst/gst.h>

#include <string_view>
#include <utility>

#include "port/media/elements.h"
#include "port/media/rtp_pipeline.h"

namespace korvane::media {

bool IsSupportedAudioCodec(const std::string& name) { return FindAudioCodec(name) != nullptr; }

// FEC helps only when the encoder expects loss: it then spends part of each packet on the
// previous one. Expecting 10 % moves the encoder from CELT to SILK, where the FEC lives
// and where complexity 10 costs nearly three times what CELT does; at complexity 5 SILK
// costs about half as much again for a difference in speech nobody hears on a call.
std::string OpusEncoderDescription(bool fec) {
    return fec ? "opusenc inband-fec=true packet-loss-percentage=10 complexity=5" : "opusenc";
}

std::string OpusDecoderDescription() { return "opusdec use-inband-fec=true plc=true"; }

struct AudioSession::Pipeline {
    std::unique_ptr<RtpPipeline> rtp;
};

base::Result<std::unique_ptr<AudioSession>> AudioSession::Start(const AudioSessionConfig& config,
                                                                AudioSessionEvents events) {
    const AudioCodecElements* codec = FindAudioCodec(config.codec.name);
    if (codec == nullptr) {
        return base::Fail("unsupported codec " + config.codec.name);
    }

    const int pt = config.codec.payloadType;
    const bool opus = std::string_view(codec->name) == "opus";
    const std::string encoder = opus ? OpusEncoderDescription(config.fec) : codec->encoder;
    const std::string decoder = opus ? OpusDecoderDescription() : codec->decoder;
    // Lost packets are reported to the Opus decoder, which fills them from the next
    // packet's FEC or conceals them.
    std::string desc = "rtpbin name=rtpbin latency=" + std::to_string(config.latencyMs) +
                       (opus ? " do-lost=true" : "") +
                       " udpsrc name=rtpsrc caps=\"application/x-rtp,media=audio,clock-rate=" +
                       std::to_string(codec->rate) + ",encoding-name=" + codec->encodingName +
                       ",payload=" + std::to_string(config.receivePayloadType) + "\"" +
                       " udpsrc name=rtcpsrc udpsink name=rtcpsink sync=false async=false";
    // Without a receive branch nothing is decoded, so a line can send on a machine that
    // lacks the decoder; what a far end sends anyway is taken and dropped.
    if (config.receive)
        desc += std::string(" ") + codec->depayloader + " name=depay ! " + decoder +
                " ! audioconvert ! audioresample ! " +
                (config.testSink ? "fakesink sync=false async=false" : "autoaudiosink");
    else
        desc += " fakesink name=depay sync=false async=false";
    if (config.send) {
        desc += std::string(" ") +
                (config.testSource ? "audiotestsrc is-live=true wave=sine freq=440 volume=0.1" : "autoaudiosrc") +
                " ! audioconvert ! audioresample ! audio/x-raw,rate=" + std::to_string(codec->rate) +
                ",channels=1 ! " + encoder + " ! " + codec->payloader + " name=pay pt=" + std::to_string(pt) +
                " udpsink name=rtpsink sync=false async=false";
    }

    base::Result<std::unique_ptr<RtpPipeline>> parsed = RtpPipeline::Parse(desc);
    if (!parsed) return parsed.failure();
    std::unique_ptr<RtpPipeline> rtp = std::move(*parsed);
    std::unique_ptr<AudioSession> session(new AudioSession());
    session->m_shared = std::make_shared<Shared>();
    RtpFlow& flow = session->m_shared->flow;
    flow.sending = std::move(events.sending);
    flow.receiving = std::move(events.receiving);
    flow.failed = std::move(events.failed);
    session->m_pipeline = std::make_unique<Pipeline>();
    session->m_pipeline->rtp = std::move(rtp);
    RtpPipeline& pipeline = *session->m_pipeline->rtp;

    const RtpTransport transport{config.rtpFd, config.rtcpFd, config.remoteRtp, config.remoteRtcp,
                                 {config.receivePayloadType}};
    base::Status started = pipeline.Attach(transport, &flow, {});
    if (started) started = pipeline.Play();
    if (!started) return started.failure();  // the destructor tears the pipeline down
    return session;
}

AudioSession::AudioSession() = default;

AudioSession::~AudioSession() { Stop(); }

void AudioSession::Stop() { m_pipeline.reset(); }

}  // namespace korvane::media
