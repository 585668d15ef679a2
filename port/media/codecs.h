// The codecs calls carry, one entry each: how the SDP names and describes it, what of
// the far end's parameters it takes, the feedback and retransmission it works with, the
// GStreamer elements it needs (with their Debian packages) and the pipeline text of its
// branches. The SDP offer and answer, the probe of what the machine can do, both
// sessions and the benchmark floor read it; a new codec is a new entry.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::media {

enum class MediaKind { Audio, Video };

struct ElementSource {
    const char* factory;
    const char* package;  // null: one of ours, registered in this process (RegisterCodecElements)
};

// RTCP feedback (RFC 4585) on a codec's stream.
struct Feedback {
    bool nack = false;  // generic NACK: lost packets asked for and resent
    bool pli = false;   // picture loss: a keyframe asked for
    bool fir = false;   // full intra request (ccm fir): the same, harder
    bool tmmbr = false;  // ccm tmmbr: the most a stream may send, asked for and answered (TMMBN)
    bool operator==(const Feedback&) const = default;
};

// What the sessions make of the far end's parameters for a codec.
struct CodecParameters {
    bool inbandFec = false;  // the far end decodes in-band FEC, so what we send may carry it
    // H.264: the highest level the far end decodes (level_idc, 9 for level 1b), which what
    // we send keeps within; 0 for a codec without levels.
    int level = 0;
    // H.264: the far end's SPS and PPS as its sprop-parameter-sets gave them (base64,
    // comma-separated), for a stream that starts without them in band; "" for none.
    std::string parameterSets = {};
    bool operator==(const CodecParameters&) const = default;
};

// The far end's fmtp for a codec, answered: ours in reply, and what it means for us.
struct FmtpAnswer {
    std::string fmtp;
    CodecParameters parameters;
};

// Audio packets last this long unless the far end asks otherwise (RFC 3551's default for
// SDP that says nothing, and what hardware phones' jitter buffers expect).
inline constexpr int kDefaultPacketMs = 20;

// What an encoder is set up with; each codec reads the fields of its kind.
struct EncoderSettings {
    bool inbandFec = false;  // audio: part of each packet repeats the one before
    int packetMs = kDefaultPacketMs;  // audio: the duration each packet carries
    int width = 0;           // video
    int height = 0;
    int framesPerSecond = 30;
    int bitrateKbps = 0;
    int keyframeInterval = 0;  // frames; 0: keyframes only when asked for
    bool fastest = false;      // the encoder's fastest real-time speed
    CodecParameters farEnd = {};  // what the far end's parameters said it takes
};

struct Codec {
    MediaKind kind;
    std::string_view name;          // in the rtpmap, as we write it
    std::string_view encodingName;  // in GStreamer's RTP caps
    int clockRate;                  // the RTP clock
    int channels;                   // in the rtpmap
    int sampleRate;                 // audio: what the encoder takes, which may differ from the clock; video: 0
    // RFC 3551's static number, or the dynamic one we offer it with while it is free.
    int payloadType;
    std::string_view fmtp;  // what we offer; "" for none
    // The far end's fmtp: nothing when the two cannot work together (the format is then
    // not taken), else our answer's fmtp and what the far end's means for us.
    std::optional<FmtpAnswer> (*answer)(std::string_view farEnd);
    Feedback feedback;    // what we offer and ask for (nack only where retransmission works)
    bool retransmission;  // lost packets can be resent with an rtx type (RFC 4588)
    bool concealsLoss;    // the decoder is told of lost packets (rtpbin's do-lost)
    // The encoder's property that takes the loss the far end reports, in percent; null
    // for an encoder that does not adapt.
    const char* lossProperty;
    ElementSource encoder;
    std::string (*encoderProperties)(const EncoderSettings&);
    ElementSource payloader;
    std::string_view payloaderProperties;
    // The payloader cuts raw samples into packets of the settings' duration (G.711, G.722);
    // otherwise each encoded frame is one packet, its duration the encoder's.
    bool payloaderCutsPackets = false;
    // What the raw media goes through before the encoder to keep within what the far end
    // takes (a smaller picture, fewer frames), as pipeline text ending in " ! "; null or
    // "": nothing.
    std::string (*encoderInput)(const EncoderSettings&) = nullptr;
    ElementSource depayloader;
    std::string_view depayloaderProperties;
    // The fields the far end's parameters add to the RTP caps of what it sends, which the
    // depayloader reads, as names and string values; null: none.
    std::vector<std::pair<std::string, std::string>> (*farEndCaps)(const CodecParameters&) = nullptr;
    ElementSource parser = {nullptr, nullptr};  // before the decoder, for one that needs it; null: none
    ElementSource decoder;
    std::string_view decoderProperties;
    // The encoder's property for its rate (bits a second) while it runs, null for a codec of
    // one rate; audio: the rate it runs at with room, and the least a narrow path sets it to
    // (video's follow the session's ceiling and the rate controller's floor).
    const char* rateProperty = nullptr;
    int rateKbps = 64;
    int leastRateKbps = 64;

    // Pipeline text, each element named when `name` is given: what codes raw media, what
    // decodes what it coded (the parser, if any, and the decoder), and the branches a
    // session links to rtpbin (encoder "encoder", payloader "pay"; depayloader "depay").
    std::string EncoderText(const EncoderSettings& settings, std::string_view name = {}) const;
    std::string PayloaderText(int payloadType, std::string_view name = {}, int packetMs = kDefaultPacketMs) const;
    std::string DepayloaderText(std::string_view name = {}) const;
    std::string DecoderText() const;
    std::string SendBranch(const EncoderSettings& settings, int payloadType) const;
    std::string ReceiveBranch() const;
    // RTP caps for a stream of it with that payload type, as text.
    std::string RtpCaps(int payloadType) const;

    std::vector<ElementSource> SendElements() const { return {encoder, payloader}; }
    std::vector<ElementSource> ReceiveElements() const;
};

// Every codec, in our order of preference within each kind.
const std::vector<Codec>& Codecs();
// The codec of that name (any case), or null for one we cannot carry.
const Codec* FindCodec(MediaKind kind, std::string_view name);
// The first of a kind: what two Korvanes agree on.
const Codec& PreferredCodec(MediaKind kind);

// Whether a format's parameters (`a=b;c=d`) say key=value.
bool FmtpSays(std::string_view fmtp, std::string_view key, std::string_view value);

// Registers the elements of ours that codecs use, once per process; GStreamer must be
// initialised.
void RegisterCodecElements();

}  // namespace korvane::media
