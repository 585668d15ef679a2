// The codec entries. Adding one is adding an entry here, with its fmtp rules.
#include "port/media/codecs.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>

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
    return "deadline=1 cpu-used=" + std::to_string(speed) + " lag-in-frames=0 end-usage=cbr threads=" +
           std::to_string(threads) + " static-threshold=1 error-resilient=default target-bitrate=" +
           std::to_string(s.bitrateKbps * 1000) +
           (s.keyframeInterval > 0 ? " keyframe-mode=auto keyframe-max-dist=" + std::to_string(s.keyframeInterval)
                                   : std::string(" keyframe-mode=disabled"));
}

// ---- H.264 (RFC 6184) ----

// What we offer: constrained baseline, which every H.264 decoder takes, up to level 3.1
// (CIF at 30 frames a second needs 1.3; avdec_h264 decodes far more), in non-interleaved
// mode: NAL units fragmented (FU-A) and aggregated (STAP-A).
constexpr std::string_view kH264Fmtp = "profile-level-id=42e01f;packetization-mode=1";
constexpr int kOurH264Level = 0x1f;

// The fmtp value of a key, or nothing.
std::optional<std::string_view> FmtpValue(std::string_view params, std::string_view key) {
    while (!params.empty()) {
        size_t end = params.find(';');
        std::string_view pair = params.substr(0, end);
        params.remove_prefix(end == std::string_view::npos ? params.size() : end + 1);
        while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
        while (!pair.empty() && pair.back() == ' ') pair.remove_suffix(1);
        if (pair.size() > key.size() && pair[key.size()] == '=' &&
            strncasecmp(pair.data(), key.data(), key.size()) == 0)
            return pair.substr(key.size() + 1);
    }
    return std::nullopt;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The three bytes of a profile-level-id: profile_idc, the constraint flags, level_idc.
std::optional<std::array<int, 3>> ProfileLevelId(std::string_view text) {
    if (text.size() != 6) return std::nullopt;
    std::array<int, 3> bytes{};
    for (size_t i = 0; i < 3; ++i) {
        const int high = HexDigit(text[2 * i]), low = HexDigit(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes[i] = high * 16 + low;
    }
    return bytes;
}

// Base64 NAL units separated by commas, as sprop-parameter-sets holds them; anything
// else is not handed on.
bool IsParameterSets(std::string_view text) {
    if (text.empty() || text.size() > 1024) return false;
    bool unitStarted = false;
    for (char c : text) {
        if (c == ',') {
            if (!unitStarted) return false;
            unitStarted = false;
            continue;
        }
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/' && c != '=') return false;
        unitStarted = true;
    }
    return unitStarted;
}

constexpr int kLevel1b = 9;

// What we send keeps within the far end's level. Our stream is constrained baseline,
// which decoders of the baseline, main, extended and high profiles all take, so the far
// end's profile stands in our answer (RFC 6184 asks for the same one) with the lower of
// the two levels. Only non-interleaved mode is taken: the single-NAL mode needs every
// slice within a packet, and openh264enc as GStreamer has it cannot bound a slice's size.
std::optional<FmtpAnswer> H264Answer(std::string_view farEnd) {
    const std::optional<std::string_view> mode = FmtpValue(farEnd, "packetization-mode");
    if (!mode || *mode != "1") return std::nullopt;
    // RFC 6184's default when the far end names none: baseline, level 1.
    const std::optional<std::array<int, 3>> id = ProfileLevelId(FmtpValue(farEnd, "profile-level-id").value_or("42000a"));
    if (!id) return std::nullopt;
    const auto [profile, constraints, levelIdc] = *id;
    if (profile != 0x42 && profile != 0x4d && profile != 0x58 && profile != 0x64) return std::nullopt;
    // Level 1b: level_idc 11 with constraint_set3 in the baseline, main and extended
    // profiles, level_idc 9 in the high one.
    const bool level1b = levelIdc == kLevel1b || (levelIdc == 11 && profile != 0x64 && (constraints & 0x10) != 0);
    if (levelIdc < kLevel1b || levelIdc > 62) return std::nullopt;
    FmtpAnswer answer;
    answer.parameters.level = level1b ? kLevel1b : levelIdc;
    char text[64];
    std::snprintf(text, sizeof text, "profile-level-id=%02x%02x%02x;packetization-mode=1", profile, constraints,
                  std::min(levelIdc, kOurH264Level));
    answer.fmtp = text;
    if (auto sets = FmtpValue(farEnd, "sprop-parameter-sets"); sets && IsParameterSets(*sets))
        answer.parameters.parameterSets = std::string(*sets);
    return answer;
}

// The limits of an H.264 level (ITU-T H.264 table A-1): macroblocks a frame, macroblocks
// a second, and the bit rate of the baseline profile.
struct H264Level {
    int level;
    int frameMacroblocks;
    int macroblocksPerSecond;
    int kbps;
};
constexpr H264Level kH264Levels[] = {
    {kLevel1b, 99, 1485, 128}, {10, 99, 1485, 64},       {11, 396, 3000, 192},      {12, 396, 6000, 384},
    {13, 396, 11880, 768},     {20, 396, 11880, 2000},   {21, 792, 19800, 4000},    {22, 1620, 20250, 4000},
    {30, 1620, 40500, 10000},  {31, 3600, 108000, 14000}, {32, 5120, 216000, 20000}, {40, 8192, 245760, 20000},
};

// A level between the table's rows has the limits of the one below it.
const H264Level& LevelLimits(int level) {
    if (level == 0) level = kOurH264Level;  // two Korvanes, or a far end not yet known
    if (level == kLevel1b) return kH264Levels[0];
    const H264Level* found = &kH264Levels[1];
    for (const H264Level& l : kH264Levels)
        if (l.level != kLevel1b && l.level <= level) found = &l;
    return *found;
}

struct H264Send {
    int width, height, framesPerSecond, kbps;
};

// The picture, frame rate and bit rate we send within the far end's level: the picture
// halved until a frame fits and, for motion, until 15 frames a second fit too; then as
// many frames a second as the level allows.
H264Send H264Sending(const EncoderSettings& s) {
    const H264Level& limits = LevelLimits(s.farEnd.level);
    H264Send send{s.width, s.height, s.framesPerSecond, s.bitrateKbps};
    auto macroblocks = [](int w, int h) { return ((w + 15) / 16) * ((h + 15) / 16); };
    const int smooth = std::min(15, s.framesPerSecond);
    auto tooBig = [&] {
        const int frame = macroblocks(send.width, send.height);
        return frame > limits.frameMacroblocks || limits.macroblocksPerSecond / frame < smooth;
    };
    while (tooBig() && send.width > 32 && send.height > 32) {
        send.width = send.width / 2 & ~1;
        send.height = send.height / 2 & ~1;
    }
    send.framesPerSecond =
        std::max(1, std::min(send.framesPerSecond, limits.macroblocksPerSecond / macroblocks(send.width, send.height)));
    send.kbps = std::min(send.kbps, limits.kbps);
    return send;
}

std::string H264Input(const EncoderSettings& s) {
    const H264Send send = H264Sending(s);
    std::string text;
    if (send.width != s.width || send.height != s.height)
        text += "videoscale ! video/x-raw,width=" + std::to_string(send.width) +
                ",height=" + std::to_string(send.height) + " ! ";
    if (send.framesPerSecond != s.framesPerSecond)
        text += "videorate drop-only=true ! video/x-raw,framerate=" + std::to_string(send.framesPerSecond) + "/1 ! ";
    return text;
}

// openh264's medium complexity is the one for calls; low costs a little less. Scene-change
// and background detection would cost about a third more to spot what a call seldom has
// (cuts, a still background worth coding apart), and a scene change would add keyframes
// no one asked for. One thread: at CIF a second only waits.
std::string H264Encoder(const EncoderSettings& s) {
    const H264Send send = H264Sending(s);
    return "usage-type=camera rate-control=bitrate multi-thread=1 scene-change-detection=false"
           " background-detection=false complexity=" +
           std::string(s.fastest ? "low" : "medium") + " bitrate=" + std::to_string(send.kbps * 1000) +
           " gop-size=" + std::to_string(s.keyframeInterval > 0 ? s.keyframeInterval : 1000000);
}

std::vector<std::pair<std::string, std::string>> H264FarEndCaps(const CodecParameters& p) {
    if (p.parameterSets.empty()) return {};
    return {{"sprop-parameter-sets", p.parameterSets}};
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
     .decoderProperties = "use-inband-fec=true plc=true"},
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
    // Keyframes can be asked for either way (PLI, FIR), and lost packets resent.
    {.kind = MediaKind::Video,
     .name = "VP8",
     .encodingName = "VP8",
     .clockRate = 90000,
     .channels = 1,
     .sampleRate = 0,
     .payloadType = 96,
     .fmtp = {},
     .answer = NoFmtp,
     .feedback = {.nack = true, .pli = true, .fir = true},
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
     .decoderProperties = "threads=2"},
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
     .feedback = {.nack = true, .pli = true, .fir = true},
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
     .decoderProperties = "max-threads=1"},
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
