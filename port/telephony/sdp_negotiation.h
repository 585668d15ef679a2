// SDP offer/answer as functions over values: our offer for a call's lines, and what an
// offer or answer from the far end agrees to. No sockets, no service, no threads.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "port/media/elements.h"
#include "port/media/rtp_line.h"
#include "port/telephony/sdes_crypto.h"
#include "port/telephony/settings.h"

namespace korvane::telephony {

// Our side of the SDP: where our media sockets are and what this machine can carry.
struct LocalMedia {
    sockaddr_storage address{};   // the line's address, which the media sockets share
    std::uint16_t audioPort = 0;
    std::uint16_t videoPort = 0;  // 0: the call has no video line
    int videoMaxKbps = 0;         // the most video may carry each way (b=TIAS, b=AS); 0: no limit said
    media::MediaAbilities abilities;
    // Whether media are encrypted (SDES-SRTP): with no SRTP elements in the abilities,
    // nothing is, and `required` refuses every call.
    MediaEncryption encryption = MediaEncryption::None;
    // A best-effort offer made again after a far end refused it (488), as a far end that
    // takes only encrypted media wants it: every line in RTP/SAVP, or then in RTP/SAVPF.
    enum class Retry { None, Savp, Savpf } retry = Retry::None;
    // The codecs we offer and take, by the registry's names in our order of preference (the
    // audio_codecs and video_codecs settings); empty: all of the kind, in the registry's.
    std::vector<std::string> audioCodecs;
    std::vector<std::string> videoCodecs;
};

// The o= line of our descriptions: one id for the whole dialog, a version that grows
// with every description we send (RFC 3264, 8).
struct SdpOrigin {
    std::uint32_t id = 0;
    std::uint32_t version = 0;
    bool operator==(const SdpOrigin&) const = default;
};

// A format of ours on a line, as our description numbers it.
struct LocalFormat {
    const media::Codec* codec = nullptr;  // the registry's entry
    int payloadType = -1;
    int rtxPayloadType = -1;  // -1: no retransmission offered
    bool operator==(const LocalFormat&) const = default;
};

// A line of our description.
struct LocalLine {
    media::MediaKind kind = media::MediaKind::Audio;
    std::uint16_t port = 0;
    media::Directions directions;      // nothing: the line is refused (port 0)
    std::vector<LocalFormat> formats;  // in our order of preference
    media::Feedback feedback;          // asked for every format (a=rtcp-fb:*)
    int maxKbps = 0;                   // b=TIAS and b=AS; 0: none
    // Our keys, one a=crypto line each in our order of preference, empty for a line in
    // the clear; `secure` offers the line as RTP/SAVP(F), which a far end takes
    // encrypted or not at all, where otherwise its profile is RTP/AVP.
    std::vector<CryptoAttribute> crypto;
    bool secure = false;
    bool feedbackProfile = false;  // secure: RTP/SAVPF rather than RTP/SAVP
    bool operator==(const LocalLine&) const = default;
};

// Our offer as we sent it, structure and text: the far end's answer is read against it,
// whatever this machine could do by then.
struct SdpOffer {
    SdpOrigin origin;
    media::SocketAddress address;  // the line's, in the o= and c= lines
    std::vector<LocalLine> lines;  // audio, then video when the call has a video line
    std::string text;              // with our keys in it: zeroed when the offer goes
    bool operator==(const SdpOffer&) const = default;
    ~SdpOffer();
};

// A codec both ends have on a line, as they numbered it.
using AgreedCodec = media::RtpCodec;

// What one m-line came to.
struct NegotiatedLine {
    bool agreed = false;   // the line carries media
    bool offered = false;  // the far end's description has the line with a port
    // What its session runs on: where the far end wants RTP and RTCP, the codec the far
    // end listed first of those we have, its numbers and retransmission, and the feedback
    // the far end gives for it.
    media::RtpLine line;
    std::vector<std::string> feedback;  // the far end's rtcp-fb values, as it wrote them
    media::Directions direction;        // send: we may send; receive: the far end sends
    // For an agreed line without keys (line.keys), why its media are in the clear.
    std::string clearBecause;

    const AgreedCodec* Codec() const { return line.codec.name.empty() ? nullptr : &line.codec; }
    bool operator==(const NegotiatedLine&) const = default;
};

struct Negotiated {
    NegotiatedLine audio;
    NegotiatedLine video;
    bool operator==(const Negotiated&) const = default;
};

enum class Refusal {
    Malformed,      // not SDP that parses
    NotAcceptable,  // no audio line we can carry and reach, or none we can encrypt when we must
    NoMemory,
};

struct AnsweredOffer {
    Negotiated agreed;
    std::string answer;  // our description in reply
};

// Our offer: our audio codecs (in LocalMedia's order) as the machine can carry them, in
// packets of 20 ms (a=ptime), and our video codecs (with their retransmission types and
// generic NACK where the machine has them) on a video line when there is one; each line's
// direction from what it can do, port 0 when nothing. Each line offers keys of every SRTP
// suite we have unless encryption is off; where it is required and this machine cannot
// encrypt, there is no offer.
std::variant<SdpOffer, Refusal> BuildOffer(const LocalMedia& local, const SdpOrigin& origin);

// The far end's offer, answered. A line offered with keys is answered with a key of ours
// for the first of its suites we take (malformed a=crypto lines are passed over), in the
// offer's profile; an RTP/SAVP(F) line, or any line where encryption is required, that
// has none is refused. A refusal leaves whatever was agreed before standing.
std::variant<AnsweredOffer, Refusal> AnswerOffer(const LocalMedia& local, const SdpOrigin& origin,
                                                 std::string_view offer);

// The far end's answer to our offer, as it was sent. A line whose answer picks one of our
// keys is encrypted; one answered with a key we did not offer, or without a key where our
// offer was RTP/SAVP(F), cannot be carried.
std::variant<Negotiated, Refusal> TakeAnswer(const SdpOffer& offer, std::string_view answer);

// How a call's media are protected, for its one line in the log: "sdes (audio SUITE,
// video SUITE)", or "none (why)", or both when its lines differ. Never the keys.
std::string EncryptionSummary(const Negotiated& agreed);

}  // namespace korvane::telephony
