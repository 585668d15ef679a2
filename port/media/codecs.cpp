// The codec entries. Adding one is adding an entry here, with its fmtp rules.
#include "port/media/codecs.h"

#include <strings.h>


#include "port/media/h264.h"
#include "port/media/opus_elements.h"

namespace korvane::media {

namespace {

constexpr const char* kGood = "gstreamer1.0-plugins-good";
constexpr const char* kLibav = "gstreamer1.0-libav";
constexpr const char* kBad = "gstreamer1.0-plugins-bad";

std::string NoProperties(const EncoderSettings&) { return {}; }

// A codec without parameters takes any and answers with none.
std::optional<FmtpAnswer> NoFmtp(std::string_view) { return FmtpAnswer{}; }

constexpr std::string_view kOpusFmtp = "minptime=10;useinbandfec=1";

// Whatever the far end asks, we send 20 ms frames; its useinbandfec=1 says that it
// decodes in-band FEC, so what we send may carry it.
std::optional<FmtpAnswer> OpusAnswer(std::string_view farEnd) {
    return FmtpAnswer{std::string(kOpusFmtp), {.inbandFec = FmtpSays(farEnd, "useinbandfec", "1")}};
}

// FEC helps only when the encoder expects loss: it then spends part of each packet on the
// previous one. Expecting more than 5 % moves the encoder from CELT to SILK (hybrid), where
// the FEC lives and where complexity 10 costs nearly three times what CELT does; at
// complexity 5 SILK costs about half as much again for a difference in speech nobody hears
// on a call. The loss expected starts at none and follows the far end's reports
// (lossProperty).
std::string OpusEncoder(const EncoderSettings& s) {
    // Opus codes frames of 10, 20, 40 or 60 ms, one to a packet: the longest that fits.
    int frame = 10;
    for (int ms : {20, 40, 60})
        if (ms <= s.packetMs) frame = ms;
    std::string properties = frame != kDefaultPacketMs ? "frame-duration=" + std::to_string(frame) : std::string();
    if (s.inbandFec)
        properties += std::string(properties.empty() ? "" : " ") + "inband-fec=true packet-loss-percentage=0 complexity=5";
    return properties;
}

std::string Vp8Encoder(const EncoderSettings& s) {
    // libvpx's threads wait for each other's rows by spinning; at CIF one thread keeps up
    // easily and a second only burns a core. Bigger pictures get a second thread.
    const int threads = s.width * s.height > 640 * 480 ? 2 : 1;
    // At CIF, libvpx's real-time speeds 8 to 15 give the same pictures at the same cost;
    // its fastest, 16, costs about 40 % less CPU and is as good on a still picture, but
    // sharp moving detail comes out about 5 dB worse.
    const int speed = s.fastest ? 16 : 8;
    // A static threshold above 0 lets libvpx stop searching a macroblock whose residue
    // would quantize away and whose chroma is unchanged: the still parts of a picture (a
    // wall behind the caller, a still pattern) cost about half as much to encode, with
    // the same quality (Y-PSNR within 0.3 dB, still and moving, both speeds).
    // The rate follows the path (rate_controller.h), so the rate control keeps close to it: a
    // buffer of a second rather than libvpx's six, little overshoot, and a keyframe at most
    // three frames' worth, so that neither bursts past what a narrow path queues (a keyframe
    // asked for there is a second's worth of the path otherwise).
    return "deadline=1 cpu-used=" + std::to_string(speed) + " lag-in-frames=0 end-usage=cbr threads=" +
           std::to_string(threads) +
           " buffer-size=1000 buffer-initial-size=500 buffer-optimal-size=600 undershoot=100 overshoot=15"
           " max-intra-bitrate=300 static-threshold=1 error-resilient=default target-bitrate=" +
           std::to_string(s.bitrateKbps * 1000) +
           (s.keyframeInterval > 0 ? " keyframe-mode=auto keyframe-max-dist=" + std::to_string(s.keyframeInterval)
                                   : std::string(" keyframe-mode=disabled"));
}

const std::vector<Codec> kCodecs = {
    // Opus is coded by our own elements (opus_elements.h), on libopus, which the program links.
    {.kind = MediaKind::Audio,
     .name = "opus",
     .encodingName = "OPUS",
     .clockRate = 48000,
     .channels = 2,
     .sampleRate = 48000,
     .payloadType = 111,
     .fmtp = kOpusFmtp,
     .answer = OpusAnswer,
     .feedback = {},
     .retransmission = false,
     // Lost packets are reported to the decoder, which fills them from the next packet's
     // FEC or conceals them.
     .concealsLoss = true,
     .lossProperty = "packet-loss-percentage",
     .encoder = {kOpusEncoder, nullptr},
     .encoderProperties = OpusEncoder,
     .payloader = {"rtpopuspay", kGood},
     .payloaderProperties = {},
     .depayloader = {"rtpopusdepay", kGood},
     .depayloaderProperties = {},
     .decoder = {kOpusDecoder, nullptr},
     .decoderProperties = "use-inband-fec=true plc=true",
     // At 24 kbit/s Opus still codes speech wideband and clear.
     .rateProperty = "bitrate",
     .rateKbps = 64,
     .leastRateKbps = 24},
    // Wideband: 16 kHz sampled, though its RTP clock runs at 8000 (RFC 3551).
    {.kind = MediaKind::Audio,
     .name = "G722",
     .encodingName = "G722",
     .clockRate = 8000,
     .channels = 1,
     .sampleRate = 16000,
     .payloadType = 9,
     .fmtp = {},
     .answer = NoFmtp,
     .feedback = {},
     .retransmission = false,
     .concealsLoss = false,
     .lossProperty = nullptr,
     .encoder = {"avenc_g722", kLibav},
     .encoderProperties = NoProperties,
     .payloader = {"rtpg722pay", kGood},
     .payloaderProperties = {},
     .payloaderCutsPackets = true,
     .depayloader = {"rtpg722depay", kGood},
     .depayloaderProperties = {},
     .decoder = {"avdec_g722", kLibav},
     .decoderProperties = {}},
    {.kind = MediaKind::Audio,
     .name = "PCMU",
     .encodingName = "PCMU",
     .clockRate = 8000,
     .channels = 1,
     .sampleRate = 8000,
     .payloadType = 0,
     .fmtp = {},
     .answer = NoFmtp,
     .feedback = {},
     .retransmission = false,
     .concealsLoss = false,
     .lossProperty = nullptr,
     .encoder = {"mulawenc", kGood},
     .encoderProperties = NoProperties,
     .payloader = {"rtppcmupay", kGood},
     .payloaderProperties = {},
     .payloaderCutsPackets = true,
     .depayloader = {"rtppcmudepay", kGood},
     .depayloaderProperties = {},
     .decoder = {"mulawdec", kGood},
     .decoderProperties = {}},
    {.kind = MediaKind::Audio,
     .name = "PCMA",
     .encodingName = "PCMA",
     .clockRate = 8000,
     .channels = 1,
     .sampleRate = 8000,
     .payloadType = 8,
     .fmtp = {},
     .answer = NoFmtp,
     .feedback = {},
     .retransmission = false,
     .concealsLoss = false,
     .lossProperty = nullptr,
     .encoder = {"alawenc", kGood},
     .encoderProperties = NoProperties,
     .payloader = {"rtppcmapay", kGood},
     .payloaderProperties = {},
     .payloaderCutsPackets = true,
     .depayloader = {"rtppcmadepay", kGood},
     .depayloaderProperties = {},
     .decoder = {"alawdec", kGood},
     .decoderProperties = {}},
    // Keyframes can be asked for either way (PLI, FIR), lost packets resent, and the far
    // end's limit on what we send taken and answered (TMMBR, TMMBN), as for every video codec.
    {.kind = MediaKind::Video,
     .name = "VP8",
     .encodingName = "VP8",
     .clockRate = 90000,
     .channels = 1,
     .sampleRate = 0,
     .payloadType = 96,
     .fmtp = {},
     .answer = NoFmtp,
     .feedback = {.nack = true, .pli = true, .fir = true, .tmmbr = true},
     .retransmission = true,
     .concealsLoss = true,
     .lossProperty = nullptr,
     .encoder = {"vp8enc", kGood},
     .encoderProperties = Vp8Encoder,
     .payloader = {"rtpvp8pay", kGood},
     .payloaderProperties = "picture-id-mode=15-bit mtu=1200",
     // A stream taken up elsewhere than at a keyframe has its frames dropped until one
     // comes, and one is asked for.
     .depayloader = {"rtpvp8depay", kGood},
     .depayloaderProperties = "request-keyframe=true wait-for-keyframe=true",
     // libvpx decodes VP8 on several threads only when the sender split its tokens into
     // partitions, which phones seldom do; left to itself the decoder starts a thread per
     // core (up to 7 more) for each call, to sit idle. Two keep a partitioned stream going.
     .decoder = {"vp8dec", kGood},
     .decoderProperties = "threads=2",
     .rateProperty = "target-bitrate"},
    // What most hardware video phones speak. Keyframes can be asked for either way and
    // lost packets resent, as with VP8.
    {.kind = MediaKind::Video,
     .name = "H264",
     .encodingName = "H264",
     .clockRate = 90000,
     .channels = 1,
     .sampleRate = 0,
     .payloadType = 97,
     .fmtp = kH264Fmtp,
     .answer = H264Answer,
     .feedback = {.nack = true, .pli = true, .fir = true, .tmmbr = true},
     .retransmission = true,
     .concealsLoss = true,
     .lossProperty = nullptr,
     .encoder = {"openh264enc", kBad},
     .encoderProperties = H264Encoder,
     // SPS and PPS go before every keyframe, so a receiver that joins late or lost them
     // starts at the next one.
     .payloader = {"rtph264pay", kGood},
     .payloaderProperties = "config-interval=-1 aggregate-mode=zero-latency mtu=1200",
     .encoderInput = H264Input,
     .depayloader = {"rtph264depay", kGood},
     .depayloaderProperties = "request-keyframe=true wait-for-keyframe=true",
     .farEndCaps = H264FarEndCaps,
     // libav's decoder takes every profile a far end may answer with and conceals what is
     // lost; at CIF it costs what openh264dec does. One thread: its frame threads would
     // hold each picture back a frame per thread.
     .decoder = {"avdec_h264", kLibav},
     .decoderProperties = "max-threads=1",
     .rateProperty = "bitrate"},
};

std::string Element(const char* factory, std::string_view name, std::string_view properties) {
    std::string text = factory;
    if (!name.empty()) text += " name=" + std::string(name);
    if (!properties.empty()) text += " " + std::string(properties);
    return text;
}

}  // namespace

std::string Codec::EncoderText(const EncoderSettings& settings, std::string_view name) const {
    return Element(encoder.factory, name, encoderProperties(settings));
}

std::string Codec::PayloaderText(int payloadType, std::string_view name, int packetMs) const {
    std::string text = Element(payloader.factory, name, payloaderProperties) + " pt=" + std::to_string(payloadType);
    if (payloaderCutsPackets) {
        const std::string ns = std::to_string(static_cast<long long>(packetMs) * 1000000);
        text += " min-ptime=" + ns + " max-ptime=" + ns;
    }
    return text;
}

std::string Codec::DepayloaderText(std::string_view name) const {
    return Element(depayloader.factory, name, depayloaderProperties);
}

std::string Codec::DecoderText() const {
    return (parser.factory != nullptr ? std::string(parser.factory) + " ! " : std::string()) +
           Element(decoder.factory, {}, decoderProperties);
}

std::vector<ElementSource> Codec::ReceiveElements() const {
    if (parser.factory == nullptr) return {depayloader, decoder};
    return {depayloader, parser, decoder};
}

std::string Codec::SendBranch(const EncoderSettings& settings, int payloadType) const {
    return (encoderInput != nullptr ? encoderInput(settings) : std::string()) + EncoderText(settings, "encoder") +
           " ! " + PayloaderText(payloadType, "pay", settings.packetMs);
}

std::string Codec::ReceiveBranch() const { return DepayloaderText("depay") + " ! " + DecoderText(); }

std::string Codec::RtpCaps(int payloadType) const {
    return std::string("application/x-rtp,media=") + (kind == MediaKind::Audio ? "audio" : "video") +
           ",clock-rate=" + std::to_string(clockRate) + ",encoding-name=" + std::string(encodingName) +
           ",payload=" + std::to_string(payloadType);
}

const std::vector<Codec>& Codecs() { return kCodecs; }

const Codec* FindCodec(MediaKind kind, std::string_view name) {
    for (const Codec& c : kCodecs)
        if (c.kind == kind && name.size() == c.name.size() && strncasecmp(c.name.data(), name.data(), name.size()) == 0)
            return &c;
    return nullptr;
}

const Codec& PreferredCodec(MediaKind kind) {
    for (const Codec& c : kCodecs)
        if (c.kind == kind) return c;
    return kCodecs.front();  // every kind has an entry
}

bool FmtpSays(std::string_view params, std::string_view key, std::string_view value) {
    while (!params.empty()) {
        size_t end = params.find(';');
        std::string_view pair = params.substr(0, end);
        params.remove_prefix(end == std::string_view::npos ? params.size() : end + 1);
        while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
        size_t eq = pair.find('=');
        if (eq != std::string_view::npos && pair.substr(0, eq) == key && pair.substr(eq + 1) == value) return true;
    }
    return false;
}

void RegisterCodecElements() { RegisterOpusElements(); }

}  // namespace korvane::media
