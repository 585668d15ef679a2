// SDP offer/answer through libre's SDP session, built afresh for each description:
// nothing of one negotiation is left over for the next.
#include "port/telephony/sdp_negotiation.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "port/media/audio_session.h"
#include "port/telephony/libre.h"

namespace korvane::telephony {

namespace {

// Whether a format's parameters (`a=b;c=d`) say key=value.
bool HasParameter(std::string_view params, std::string_view key, std::string_view value) {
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

}  // namespace

bool AgreedCodec::FarEndDecodesFec() const {
    return strcasecmp(name.c_str(), "opus") == 0 && HasParameter(fmtp, "useinbandfec", "1");
}

bool NegotiatedLine::operator==(const NegotiatedLine& other) const {
    return agreed == other.agreed && offered == other.offered && codecs == other.codecs &&
           feedback == other.feedback && nack == other.nack && std::memcmp(&rtp, &other.rtp, sizeof rtp) == 0 &&
           std::memcmp(&rtcp, &other.rtcp, sizeof rtcp) == 0 && direction == other.direction;
}

namespace {

constexpr const char* kVp8Type = "96";
constexpr const char* kRtxType = "97";

// Our lines in a libre session.
struct Lines {
    libre::Handle<sdp_session> session;
    sdp_media* audio = nullptr;  // owned by the session
    sdp_media* video = nullptr;
};

// What a line of ours can do, said in the SDP: a direction, or port 0 when it can do
// nothing (the offer or answer then refuses the line).
void SetLineDirections(sdp_media* line, media::Directions can) {
    if (!can.Any()) {
        sdp_media_set_disabled(line, true);
        return;
    }
    sdp_media_set_ldir(line, can.send && can.receive ? SDP_SENDRECV : can.send ? SDP_SENDONLY : SDP_RECVONLY);
}

// The audio line's directions: both ways when some codec goes both ways, else what the
// codecs can do at all, receiving first (a line that hears the far end is the more use).
media::Directions AudioDirections(const media::MediaAbilities& abilities) {
    media::Directions any;
    for (const auto& codec : abilities.audio) {
        if (codec.directions.send && codec.directions.receive) return {true, true};
        any.send = any.send || codec.directions.send;
        any.receive = any.receive || codec.directions.receive;
    }
    if (any.receive) return {false, true};
    return any;
}

bool Build(const LocalMedia& local, Lines* lines) {
    sa laddr = libre::FromStorage(local.address);
    if (sdp_session_alloc(lines->session.Out(), &laddr) != 0) return false;
    if (sdp_media_add(&lines->audio, lines->session.get(), sdp_media_audio, local.audioPort, sdp_proto_rtpavp) != 0)
        return false;
    // Preference order: Opus, then G.711 mu-law and A-law; only codecs this machine can
    // carry, and of those the ones that work both ways when there are any.
    struct AudioFormat {
        const char* pt;
        const char* name;
        std::uint32_t rate;
        std::uint8_t channels;
        const char* fmtp;
    };
    constexpr AudioFormat kAudioFormats[] = {{"111", "opus", 48000, 2, "minptime=10;useinbandfec=1"},
                                             {"0", "PCMU", 8000, 1, nullptr},
                                             {"8", "PCMA", 8000, 1, nullptr}};
    const media::Directions audio = AudioDirections(local.abilities);
    for (const AudioFormat& f : kAudioFormats) {
        const media::Directions can = local.abilities.Audio(f.name);
        if (audio.Any() && !(can.send >= audio.send && can.receive >= audio.receive)) continue;
        if (sdp_format_add(nullptr, lines->audio, false, f.pt, f.name, f.rate, f.channels, nullptr, nullptr, nullptr,
                           false, f.fmtp) != 0)
            return false;
    }
    SetLineDirections(lines->audio, audio);
    if (local.videoPort == 0) return true;
    // VP8 on a line of its own. Keyframes can be asked for either way (PLI, FIR), and
    // where the machine can resend, lost packets too (generic NACK, an rtx type for VP8).
    // The feedback applies to whatever payload type the line ends up with; an AVPF offer
    // is taken as it is.
    if (sdp_media_add(&lines->video, lines->session.get(), sdp_media_video, local.videoPort, sdp_proto_rtpavp) != 0 ||
        sdp_media_set_alt_protos(lines->video, 2, sdp_proto_rtpavp, "RTP/AVPF") != 0 ||
        sdp_format_add(nullptr, lines->video, false, kVp8Type, "VP8", 90000, 1, nullptr, nullptr, nullptr, false,
                       nullptr) != 0)
        return false;
    if (local.abilities.retransmission &&
        (sdp_format_add(nullptr, lines->video, false, kRtxType, "rtx", 90000, 1, nullptr, nullptr, nullptr, false,
                        "apt=%s", kVp8Type) != 0 ||
         sdp_media_set_lattr(lines->video, false, "rtcp-fb", "* nack") != 0))
        return false;
    if (sdp_media_set_lattr(lines->video, false, "rtcp-fb", "* nack pli") != 0 ||
        sdp_media_set_lattr(lines->video, false, "rtcp-fb", "* ccm fir") != 0)
        return false;
    SetLineDirections(lines->video, local.abilities.video);
    return true;
}

// Whether our sockets can reach the far end of a line: same address family as ours,
// and one peer rather than a group (multicast is not carried).
bool Reachable(const sdp_media* line, int family) {
    const sa* rtp = sdp_media_raddr(line);
    if (sa_is_any(rtp)) return sa_af(rtp) == family;  // a hold: nothing goes there
    sa rtcp;
    sdp_media_raddr_rtcp(line, &rtcp);
    auto unicast = [family](const sa& a) {
        if (sa_af(&a) != family || sa_port(&a) == 0) return false;
        if (sa_af(&a) == AF_INET) return (ntohl(a.u.in.sin_addr.s_addr) >> 28) != 0xE;
        return a.u.in6.sin6_addr.s6_addr[0] != 0xFF;
    };
    // RTP on the highest port leaves RTCP none: refused with the rest.
    return unicast(*rtp) && unicast(rtcp);
}

bool CollectFeedback(const char*, const char* value, void* arg) {
    static_cast<std::vector<std::string>*>(arg)->emplace_back(value != nullptr ? value : "");
    return false;  // all of them
}

// The far end's side of a line it kept: addresses, direction, feedback.
void Describe(const sdp_media* line, NegotiatedLine* out) {
    out->rtp = libre::ToStorage(*sdp_media_raddr(line));
    sa rtcp;
    sdp_media_raddr_rtcp(line, &rtcp);
    out->rtcp = libre::ToStorage(rtcp);
    const enum sdp_dir dir = sdp_media_dir(line);
    out->direction = {(dir & SDP_SENDONLY) != 0, (dir & SDP_RECVONLY) != 0};
    sdp_media_rattr_apply(line, "rtcp-fb", CollectFeedback, &out->feedback);
}

AgreedCodec Agree(const sdp_format& remote, const sdp_format* local, const char* name) {
    AgreedCodec codec;
    codec.name = name;
    codec.sendPayloadType = remote.pt;
    codec.receivePayloadType = local != nullptr ? local->pt : remote.pt;
    codec.clockRate = static_cast<int>(local != nullptr ? local->srate : remote.srate);
    codec.channels = local != nullptr ? local->ch : remote.ch;
    if (remote.params != nullptr) codec.fmtp = remote.params;
    return codec;
}

bool NegotiateAudio(sdp_media* line, int family, NegotiatedLine* out) {
    out->offered = line != nullptr && sdp_media_rport(line) != 0;
    if (!out->offered || !Reachable(line, family)) return false;
    // The first remote format we also have decides; libre matches static payload types
    // that come without an rtpmap, and gives our dynamic ones the offerer's numbers.
    const sdp_format* remote = sdp_media_rformat(line, nullptr);
    if (remote == nullptr || remote->pt < 0 || remote->pt > 127) return false;
    const sdp_format* local = remote->name != nullptr ? sdp_media_format(line, true, nullptr, -1, remote->name, -1, -1)
                                                      : sdp_media_lformat(line, remote->pt);
    const char* name = remote->name != nullptr ? remote->name : local != nullptr ? local->name : nullptr;
    if (name == nullptr || !media::IsSupportedAudioCodec(name)) return false;
    out->codecs.push_back(Agree(*remote, local, name));
    Describe(line, out);
    out->agreed = true;
    return true;
}

// "* nack" or "<pt> nack": resend what is asked for (not "nack pli", a keyframe request).
bool IsGenericNack(const std::string& feedback) {
    size_t space = feedback.find(' ');
    return space != std::string::npos && feedback.substr(space + 1) == "nack";
}

struct RtxSearch {
    int apt;
    const sdp_format* found = nullptr;
};

bool FindRtx(sdp_format* format, void* arg) {
    auto* search = static_cast<RtxSearch*>(arg);
    if (format->name == nullptr || strcasecmp(format->name, "rtx") != 0 || format->params == nullptr) return false;
    if (!HasParameter(format->params, "apt", std::to_string(search->apt))) return false;
    search->found = format;
    return true;
}

// The far end's rtx type for the codec and ours, when it has one. libre numbers our
// dynamic types as the offerer does, so our rtx type's apt= is written again to name our
// codec's number.
void AgreeRetransmission(sdp_media* line, AgreedCodec& codec) {
    RtxSearch remote{codec.sendPayloadType};
    sdp_media_format_apply(line, false, nullptr, -1, "rtx", -1, -1, FindRtx, &remote);
    sdp_format* local = sdp_media_format(line, true, nullptr, -1, "rtx", -1, -1);
    if (local != nullptr) sdp_format_set_params(local, "apt=%d", codec.receivePayloadType);
    if (remote.found == nullptr || local == nullptr || remote.found->pt < 0 || remote.found->pt > 127) return;
    codec.sendRtxPayloadType = remote.found->pt;
    codec.receiveRtxPayloadType = local->pt;
}

// A far end that leaves the video line out, refuses it (port 0) or has no VP8 keeps the
// call; its video streams just carry nothing.
void NegotiateVideo(sdp_media* line, int family, NegotiatedLine* out) {
    out->offered = line != nullptr && sdp_media_rport(line) != 0;
    if (!out->offered || sdp_media_disabled(line) || !Reachable(line, family)) return;
    const sdp_format* remote = sdp_media_rformat(line, "VP8");
    if (remote == nullptr || remote->pt < 0 || remote->pt > 127) return;
    sdp_format* local = sdp_media_format(line, true, nullptr, -1, "VP8", -1, -1);
    out->codecs.push_back(Agree(*remote, local, "VP8"));
    Describe(line, out);
    out->nack = std::any_of(out->feedback.begin(), out->feedback.end(), IsGenericNack);
    AgreeRetransmission(line, out->codecs.back());
    out->agreed = true;
}

std::variant<Negotiated, Refusal> Negotiate(const Lines& lines, int family) {
    Negotiated agreed;
    if (!NegotiateAudio(lines.audio, family, &agreed.audio)) return Refusal::NotAcceptable;
    NegotiateVideo(lines.video, family, &agreed.video);
    return agreed;
}

// Our o= line carries the dialog's origin instead of the fresh session's.
void StampOrigin(std::string* sdp, const SdpOrigin& origin) {
    size_t start = sdp->find("\no=");
    if (start == std::string::npos) return;
    start += 3;
    size_t end = sdp->find("\r\n", start);
    if (end == std::string::npos) return;
    // o=<username> <sess-id> <sess-version> <nettype> <addrtype> <address>
    size_t id = sdp->find(' ', start);
    size_t version = id == std::string::npos ? id : sdp->find(' ', id + 1);
    size_t rest = version == std::string::npos ? version : sdp->find(' ', version + 1);
    if (rest == std::string::npos || rest > end) return;
    sdp->replace(id + 1, rest - id - 1, std::to_string(origin.id) + " " + std::to_string(origin.version));
}

std::variant<std::string, Refusal> Encode(const Lines& lines, bool offer, const SdpOrigin& origin) {
    libre::Handle<mbuf> mb;
    if (sdp_encode(mb.Out(), lines.session.get(), offer) != 0) return Refusal::NoMemory;
    std::string text = libre::Text(mb.get());
    StampOrigin(&text, origin);
    return text;
}

// A port as SDP writes it, at most 65535; m= lines may add "/<count>".
bool ParsePort(std::string_view text, bool withCount, std::uint32_t* port) {
    if (withCount) text = text.substr(0, text.find('/'));
    if (text.empty() || text.size() > 5) return false;
    std::uint32_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
    }
    *port = v;
    return v <= 65535;
}

// "IN IP4 <address>" or "IN IP6 <address>", the address numeric and of that family.
bool IsConnection(std::string_view value) {
    int family = 0;
    if (value.substr(0, 7) == "IN IP4 ") family = AF_INET;
    else if (value.substr(0, 7) == "IN IP6 ") family = AF_INET6;
    else return false;
    std::string address(value.substr(7));
    in6_addr parsed;
    return inet_pton(family, address.c_str(), &parsed) == 1;
}

// What libre would take without a word: an m= port above 65535 (read into 16 bits, so
// 99999 sends to 34463), a line with neither a session nor a media c= (read as a hold,
// which leaves a call without media that never times out), an address it cannot parse
// (left unset, the same) and RTCP ports out of range. Any of them refuses the whole
// description.
bool Addressable(std::string_view sdp) {
    bool sessionConnection = false;
    bool inMedia = false;
    bool lineNeedsConnection = false;
    bool lineConnection = false;
    auto lineComplete = [&] { return !inMedia || !lineNeedsConnection || lineConnection || sessionConnection; };
    while (!sdp.empty()) {
        size_t end = sdp.find('\n');
        std::string_view line = sdp.substr(0, end);
        sdp.remove_prefix(end == std::string_view::npos ? sdp.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() < 2 || line[1] != '=') continue;
        const std::string_view value = line.substr(2);
        std::uint32_t port = 0;
        switch (line[0]) {
            case 'm': {
                if (!lineComplete()) return false;
                size_t space = value.find(' ');
                if (space == std::string_view::npos) return false;
                std::string_view portText = value.substr(space + 1);
                if (!ParsePort(portText.substr(0, portText.find(' ')), true, &port)) return false;
                inMedia = true;
                lineNeedsConnection = port != 0;  // port 0 refuses the line: no address needed
                lineConnection = false;
                break;
            }
            case 'c':
                if (!IsConnection(value)) return false;
                (inMedia ? lineConnection : sessionConnection) = true;
                break;
            case 'a':
                if (value.substr(0, 5) == "rtcp:") {
                    std::string_view rest = value.substr(5);
                    size_t space = rest.find(' ');
                    if (!ParsePort(rest.substr(0, space), false, &port) || port == 0) return false;
                    if (space != std::string_view::npos && !IsConnection(rest.substr(space + 1))) return false;
                }
                break;
            default:
                break;
        }
    }
    return lineComplete();
}

bool Decode(const Lines& lines, std::string_view text, bool offer) {
    libre::Handle<mbuf> mb = libre::ToMbuf(text);
    return mb && sdp_decode(lines.session.get(), mb.get(), offer) == 0;
}

}  // namespace

std::variant<std::string, Refusal> BuildOffer(const LocalMedia& local, const SdpOrigin& origin) {
    Lines lines;
    if (!Build(local, &lines)) return Refusal::NoMemory;
    return Encode(lines, true, origin);
}

std::variant<AnsweredOffer, Refusal> AnswerOffer(const LocalMedia& local, const SdpOrigin& origin,
                                                 std::string_view offer) {
    Lines lines;
    if (!Build(local, &lines)) return Refusal::NoMemory;
    if (!Addressable(offer)) return Refusal::NotAcceptable;
    if (!Decode(lines, offer, true)) return Refusal::Malformed;
    auto agreed = Negotiate(lines, local.address.ss_family);
    if (auto* refusal = std::get_if<Refusal>(&agreed)) return *refusal;
    auto answer = Encode(lines, false, origin);
    if (auto* refusal = std::get_if<Refusal>(&answer)) return *refusal;
    return AnsweredOffer{std::get<Negotiated>(std::move(agreed)), std::get<std::string>(std::move(answer))};
}

std::variant<Negotiated, Refusal> TakeAnswer(const LocalMedia& local, std::string_view answer) {
    Lines lines;
    if (!Build(local, &lines)) return Refusal::NoMemory;
    // The session answered is the one that made the offer, as it would have been.
    if (auto offer = Encode(lines, true, {}); std::holds_alternative<Refusal>(offer)) return Refusal::NoMemory;
    if (!Addressable(answer)) return Refusal::NotAcceptable;
    if (!Decode(lines, answer, false)) return Refusal::Malformed;
    return Negotiate(lines, local.address.ss_family);
}

}  // namespace korvane::telephony
