// SDP offer/answer through libre's SDP session, built afresh for each description:
// nothing of one negotiation is left over for the next.
#include "port/telephony/sdp_negotiation.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "port/media/codecs.h"
#include "port/media/srtp_suites.h"
#include "port/telephony/libre.h"
#include "port/telephony/payload_types.h"

namespace korvane::telephony {

namespace {

// Our lines in a libre session.
struct Lines {
    libre::Handle<sdp_session> session;
    sdp_media* audio = nullptr;  // owned by the session
    sdp_media* video = nullptr;
};

// A line's codecs in our order of preference: those the settings name, or all of the kind.
std::vector<const media::Codec*> OurCodecs(const LocalMedia& local, media::MediaKind kind) {
    const std::vector<std::string>& names = kind == media::MediaKind::Audio ? local.audioCodecs : local.videoCodecs;
    std::vector<const media::Codec*> codecs;
    if (names.empty()) {
        for (const media::Codec& codec : media::Codecs())
            if (codec.kind == kind) codecs.push_back(&codec);
        return codecs;
    }
    for (const std::string& name : names)
        if (const media::Codec* codec = media::FindCodec(kind, name);
            codec != nullptr && std::find(codecs.begin(), codecs.end(), codec) == codecs.end())
            codecs.push_back(codec);
    return codecs;
}

// A line's directions: both ways when some codec of its kind goes both ways, else what
// its codecs can do at all, receiving first (a line that hears the far end is the more use).
media::Directions LineDirections(const media::MediaAbilities& abilities, const std::vector<const media::Codec*>& ours) {
    media::Directions any;
    for (const media::Codec* entry : ours) {
        const media::Codec& codec = *entry;
        const media::Directions can = abilities.Of(codec.name);
        if (can.send && can.receive) return {true, true};
        any.send = any.send || can.send;
        any.receive = any.receive || can.receive;
    }
    if (any.receive) return {false, true};
    return any;
}

// Our codecs of a kind in our order of preference: only those this machine can carry,
// and of those the ones that do what the line does when there are any. Lost packets are
// resent where the codec and the machine both can (generic NACK, an rtx type for it).
LocalLine PlanLine(const LocalMedia& local, media::MediaKind kind, std::uint16_t port) {
    const media::MediaAbilities& abilities = local.abilities;
    const std::vector<const media::Codec*> ours = OurCodecs(local, kind);
    LocalLine line;
    line.kind = kind;
    line.port = port;
    line.directions = LineDirections(abilities, ours);
    PayloadTypes numbers;
    bool first = true;
    for (const media::Codec* entry : ours) {
        const media::Codec& codec = *entry;
        const media::Directions can = abilities.Of(codec.name);
        const media::Directions& needed = line.directions;
        if (needed.Any() && !(can.send >= needed.send && can.receive >= needed.receive)) continue;
        const int pt = numbers.Take(codec.payloadType);
        if (pt < 0) break;
        line.formats.push_back({&codec, pt, -1});
        media::Feedback feedback = codec.feedback;
        feedback.nack = feedback.nack && codec.retransmission && abilities.retransmission;
        line.feedback = first ? feedback
                              : media::Feedback{line.feedback.nack && feedback.nack, line.feedback.pli && feedback.pli,
                                                line.feedback.fir && feedback.fir,
                                                line.feedback.tmmbr && feedback.tmmbr};
        first = false;
    }
    // The codecs keep the numbers they prefer; their rtx types take what is left.
    for (LocalFormat& format : line.formats)
        if (line.feedback.nack && format.codec->retransmission) format.rtxPayloadType = numbers.Take(-1);
    return line;
}

// What a line of ours can do, said in the SDP: a direction, or port 0 when it can do
// nothing (the offer or answer then refuses the line).
void SetLineDirections(sdp_media* line, media::Directions can) {
    if (!can.Any()) {
        sdp_media_set_disabled(line, true);
        return;
    }
    sdp_media_set_ldir(line, can.send && can.receive ? SDP_SENDRECV : can.send ? SDP_SENDONLY : SDP_RECVONLY);
}

// libre matches a far end's format to ours by name, rate and channels; our codec's own
// rules for the parameters decide the rest.
bool FmtpMatches(const char*, const char* farEnd, void* codec) {
    return static_cast<const media::Codec*>(codec)->answer(farEnd != nullptr ? farEnd : "").has_value();
}

bool AddFormat(sdp_media* media, int pt, const char* name, int rate, int channels, const media::Codec* codec,
               const std::string& params) {
    const std::string id = std::to_string(pt);
    return sdp_format_add(nullptr, media, false, id.c_str(), name, static_cast<std::uint32_t>(rate),
                          static_cast<std::uint8_t>(channels), nullptr, codec != nullptr ? FmtpMatches : nullptr,
                          const_cast<media::Codec*>(codec), false, params.empty() ? nullptr : "%s",
                          params.c_str()) == 0;
}

constexpr char kAvpf[] = "RTP/AVPF";
constexpr char kSavpf[] = "RTP/SAVPF";

// `answering`: the far end's offer may come in any of the profiles we take, and the answer
// keeps its profile.
bool AddLine(sdp_session* session, sdp_media** media, const LocalLine& line, bool answering) {
    const char* name = line.kind == media::MediaKind::Audio ? sdp_media_audio : sdp_media_video;
    const media::Feedback& fb = line.feedback;
    const bool feedback = fb.nack || fb.pli || fb.fir;
    const char* proto = !line.secure ? sdp_proto_rtpavp : line.feedbackProfile ? kSavpf : sdp_proto_rtpsavp;
    if (sdp_media_add(media, session, name, line.port, proto) != 0) return false;
    // Feedback needs the AVPF profile; an AVPF offer is taken as it is. The feedback applies
    // to whatever payload type the line ends up with.
    if (answering) {
        if (sdp_media_set_alt_protos(*media, 4, sdp_proto_rtpavp, kAvpf, sdp_proto_rtpsavp, kSavpf) != 0) return false;
    } else if (line.secure) {
        if (sdp_media_set_alt_protos(*media, 2, sdp_proto_rtpsavp, kSavpf) != 0) return false;
    } else if (feedback && sdp_media_set_alt_protos(*media, 2, sdp_proto_rtpavp, kAvpf) != 0) {
        return false;
    }
    for (const LocalFormat& f : line.formats)
        if (!AddFormat(*media, f.payloadType, std::string(f.codec->name).c_str(), f.codec->clockRate,
                       f.codec->channels, f.codec, std::string(f.codec->fmtp)))
            return false;
    for (const LocalFormat& f : line.formats)
        if (f.rtxPayloadType >= 0 && !AddFormat(*media, f.rtxPayloadType, "rtx", f.codec->clockRate, 1, nullptr,
                                                "apt=" + std::to_string(f.payloadType)))
            return false;
    // The packets we would have the far end send (RFC 4566, 6), as ours are unless it asks.
    if (line.kind == media::MediaKind::Audio &&
        sdp_media_set_lattr(*media, false, "ptime", "%d", media::kDefaultPacketMs) != 0)
        return false;
    if ((fb.nack && sdp_media_set_lattr(*media, false, "rtcp-fb", "* nack") != 0) ||
        (fb.pli && sdp_media_set_lattr(*media, false, "rtcp-fb", "* nack pli") != 0) ||
        (fb.fir && sdp_media_set_lattr(*media, false, "rtcp-fb", "* ccm fir") != 0) ||
        (fb.tmmbr && sdp_media_set_lattr(*media, false, "rtcp-fb", "* ccm tmmbr") != 0))
        return false;
    if (line.maxKbps > 0) {
        // TIAS is the media alone; AS adds the headers, about 5 % at our packet sizes.
        sdp_media_set_lbandwidth(*media, SDP_BANDWIDTH_TIAS, line.maxKbps * 1000);
        sdp_media_set_lbandwidth(*media, SDP_BANDWIDTH_AS, line.maxKbps + (line.maxKbps + 19) / 20);
    }
    for (const CryptoAttribute& crypto : line.crypto)
        if (sdp_media_set_lattr(*media, false, "crypto", "%s", FormatCrypto(crypto).c_str()) != 0) return false;
    SetLineDirections(*media, line.directions);
    return true;
}

// Our lines for what the machine can carry: audio, and video when the call has a port for it.
std::vector<LocalLine> PlanLines(const LocalMedia& local) {
    std::vector<LocalLine> lines{PlanLine(local, media::MediaKind::Audio, local.audioPort)};
    if (local.videoPort != 0) {
        lines.push_back(PlanLine(local, media::MediaKind::Video, local.videoPort));
        lines.back().maxKbps = local.videoMaxKbps;
    }
    return lines;
}

bool CanEncrypt(const LocalMedia& local) {
    return local.encryption != MediaEncryption::None && local.abilities.srtp;
}

// A fresh key of every suite for each line of an offer, tagged in our order of preference.
bool OfferKeys(const LocalMedia& local, std::vector<LocalLine>* lines) {
    if (!CanEncrypt(local)) return true;
    for (LocalLine& line : *lines) {
        const media::Feedback& fb = line.feedback;
        line.secure = local.encryption == MediaEncryption::Required || local.retry != LocalMedia::Retry::None;
        line.feedbackProfile = local.retry == LocalMedia::Retry::None ? (fb.nack || fb.pli || fb.fir)
                                                                     : local.retry == LocalMedia::Retry::Savpf;
        int tag = 0;
        for (const media::SrtpSuite& suite : media::SrtpSuites()) {
            std::optional<media::MediaKey> key = FreshKey(suite.name);
            if (!key) return false;
            line.crypto.push_back({++tag, std::move(*key)});
        }
    }
    return true;
}

bool Build(const sockaddr_storage& address, const std::vector<LocalLine>& planned, Lines* lines,
           bool answering = false) {
    sa laddr = libre::FromStorage(address);
    if (sdp_session_alloc(lines->session.Out(), &laddr) != 0) return false;
    for (const LocalLine& line : planned)
        if (!AddLine(lines->session.get(), line.kind == media::MediaKind::Audio ? &lines->audio : &lines->video,
                     line, answering))
            return false;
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

// "* nack" or "<pt> nack": resend what is asked for (not "nack pli", a keyframe request).
bool Says(const std::string& feedback, std::string_view what) {
    size_t space = feedback.find(' ');
    return space != std::string::npos && feedback.substr(space + 1) == what;
}

// The least we send at, whatever a far end's b= line says: the encoder's own floor.
constexpr int kLeastKbps = 16;

// The far end's limit on a line, kbit/s: its b=TIAS (the media alone) or else its b=AS,
// less the headers that AS counts; the line's own, else the session's. 0 (or none) sets no
// limit; one below what we can send at all is taken as that.
int FarEndMaxKbps(const sdp_session* session, const sdp_media* line) {
    auto tias = [](std::int32_t bps) { return bps > 0 ? std::max(kLeastKbps, bps / 1000) : 0; };
    auto as = [](std::int32_t kbps) { return kbps > 0 ? std::max(kLeastKbps, kbps - (kbps + 20) / 21) : 0; };
    for (int kbps : {tias(sdp_media_rbandwidth(line, SDP_BANDWIDTH_TIAS)), as(sdp_media_rbandwidth(line, SDP_BANDWIDTH_AS)),
                     tias(session != nullptr ? sdp_session_rbandwidth(session, SDP_BANDWIDTH_TIAS) : 0),
                     as(session != nullptr ? sdp_session_rbandwidth(session, SDP_BANDWIDTH_AS) : 0)})
        if (kbps > 0) return kbps;
    return 0;
}

// The far end's side of a line it kept: addresses, direction, feedback, of which the
// codec's takes what it works with, and its limit.
void Describe(const sdp_session* session, const sdp_media* line, const media::Codec& codec, NegotiatedLine* out) {
    out->line.rtp = libre::ToStorage(*sdp_media_raddr(line));
    sa rtcp;
    sdp_media_raddr_rtcp(line, &rtcp);
    out->line.rtcp = libre::ToStorage(rtcp);
    const enum sdp_dir dir = sdp_media_dir(line);
    out->direction = {(dir & SDP_SENDONLY) != 0, (dir & SDP_RECVONLY) != 0};
    sdp_media_rattr_apply(line, "rtcp-fb", CollectFeedback, &out->feedback);
    auto any = [&](std::string_view what) {
        return std::any_of(out->feedback.begin(), out->feedback.end(),
                           [&](const std::string& f) { return Says(f, what); });
    };
    out->line.feedback = {codec.feedback.nack && any("nack"), codec.feedback.pli && any("nack pli"),
                          codec.feedback.fir && any("ccm fir"), codec.feedback.tmmbr && any("ccm tmmbr")};
    out->line.maxBitrateKbps = FarEndMaxKbps(session, line);
}

// The codec the far end's format and ours came to, or nothing when its parameters cannot
// be taken. Our answer gives ours in reply to the far end's.
std::optional<AgreedCodec> Agree(const sdp_format& remote, sdp_format* local, const media::Codec& entry) {
    std::optional<media::FmtpAnswer> fmtp = entry.answer(remote.params != nullptr ? remote.params : "");
    if (!fmtp) return std::nullopt;
    if (local != nullptr && fmtp->fmtp != (local->params != nullptr ? local->params : "") &&
        sdp_format_set_params(local, "%s", fmtp->fmtp.c_str()) != 0)
        return std::nullopt;
    AgreedCodec codec;
    codec.name = entry.name;
    codec.sendPayloadType = remote.pt;
    codec.receivePayloadType = local != nullptr ? local->pt : remote.pt;
    codec.clockRate = static_cast<int>(local != nullptr ? local->srate : remote.srate);
    codec.channels = local != nullptr ? local->ch : remote.ch;
    if (remote.params != nullptr) codec.fmtp = remote.params;
    codec.parameters = fmtp->parameters;
    return codec;
}

// The far end's a=ptime, where it asks for 10 to 60 ms in whole milliseconds; else ours.
int PacketMs(const char* ptime) {
    if (ptime == nullptr) return media::kDefaultPacketMs;
    std::string_view text(ptime);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    if (text.empty() || text.size() > 2) return media::kDefaultPacketMs;
    int ms = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return media::kDefaultPacketMs;
        ms = ms * 10 + (c - '0');
    }
    return ms >= 10 && ms <= 60 ? ms : media::kDefaultPacketMs;
}

bool NegotiateAudio(const sdp_session* session, sdp_media* line, int family, NegotiatedLine* out) {
    out->offered = line != nullptr && sdp_media_rport(line) != 0;
    if (!out->offered || !Reachable(line, family)) return false;
    // The first remote format we also have decides; libre matches static payload types
    // that come without an rtpmap, and gives our dynamic ones the offerer's numbers.
    const sdp_format* remote = sdp_media_rformat(line, nullptr);
    if (remote == nullptr || remote->pt < 0 || remote->pt > 127) return false;
    sdp_format* local = remote->name != nullptr ? sdp_media_format(line, true, nullptr, -1, remote->name, -1, -1)
                                                : const_cast<sdp_format*>(sdp_media_lformat(line, remote->pt));
    const char* name = remote->name != nullptr ? remote->name : local != nullptr ? local->name : nullptr;
    const media::Codec* entry = name != nullptr ? media::FindCodec(media::MediaKind::Audio, name) : nullptr;
    if (entry == nullptr) return false;
    std::optional<AgreedCodec> codec = Agree(*remote, local, *entry);
    if (!codec) return false;
    out->line.codec = std::move(*codec);
    Describe(session, line, *entry, out);
    out->line.packetMs = PacketMs(sdp_media_rattr(line, "ptime"));
    out->agreed = true;
    return true;
}

struct RtxSearch {
    int apt;
    const sdp_format* found = nullptr;
};

bool FindRtx(sdp_format* format, void* arg) {
    auto* search = static_cast<RtxSearch*>(arg);
    if (format->name == nullptr || strcasecmp(format->name, "rtx") != 0 || format->params == nullptr) return false;
    if (!media::FmtpSays(format->params, "apt", std::to_string(search->apt))) return false;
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

// The far end's first format (in its order of preference) that is one of our video codecs.
bool FirstVideoCodec(sdp_format* format, void* arg) {
    if (!format->sup || format->name == nullptr || format->pt < 0 || format->pt > 127) return false;
    if (media::FindCodec(media::MediaKind::Video, format->name) == nullptr) return false;
    *static_cast<const sdp_format**>(arg) = format;
    return true;
}

// A far end that leaves the video line out, refuses it (port 0) or has none of our video
// codecs keeps the call; its video streams just carry nothing.
void NegotiateVideo(const sdp_session* session, sdp_media* line, int family, NegotiatedLine* out) {
    out->offered = line != nullptr && sdp_media_rport(line) != 0;
    if (!out->offered || sdp_media_disabled(line) || !Reachable(line, family)) return;
    const sdp_format* remote = nullptr;
    sdp_media_format_apply(line, false, nullptr, -1, nullptr, -1, -1, FirstVideoCodec, &remote);
    if (remote == nullptr) return;
    const media::Codec& entry = *media::FindCodec(media::MediaKind::Video, remote->name);
    sdp_format* local = sdp_media_format(line, true, nullptr, -1, remote->name, -1, -1);
    std::optional<AgreedCodec> codec = Agree(*remote, local, entry);
    if (!codec) return;
    out->line.codec = std::move(*codec);
    Describe(session, line, entry, out);
    if (entry.retransmission) AgreeRetransmission(line, out->line.codec);
    out->agreed = true;
}

bool CollectCrypto(const char*, const char* value, void* arg) {
    static_cast<std::vector<std::string>*>(arg)->emplace_back(value != nullptr ? value : "");
    return false;  // all of them
}

std::vector<std::string> CryptoValues(const sdp_media* line) {
    std::vector<std::string> values;
    sdp_media_rattr_apply(line, "crypto", CollectCrypto, &values);
    return values;
}

bool SecureProfile(const sdp_media* line) {
    const char* proto = sdp_media_proto(line);
    return proto != nullptr && std::strstr(proto, "SAVP") != nullptr;
}

// A line we cannot carry as agreed: refused in our answer, and no media on it.
void Refuse(sdp_media* line, NegotiatedLine* out) {
    sdp_media_set_disabled(line, true);
    out->agreed = false;
    out->line.keys.clear();
}

// The keys of a line of the far end's offer, and our answer's a=crypto for them. False:
// the line cannot be carried, as the far end or we take it encrypted only.
bool AnswerKeys(const LocalMedia& local, sdp_media* line, NegotiatedLine* out) {
    if (!out->agreed) return true;
    const std::vector<std::string> values = CryptoValues(line);
    std::optional<CryptoAttribute> chosen;
    for (const std::string& value : values)
        if ((chosen = ParseCrypto(value))) break;
    if (chosen && CanEncrypt(local)) {
        std::optional<media::MediaKey> ours = FreshKey(chosen->key.suite);
        if (!ours) return false;
        const CryptoAttribute answer{chosen->tag, *ours};
        if (sdp_media_set_lattr(line, false, "crypto", "%s", FormatCrypto(answer).c_str()) != 0) return false;
        out->line.keys = {std::move(*ours), std::move(chosen->key)};
        return true;
    }
    if (SecureProfile(line) || local.encryption == MediaEncryption::Required) return false;
    out->clearBecause = local.encryption == MediaEncryption::None ? "encryption is off"
                        : !local.abilities.srtp                    ? "this machine has no SRTP elements"
                        : values.empty()                           ? "the far end offered no keys"
                                                                   : "none of the far end's keys can be used";
    return true;
}

// The keys of a line of the far end's answer to our offer. False: the line cannot be
// carried (a key we did not offer, or none where we offered the line encrypted only).
bool TakeKeys(const LocalLine& ours, const sdp_media* line, NegotiatedLine* out) {
    if (!out->agreed) return true;
    if (ours.crypto.empty()) {
        out->clearBecause = "we offered no keys";
        return true;
    }
    const std::vector<std::string> values = CryptoValues(line);
    if (values.empty()) {
        if (ours.secure || SecureProfile(line)) return false;
        out->clearBecause = "the far end answered without keys";
        return true;
    }
    // An answer takes one of our keys and gives one of its own for the same suite.
    std::optional<CryptoAttribute> theirs = values.size() == 1 ? ParseCrypto(values.front()) : std::nullopt;
    if (!theirs) return false;
    for (const CryptoAttribute& offered : ours.crypto) {
        if (offered.tag != theirs->tag) continue;
        if (offered.key.suite != theirs->key.suite) return false;
        out->line.keys = {offered.key, std::move(theirs->key)};
        return true;
    }
    return false;
}

std::variant<Negotiated, Refusal> Negotiate(const Lines& lines, int family) {
    Negotiated agreed;
    if (!NegotiateAudio(lines.session.get(), lines.audio, family, &agreed.audio)) return Refusal::NotAcceptable;
    NegotiateVideo(lines.session.get(), lines.video, family, &agreed.video);
    return agreed;
}

// The session's own lines, from the dialog's origin and the line's address (RFC 4566, 5):
// ours, as the origin must be the dialog's, not that of the libre session each
// description is built in.
std::string SessionSection(const SdpOrigin& origin, const sockaddr_storage& address) {
    char host[INET6_ADDRSTRLEN] = "";
    const bool v4 = address.ss_family == AF_INET;
    const void* raw = v4 ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in&>(address).sin_addr)
                         : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6&>(address).sin6_addr);
    inet_ntop(v4 ? AF_INET : AF_INET6, raw, host, sizeof host);
    const std::string net = std::string("IN IP") + (v4 ? "4 " : "6 ") + host;
    return "v=0\r\no=- " + std::to_string(origin.id) + " " + std::to_string(origin.version) + " " + net +
           "\r\ns=-\r\nc=" + net + "\r\nt=0 0\r\n";
}

// Our description: the session's lines are ours; libre writes the media descriptions,
// which follow RFC 3264's rules for an answer (one m-line for each of the offer's).
std::variant<std::string, Refusal> Encode(const Lines& lines, bool offer, const SdpOrigin& origin,
                                          const sockaddr_storage& address) {
    libre::Handle<mbuf> mb;
    if (sdp_encode(mb.Out(), lines.session.get(), offer) != 0) return Refusal::NoMemory;
    const std::string text = libre::Text(mb.get());
    const size_t media = text.find("\r\nm=");
    return SessionSection(origin, address) + (media == std::string::npos ? std::string() : text.substr(media + 2));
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

SdpOffer::~SdpOffer() { explicit_bzero(text.data(), text.size()); }

std::variant<SdpOffer, Refusal> BuildOffer(const LocalMedia& local, const SdpOrigin& origin) {
    if (local.encryption == MediaEncryption::Required && !local.abilities.srtp) return Refusal::NotAcceptable;
    SdpOffer offer{origin, local.address, PlanLines(local), {}};
    if (!OfferKeys(local, &offer.lines)) return Refusal::NoMemory;
    Lines lines;
    if (!Build(local.address, offer.lines, &lines)) return Refusal::NoMemory;
    auto text = Encode(lines, true, origin, local.address);
    if (auto* refusal = std::get_if<Refusal>(&text)) return *refusal;
    offer.text = std::get<std::string>(std::move(text));
    return offer;
}

std::variant<AnsweredOffer, Refusal> AnswerOffer(const LocalMedia& local, const SdpOrigin& origin,
                                                 std::string_view offer) {
    if (local.encryption == MediaEncryption::Required && !local.abilities.srtp) return Refusal::NotAcceptable;
    Lines lines;
    if (!Build(local.address, PlanLines(local), &lines, CanEncrypt(local))) return Refusal::NoMemory;
    if (!Addressable(offer)) return Refusal::NotAcceptable;
    if (!Decode(lines, offer, true)) return Refusal::Malformed;
    auto agreed = Negotiate(lines, local.address.ss_family);
    if (auto* refusal = std::get_if<Refusal>(&agreed)) return *refusal;
    Negotiated& negotiated = std::get<Negotiated>(agreed);
    if (!AnswerKeys(local, lines.audio, &negotiated.audio)) return Refusal::NotAcceptable;
    if (lines.video != nullptr && !AnswerKeys(local, lines.video, &negotiated.video))
        Refuse(lines.video, &negotiated.video);
    auto answer = Encode(lines, false, origin, local.address);
    if (auto* refusal = std::get_if<Refusal>(&answer)) return *refusal;
    return AnsweredOffer{std::get<Negotiated>(std::move(agreed)), std::get<std::string>(std::move(answer))};
}

std::variant<Negotiated, Refusal> TakeAnswer(const SdpOffer& offer, std::string_view answer) {
    Lines lines;
    if (!Build(offer.address, offer.lines, &lines)) return Refusal::NoMemory;
    // libre reads an answer in a session that has made its offer: it is made again from
    // the offer as it was sent.
    libre::Handle<mbuf> made;
    if (sdp_encode(made.Out(), lines.session.get(), true) != 0) return Refusal::NoMemory;
    if (!Addressable(answer)) return Refusal::NotAcceptable;
    if (!Decode(lines, answer, false)) return Refusal::Malformed;
    auto agreed = Negotiate(lines, offer.address.storage.ss_family);
    auto* negotiated = std::get_if<Negotiated>(&agreed);
    if (negotiated == nullptr) return agreed;
    for (const LocalLine& ours : offer.lines) {
        const bool audio = ours.kind == media::MediaKind::Audio;
        NegotiatedLine& line = audio ? negotiated->audio : negotiated->video;
        if (TakeKeys(ours, audio ? lines.audio : lines.video, &line)) continue;
        if (audio) return Refusal::NotAcceptable;
        line.agreed = false;
        line.line.keys.clear();
    }
    return agreed;
}

std::string EncryptionSummary(const Negotiated& agreed) {
    std::string encrypted, clear;
    for (const auto& [name, line] : {std::pair{"audio", &agreed.audio}, std::pair{"video", &agreed.video}}) {
        if (!line->agreed) continue;
        std::string& part = line->line.keys.empty() ? clear : encrypted;
        if (!part.empty()) part += ", ";
        part += std::string(name) + " " + (line->line.keys.empty() ? line->clearBecause : line->line.keys[0].suite);
    }
    std::string summary;
    if (!encrypted.empty()) summary = "sdes (" + encrypted + ")";
    if (!clear.empty()) summary += (summary.empty() ? "none (" : "; none (") + clear + ")";
    return summary.empty() ? "none (no media)" : summary;
}

}  // namespace korvane::telephony
