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

namespace korvane::telephony {

// Our side of the SDP: where our media sockets are and what this machine can carry.
struct LocalMedia {
    sockaddr_storage address{};   // the line's address, which the media sockets share
    std::uint16_t audioPort = 0;
    std::uint16_t videoPort = 0;  // 0: the call has no video line
    media::MediaAbilities abilities;
};

// The o= line of our descriptions: one id for the whole dialog, a version that grows
// with every description we send (RFC 3264, 8).
struct SdpOrigin {
    std::uint32_t id = 0;
    std::uint32_t version = 0;
};

// A codec both ends have on a line.
struct AgreedCodec {
    std::string name;             // as in the rtpmap: "opus", "PCMU", "PCMA", "VP8"
    int sendPayloadType = -1;     // the far end's number for it: what we send with
    int receivePayloadType = -1;  // ours, as our SDP declared it: what the far end sends with
    int clockRate = 0;
    int channels = 1;
    std::string fmtp;  // the far end's parameters for it
    // Retransmission (RFC 4588) of this codec's packets, where both ends have it: the far
    // end's rtx type (what we resend with) and ours (what its resent packets come with).
    int sendRtxPayloadType = -1;
    int receiveRtxPayloadType = -1;
    bool operator==(const AgreedCodec&) const = default;

    // Opus: the far end decodes in-band FEC, so what we send may carry it.
    bool FarEndDecodesFec() const;
};

// What one m-line came to.
struct NegotiatedLine {
    bool agreed = false;   // the line carries media
    bool offered = false;  // the far end's description has the line with a port
    std::vector<AgreedCodec> codecs;    // in the far end's order; the first is the one used
    std::vector<std::string> feedback;  // the far end's rtcp-fb values
    bool nack = false;                  // among them a generic NACK: it resends what we ask for
    sockaddr_storage rtp{};             // where the far end wants RTP and RTCP
    sockaddr_storage rtcp{};
    media::Directions direction;        // send: we may send; receive: the far end sends

    const AgreedCodec* Codec() const { return codecs.empty() ? nullptr : &codecs.front(); }
    bool operator==(const NegotiatedLine& other) const;
};

struct Negotiated {
    NegotiatedLine audio;
    NegotiatedLine video;
    bool operator==(const Negotiated&) const = default;
};

enum class Refusal {
    Malformed,      // not SDP that parses
    NotAcceptable,  // no audio line we can carry and reach
    NoMemory,
};

struct AnsweredOffer {
    Negotiated agreed;
    std::string answer;  // our description in reply
};

// Our offer: Opus, PCMU, PCMA as the machine can carry them, and VP8 (with its
// retransmission type and generic NACK where the machine has them) on a video line when
// there is one; each line's direction from what it can do, port 0 when nothing.
std::variant<std::string, Refusal> BuildOffer(const LocalMedia& local, const SdpOrigin& origin);

// The far end's offer, answered. A refusal leaves whatever was agreed before standing.
std::variant<AnsweredOffer, Refusal> AnswerOffer(const LocalMedia& local, const SdpOrigin& origin,
                                                 std::string_view offer);

// The far end's answer to the offer BuildOffer made for `local`.
std::variant<Negotiated, Refusal> TakeAnswer(const LocalMedia& local, std::string_view answer);

}  // namespace korvane::telephony
