// SDP negotiation as values: our offer for what the machine can carry, offers and
// answers from the far end (hostile ones included), and re-offers. No sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "port/telephony/media_plan.h"
#include "port/telephony/sdp_negotiation.h"
#include "tests/support/socket_address.h"

namespace korvane::telephony::testing {
namespace {

using media::Directions;
using media::MediaAbilities;

// These tests drive the three negotiation calls as functions from values to values: BuildOffer
// makes our description, AnswerOffer reads a far end's offer and returns our answer with the
// agreement, and TakeAnswer reads an answer against the offer we kept. LocalMedia and its
// abilities go in with literal SDP text, and a variant comes out that holds either the result or a
// Refusal. The small builders at the top assemble the texts, and the tables run many inputs
// through the same checks under a trace of the row's name. No state passes from one test to
// another, and the port numbers are plain values that nothing opens.
constexpr auto Address = test_support::Ipv4Address;

// Our side of a call, with fixed ports that the expected texts repeat: audio on 20000 and video on
// 20002. A video port of 0 is how a call without video is expressed, so Local(false) has no video
// line to offer whatever the abilities contain. The address carries port 0 because each line has a
// port of its own.
LocalMedia Local(bool video, MediaAbilities abilities = MediaAbilities::All()) {
    LocalMedia local;
    local.address = Address("127.0.0.1", 0);
    local.audioPort = 20000;
    local.videoPort = video ? 20002 : 0;
    local.abilities = std::move(abilities);
    return local;
}

// The connection text lands at session level, between s= and t=, so callers can put c= there, add
// b= lines after it, or pass an empty string to leave the session without an address. Both
// arguments must bring their own CRLF at the end, since nothing is inserted between the parts.
std::string Sdp(const std::string& connection, const std::string& media) {
    return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\n" + connection + "t=0 0\r\n" + media;
}
const std::string kV4 = "c=IN IP4 127.0.0.1\r\n";
// Attributes appended directly to this string belong to the audio line, because an SDP attribute
// applies to the m= line before it. Appended after a video line they would describe video instead.
// No rtpmap is given: 0 is the static number of PCMU.
const std::string kPcmu = "m=audio 40000 RTP/AVP 0\r\n";
// The far end numbers VP8 97 here, while our own offers give it 96 and use 97 for H264. An
// agreement on VP8 from this text therefore has to come from the codec's name in the rtpmap, not
// from matching numbers.
const std::string kVp8 = "m=video 40002 RTP/AVP 97\r\na=rtpmap:97 VP8/90000\r\n";

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The m-line of that media in the text, with the attributes that follow it.
std::string Section(const std::string& sdp, const std::string& media) {
    // The space after the media name is part of the search, so it must match the whole word. The
    // section ends before the next m= line but keeps its own last CRLF, which is the reason for
    // the + 2: expected parts such as "a=ptime:20\r\n" also match when they end the section. The
    // last section runs to the end of the text.
    size_t start = sdp.find("m=" + media + " ");
    if (start == std::string::npos) return "";
    size_t end = sdp.find("\r\nm=", start);
    return sdp.substr(start, end == std::string::npos ? std::string::npos : end - start + 2);
}

// EXPECT is used since ASSERT returns without a value and so cannot stand in a function that
// returns one. If no offer was built, the failure is recorded and an empty SdpOffer goes back, so
// a caller carries on with no lines and must not index them without checking.
SdpOffer KeptOffer(const LocalMedia& local) {
    auto offer = BuildOffer(local, {7, 3});
    EXPECT_TRUE(std::holds_alternative<SdpOffer>(offer));
    return std::holds_alternative<SdpOffer>(offer) ? std::get<SdpOffer>(offer) : SdpOffer{};
}

std::string Offer(const LocalMedia& local) { return KeptOffer(local).text; }

// One row of the offer table. The audio and video parts are looked for only in their own sections,
// so an a=sendrecv under video cannot satisfy an expectation about audio. An empty videoSection is
// itself an expectation, namely that the offer has no video line, so a row that wants video must
// list at least one part.
struct OfferCase {
    const char* name;
    bool video;
    MediaAbilities abilities;
    std::vector<std::string> audio;    // in the audio section
    std::vector<std::string> noAudio;  // not in it
    std::vector<std::string> videoSection;  // empty: no video line
    std::vector<std::string> absent = {};   // anywhere in the offer
};

// Abilities made up of just the given audio codecs plus VP8. In Directions the first value is
// sending and the second receiving, so {false, true} is a machine that can decode but not encode,
// and {} can do neither. H264 is not added, which keeps the video expectations about VP8 alone.
MediaAbilities With(std::vector<MediaAbilities::CodecDirections> audio, Directions video) {
    MediaAbilities a;
    a.codecs = std::move(audio);
    a.Set("VP8", video);
    return a;
}

TEST(Offer, ListsWhatTheMachineCarriesWithEachLinesDirection) {
    // Where a row expects "a=rtcp-fb:* nack\r\n", the CRLF is essential: without it the text would
    // also match "nack pli" and the generic request could not be told from the keyframe one. In
    // the mixed row, opus only receives, PCMU only sends and PCMA does both, so PCMA alone is
    // listed and the line stays sendrecv. Without PCMA, the receiving opus is kept and the sending
    // PCMU dropped.
    const OfferCase cases[] = {
        {"every element",
         false,
         MediaAbilities::All(),
         {"m=audio 20000 RTP/AVP 111 9 0 8\r\n", "a=rtpmap:111 opus/48000/2", "a=fmtp:111 minptime=10;useinbandfec=1",
          "a=rtpmap:9 G722/8000\r\n", "a=ptime:20\r\n", "a=sendrecv"},
         {},
         {}},
        {"with video",
         true,
         MediaAbilities::All(),
         {"a=sendrecv"},
         {},
         {"m=video 20002 RTP/AVP 96 97 98 99\r\n", "a=rtpmap:96 VP8/90000", "a=rtpmap:97 H264/90000",
          "a=fmtp:97 profile-level-id=42e01f;packetization-mode=1\r\n", "a=rtpmap:98 rtx/90000",
          "a=fmtp:98 apt=96", "a=fmtp:99 apt=97", "a=rtcp-fb:* nack\r\n", "a=rtcp-fb:* nack pli",
          "a=rtcp-fb:* ccm fir", "a=sendrecv"}},
        {"no retransmission elements: VP8 and H.264 alone, keyframe requests only",
         true,
         [] {
             // Starting from everything and switching off one ability shows what depends on it:
             // formats 98 and 99, which repeat 96 and 97, leave the m= line, and so does the
             // generic nack, while the requests for keyframes stay.
             MediaAbilities a = MediaAbilities::All();
             a.retransmission = false;
             return a;
         }(),
         {},
         {},
         {"m=video 20002 RTP/AVP 96 97\r\n", "a=rtcp-fb:* nack pli", "a=rtcp-fb:* ccm fir"},
         {"rtx", "a=rtcp-fb:* nack\r\n"}},
        {"no VP8 encoder: video only received",
         true,
         With({{"PCMU", {true, true}}}, {false, true}),
         {"RTP/AVP 0\r\n", "a=sendrecv"},
         {"opus", "PCMA"},
         {"m=video 20002 ", "a=recvonly"}},
        {"no VP8 decoder: video only sent",
         true,
         With({{"PCMU", {true, true}}}, {true, false}),
         {},
         {},
         {"m=video 20002 ", "a=sendonly"}},
        {"no VP8 at all: no video line",
         true,
         With({{"PCMU", {true, true}}}, {}),
         {"RTP/AVP 0\r\n"},
         {},
         {},
         {"m=video"}},
        {"codecs that go both ways go before those that do not",
         false,
         With({{"opus", {false, true}}, {"PCMU", {true, false}}, {"PCMA", {true, true}}}, {}),
         {"RTP/AVP 8\r\n", "a=sendrecv"},
         {"opus", "PCMU"},
         {}},
        {"only receiving: the audio line listens",
         false,
         With({{"opus", {false, true}}, {"PCMU", {true, false}}}, {}),
         {"RTP/AVP 111\r\n", "a=recvonly"},
         {"PCMU"},
         {}},
        {"only sending",
         false,
         With({{"PCMA", {true, false}}}, {}),
         {"RTP/AVP 8\r\n", "a=sendonly"},
         {},
         {}},
        {"no audio codec at all: no audio line", false, With({}, {}), {}, {}, {}, {"m=audio"}},
    };
    for (const OfferCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string offer = Offer(Local(c.video, c.abilities));
        // A missing line gives an empty section. Expected parts then fail, but the parts that must
        // not be there pass without proving anything, so a row with noAudio entries should also
        // name something the audio section has to contain.
        std::string audio = Section(offer, "audio"), video = Section(offer, "video");
        for (const std::string& part : c.audio) EXPECT_TRUE(Has(audio, part)) << part << "\n" << offer;
        for (const std::string& part : c.noAudio) EXPECT_FALSE(Has(audio, part)) << part << "\n" << offer;
        for (const std::string& part : c.videoSection) EXPECT_TRUE(Has(video, part)) << part << "\n" << offer;
        for (const std::string& part : c.absent) EXPECT_FALSE(Has(offer, part)) << part << "\n" << offer;
        // Checks presence both ways: a video line that no row part describes is a failure too, not
        // just a missing one.
        EXPECT_EQ(!c.videoSection.empty(), !video.empty()) << offer;
    }
}

TEST(Offer, KeepsTheDialogsOriginAndItsVersion) {
    // The origin's first number identifies the session and the second its version. A new
    // description in the same dialog keeps the first and raises the second, so the pair is
    // supplied by the caller and must come out unchanged: 41 and then 42 in two offers, and 43 in
    // an answer.
    auto first = BuildOffer(Local(false), {123456, 41});
    auto second = BuildOffer(Local(false), {123456, 42});
    ASSERT_TRUE(std::holds_alternative<SdpOffer>(first));
    ASSERT_TRUE(std::holds_alternative<SdpOffer>(second));
    // The CRLF on both sides pins a complete line, so neither extra digits nor a different address
    // after the numbers could slip through.
    EXPECT_TRUE(Has(std::get<SdpOffer>(first).text, "\r\no=- 123456 41 IN IP4 127.0.0.1\r\n"))
        << std::get<SdpOffer>(first).text;
    EXPECT_TRUE(Has(std::get<SdpOffer>(second).text, "\r\no=- 123456 42 IN IP4 127.0.0.1\r\n"));
    auto answered = AnswerOffer(Local(false), {123456, 43}, Sdp(kV4, kPcmu));
    ASSERT_TRUE(std::holds_alternative<AnsweredOffer>(answered));
    EXPECT_TRUE(Has(std::get<AnsweredOffer>(answered).answer, "\r\no=- 123456 43 IN IP4 "));
}

// What the offer keeps of itself: each line's port, directions, formats as numbered,
// and the feedback asked for, besides the text that says it.
TEST(Offer, KeepsItsLinesAsTheTextSaysThem) {
    // Expected values written independently of the production types, so that the kept offer is
    // compared field by field. An rtx of -1 means that the format has no retransmission type,
    // which holds for the audio formats in the table and for video without the retransmission
    // ability.
    struct Format {
        std::string codec;
        int pt;
        int rtx;
    };
    struct Line {
        std::uint16_t port;
        Directions directions;
        std::vector<Format> formats;
        media::Feedback feedback;
    };
    struct Case {
        const char* name;
        bool video;
        MediaAbilities abilities;
        std::vector<Line> lines;
    };
    MediaAbilities noResend = MediaAbilities::All();
    noResend.retransmission = false;
    // The two sets differ only in nack: asking for single packets again goes with retransmission,
    // while pli, fir and tmmbr do not depend on it. Fields left out of the braces are false.
    const media::Feedback all{.nack = true, .pli = true, .fir = true, .tmmbr = true},
        keyframes{.pli = true, .fir = true, .tmmbr = true};
    const Case cases[] = {
        {"audio only",
         false,
         MediaAbilities::All(),
         {{20000, {true, true}, {{"opus", 111, -1}, {"G722", 9, -1}, {"PCMU", 0, -1}, {"PCMA", 8, -1}}, {}}}},
        {"video with retransmission",
         true,
         MediaAbilities::All(),
         {{20000, {true, true}, {{"opus", 111, -1}, {"G722", 9, -1}, {"PCMU", 0, -1}, {"PCMA", 8, -1}}, {}},
          {20002, {true, true}, {{"VP8", 96, 98}, {"H264", 97, 99}}, all}}},
        {"video without", true, noResend,
         {{20000, {true, true}, {{"opus", 111, -1}, {"G722", 9, -1}, {"PCMU", 0, -1}, {"PCMA", 8, -1}}, {}},
          {20002, {true, true}, {{"VP8", 96, -1}, {"H264", 97, -1}}, keyframes}}},
        {"one codec each way, no retransmission", true, With({{"PCMU", {true, false}}}, {false, true}),
         {{20000, {true, false}, {{"PCMU", 0, -1}}, {}}, {20002, {false, true}, {{"VP8", 96, -1}}, keyframes}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SdpOffer offer = KeptOffer(Local(c.video, c.abilities));
        EXPECT_EQ((SdpOrigin{7, 3}), offer.origin);
        // A sockaddr_storage has no equality operator, so the expected one is wrapped in
        // media::SocketAddress. Its port is 0 as in Local; the ports to be used are kept per line.
        EXPECT_TRUE(offer.address == media::SocketAddress(Address("127.0.0.1", 0)));
        // This has to be an ASSERT, because the loop below indexes offer.lines by the expected
        // count and would read past the end of a shorter list.
        ASSERT_EQ(c.lines.size(), offer.lines.size());
        for (size_t i = 0; i < c.lines.size(); ++i) {
            const LocalLine& kept = offer.lines[i];
            const Line& expected = c.lines[i];
            // The order of lines is part of what is kept: audio first, video second. An answer
            // names its lines by position, so the kept order has to be that of the text.
            EXPECT_EQ(i == 0 ? media::MediaKind::Audio : media::MediaKind::Video, kept.kind);
            EXPECT_EQ(expected.port, kept.port);
            EXPECT_EQ(expected.directions, kept.directions);
            EXPECT_EQ(expected.feedback, kept.feedback);
            ASSERT_EQ(expected.formats.size(), kept.formats.size());
            for (size_t f = 0; f < kept.formats.size(); ++f) {
                // The codec is held by pointer, and the name is read through it on the next line
                // and again for the rtpmap, so a null one must end the test here.
                ASSERT_NE(nullptr, kept.formats[f].codec);
                EXPECT_EQ(expected.formats[f].codec, kept.formats[f].codec->name);
                EXPECT_EQ(expected.formats[f].pt, kept.formats[f].payloadType);
                EXPECT_EQ(expected.formats[f].rtx, kept.formats[f].rtxPayloadType);
                // The text says the same number.
                const std::string rtpmap = "a=rtpmap:" + std::to_string(kept.formats[f].payloadType) + " " +
                                           std::string(kept.formats[f].codec->name) + "/";
                // The kept number is searched for in the text together with the name, for example
                // "a=rtpmap:111 opus/". This also covers the static types, so the offer has to
                // write an rtpmap for PCMU at 0 even though the number alone would identify it.
                EXPECT_TRUE(Has(offer.text, rtpmap)) << rtpmap << "\n" << offer.text;
            }
        }
    }
}

// ---- offers from the far end ------------------------------------------------------

struct Expected {
    std::string codec;  // "" when the offer is refused
    int send = -1;
    int receive = -1;
    int rate = 0;
    Directions direction{true, true};
};

struct OfferedCase {
    const char* name;
    std::string offer;
    std::optional<Refusal> refusal;
    Expected audio;
};

// The ASSERTs end only this helper, not the test that called it; the failure is recorded and the
// caller continues. Both payload types are checked because sending uses the far end's number and
// receiving uses the one we announced.
void ExpectAudio(const NegotiatedLine& line, const Expected& e) {
    ASSERT_TRUE(line.agreed);
    ASSERT_NE(nullptr, line.Codec());
    EXPECT_EQ(e.codec, line.Codec()->name);
    EXPECT_EQ(e.send, line.Codec()->sendPayloadType);
    EXPECT_EQ(e.receive, line.Codec()->receivePayloadType);
    EXPECT_EQ(e.rate, line.Codec()->clockRate);
    EXPECT_EQ(e.direction, line.direction);
}

TEST(AnswerOffer, AgreesOnTheFirstCommonCodecOrRefusesWhatCannotBeCarried) {
    // Forty lines on the even ports 40000 to 40078, alike in everything but the port. An offer
    // with far more lines than a call uses has to be answered with one agreed audio line, not
    // refused.
    std::string forty;
    for (int i = 0; i < 40; ++i) forty += "m=audio " + std::to_string(40000 + 2 * i) + " RTP/AVP 0\r\n";
    const Expected pcmu{"PCMU", 0, 0, 8000};
    const OfferedCase cases[] = {
        {"static PCMU without an rtpmap", Sdp(kV4, kPcmu), {}, pcmu},
        {"G.729 and telephone-event skipped for PCMA",
         Sdp(kV4, "m=audio 40000 RTP/AVP 18 8 101\r\na=rtpmap:18 G729/8000\r\na=rtpmap:8 PCMA/8000\r\n"
                  "a=rtpmap:101 telephone-event/8000\r\n"),
         {},
         {"PCMA", 8, 8, 8000}},
        {"Opus at the offerer's dynamic number",
         Sdp(kV4, "m=audio 40000 RTP/AVP 98 0\r\na=rtpmap:98 opus/48000/2\r\na=fmtp:98 useinbandfec=1\r\n"),
         {},
         {"opus", 98, 98, 48000}},
        {"sendonly: we only listen", Sdp(kV4, kPcmu + "a=sendonly\r\n"), {}, {"PCMU", 0, 0, 8000, {false, true}}},
        {"recvonly: we only send", Sdp(kV4, kPcmu + "a=recvonly\r\n"), {}, {"PCMU", 0, 0, 8000, {true, false}}},
        {"inactive", Sdp(kV4, kPcmu + "a=inactive\r\n"), {}, {"PCMU", 0, 0, 8000, {false, false}}},
        {"G.729 only", Sdp(kV4, "m=audio 40000 RTP/AVP 18\r\na=rtpmap:18 G729/8000\r\n"), Refusal::NotAcceptable, {}},
        // RFC 3551's G.722 runs its RTP clock at 8000, whatever it samples at.
        {"G.722 first, at its static number", Sdp(kV4, "m=audio 40000 RTP/AVP 9 0\r\na=rtpmap:9 G722/8000\r\n"), {},
         {"G722", 9, 9, 8000}},
        {"G.722 without an rtpmap", Sdp(kV4, "m=audio 40000 RTP/AVP 9 8\r\n"), {}, {"G722", 9, 9, 8000}},
        {"G.722 at the sampling rate is another format",
         Sdp(kV4, "m=audio 40000 RTP/AVP 96 8\r\na=rtpmap:96 G722/16000\r\n"), {}, {"PCMA", 8, 8, 8000}},
        {"garbage", "this is not SDP\r\n\x01\x02", Refusal::Malformed, {}},
        {"SDP without media", Sdp(kV4, ""), Refusal::NotAcceptable, {}},
        {"audio refused by the offerer", Sdp(kV4, "m=audio 0 RTP/AVP 0\r\n"), Refusal::NotAcceptable, {}},
        // The hostile offers of the wire suite.
        {"IPv6 media address on an IPv4 line", Sdp("c=IN IP6 ::1\r\n", kPcmu), Refusal::NotAcceptable, {}},
        {"multicast media address", Sdp("c=IN IP4 239.1.2.3\r\n", kPcmu), Refusal::NotAcceptable, {}},
        {"multicast with a TTL (an address libre cannot parse)", Sdp("c=IN IP4 224.0.0.1/127\r\n", kPcmu),
         Refusal::NotAcceptable, {}},
        {"no connection address at all", Sdp("", kPcmu), Refusal::NotAcceptable, {}},
        {"held from the start", Sdp("c=IN IP4 0.0.0.0\r\n", kPcmu), {}, pcmu},
        {"held at the other family's any address", Sdp("c=IN IP6 ::\r\n", kPcmu), Refusal::NotAcceptable, {}},
        {"RTCP port 0", Sdp(kV4, kPcmu + "a=rtcp:0\r\n"), Refusal::NotAcceptable, {}},
        // Ports and addresses libre would read wrong or not at all.
        {"audio port above 65535 (read as 34463)", Sdp(kV4, "m=audio 99999 RTP/AVP 0\r\n"), Refusal::NotAcceptable,
         {}},
        {"video port above 65535", Sdp(kV4, kPcmu + "m=video 70000 RTP/AVP 97\r\na=rtpmap:97 VP8/90000\r\n"),
         Refusal::NotAcceptable, {}},
        {"port that is no number", Sdp(kV4, "m=audio 4x000 RTP/AVP 0\r\n"), Refusal::NotAcceptable, {}},
        {"RTCP port above 65535", Sdp(kV4, kPcmu + "a=rtcp:65536\r\n"), Refusal::NotAcceptable, {}},
        {"connection data only on the video line", Sdp("", kPcmu + "m=video 40002 RTP/AVP 97\r\n" + kV4),
         Refusal::NotAcceptable, {}},
        {"connection data on the audio line only", Sdp("", kPcmu + kV4), {}, pcmu},
        {"refused video line without connection data", Sdp("", kPcmu + kV4 + "m=video 0 RTP/AVP 97\r\n"), {},
         pcmu},
        {"host name for an address", Sdp("c=IN IP4 media.example.com\r\n", kPcmu), Refusal::NotAcceptable, {}},
        {"IPv4 address said to be IPv6", Sdp("c=IN IP6 127.0.0.1\r\n", kPcmu), Refusal::NotAcceptable, {}},
        {"unknown network type", Sdp("c=ATM NSAP 47.0005\r\n", kPcmu), Refusal::NotAcceptable, {}},
        {"RTCP at an address of the other family", Sdp(kV4, kPcmu + "a=rtcp:9 IN IP6 ::1\r\n"),
         Refusal::NotAcceptable, {}},
        {"highest port, none left for RTCP", Sdp(kV4, "m=audio 65535 RTP/AVP 0\r\n"), Refusal::NotAcceptable, {}},
        {"zero clock rate", Sdp(kV4, "m=audio 40000 RTP/AVP 96\r\na=rtpmap:96 opus/0/0\r\n"), Refusal::NotAcceptable,
         {}},
        {"payload type out of range", Sdp(kV4, "m=audio 40000 RTP/AVP 300\r\na=rtpmap:300 PCMU/8000\r\n"),
         Refusal::NotAcceptable, {}},
        {"huge fmtp",
         Sdp(kV4, "m=audio 40000 RTP/AVP 96\r\na=rtpmap:96 opus/48000/2\r\na=fmtp:96 " + std::string(4000, 'x') +
                      "\r\n"),
         {},
         {"opus", 96, 96, 48000}},
        {"forty audio lines", Sdp(kV4, forty), {}, pcmu},
        {"video only", Sdp(kV4, kVp8), Refusal::NotAcceptable, {}},
        {"both directions at once", Sdp(kV4, kPcmu + "a=sendonly\r\na=recvonly\r\n"), {}, {"PCMU", 0, 0, 8000, {true, false}}},
    };
    for (const OfferedCase& c : cases) {
        SCOPED_TRACE(c.name);
        // We could take video here, so the audio results are not helped by video being switched
        // off on our side. The bad video port in one row refuses the entire offer, even though its
        // audio line is usable.
        auto outcome = AnswerOffer(Local(true), {1, 1}, c.offer);
        if (c.refusal) {
            ASSERT_TRUE(std::holds_alternative<Refusal>(outcome));
            EXPECT_EQ(*c.refusal, std::get<Refusal>(outcome));
            // A refusal brings neither an agreement nor an answer text, so there is nothing more
            // to check for the row.
            continue;
        }
        // The streamed std::get runs only when the assertion fails. At that point the variant
        // holds a Refusal, so the access is valid and prints which one it was.
        ASSERT_TRUE(std::holds_alternative<AnsweredOffer>(outcome)) << int(std::get<Refusal>(outcome));
        const AnsweredOffer& answered = std::get<AnsweredOffer>(outcome);
        ExpectAudio(answered.agreed.audio, c.audio);
        // The answer names the agreed codec on our port.
        EXPECT_TRUE(Has(Section(answered.answer, "audio"), "m=audio 20000 RTP/AVP ")) << answered.answer;
        // Holds for the accepted row with "m=video 0" as well: a line whose port the offerer set
        // to 0 counts as not offered, the same as no line at all.
        EXPECT_FALSE(answered.agreed.video.offered);
    }
}

TEST(AnswerOffer, CarriesTheFarEndsAddressesAndFeedback) {
    auto outcome = AnswerOffer(Local(true), {1, 1},
                               Sdp("c=IN IP4 192.0.2.7\r\n", kPcmu + "a=rtcp:40009\r\n" +
                                                                 "m=video 40002 RTP/AVPF 97\r\na=rtpmap:97 VP8/90000\r\n"
                                                                 "a=rtcp-fb:97 nack pli\r\na=rtcp-fb:97 goog-remb\r\n"));
    ASSERT_TRUE(std::holds_alternative<AnsweredOffer>(outcome));
    const Negotiated& agreed = std::get<AnsweredOffer>(outcome).agreed;
    const NegotiatedLine& audio = agreed.audio;
    const sockaddr_storage rtp = Address("192.0.2.7", 40000);
    // Only the first sizeof(sockaddr_in) bytes are compared, which is the part of the storage that
    // an IPv4 address uses. The comparison is bytewise, so the padding at the end of the structure
    // must be zero on both sides too.
    EXPECT_EQ(0, std::memcmp(&audio.line.rtp, &rtp, sizeof(sockaddr_in)));
    const sockaddr_storage rtcp = Address("192.0.2.7", 40009);
    EXPECT_EQ(0, std::memcmp(&audio.line.rtcp, &rtcp, sizeof(sockaddr_in)));
    const NegotiatedLine& video = agreed.video;
    ASSERT_TRUE(video.agreed);
    EXPECT_EQ("VP8", video.Codec()->name);
    EXPECT_EQ(97, video.Codec()->sendPayloadType);
    EXPECT_EQ(97, video.Codec()->receivePayloadType);
    // The far end's feedback lines are kept as text, in their order and with the payload type in
    // front. This list is separate from the flags in line.feedback that other tests read.
    EXPECT_EQ((std::vector<std::string>{"97 nack pli", "97 goog-remb"}), video.feedback);
    const sockaddr_storage videoRtcp = Address("192.0.2.7", 40003);  // no a=rtcp: the next port
    EXPECT_EQ(0, std::memcmp(&video.line.rtcp, &videoRtcp, sizeof(sockaddr_in)));
}

// What the far end's video line comes to, with our abilities: whether it is agreed, what
// our answer says of it, and whether the capture stream gets media.
TEST(AnswerOffer, VideoLineFollowsTheOfferAndTheMachine) {
    // Offered and agreed are separate facts: an offered line can be declined for want of a common
    // codec, whereas a line at port 0 was never offered. In both cases the answer says "m=video 0
    // ". A row with no answer value checks the agreement only.
    struct Case {
        const char* name;
        std::string video;
        Directions machine;
        bool offered;
        bool agreed;
        std::optional<std::string> answer;  // in our answer's video section
        bool captureSends;
    };
    const Case cases[] = {
        {"VP8", kVp8, {true, true}, true, true, "a=sendrecv", true},
        {"VP8 with the feedback profile", "m=video 40002 RTP/AVPF 97\r\na=rtpmap:97 VP8/90000\r\n", {true, true},
         true, true, "RTP/AVPF 97\r\n", true},
        {"no VP8 encoder here", kVp8, {false, true}, true, true, "a=recvonly", false},
        {"the far end only sends", kVp8 + "a=sendonly\r\n", {true, true}, true, true, "a=recvonly", false},
        {"H.264 only", "m=video 40002 RTP/AVP 98\r\na=rtpmap:98 H264/90000\r\n", {true, true}, true, false,
         "m=video 0 ", false},
        {"VP8 at a zero clock rate", "m=video 40002 RTP/AVP 96\r\na=rtpmap:96 VP8/0\r\n", {true, true}, true, false,
         "m=video 0 ", false},
        {"refused by the offerer", "m=video 0 RTP/AVP 96\r\n", {true, true}, false, false, "m=video 0 ", false},
        {"no VP8 here at all", kVp8, {}, true, false, "m=video 0 ", false},
        {"multicast video", "m=video 40002 RTP/AVP 97\r\nc=IN IP4 239.1.2.3\r\na=rtpmap:97 VP8/90000\r\n",
         {true, true}, true, false, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // VP8 alone: what it can do here decides the line.
        MediaAbilities machine = MediaAbilities::All();
        // Set replaces what All() said about one codec. VP8 gets the row's directions, and H264
        // gets none, so a far end that has only H264 finds nothing in common and the line is
        // declined.
        machine.Set("VP8", c.machine);
        machine.Set("H264", {});
        auto outcome = AnswerOffer(Local(true, machine), {1, 1}, Sdp(kV4, kPcmu + c.video));
        ASSERT_TRUE(std::holds_alternative<AnsweredOffer>(outcome));
        const AnsweredOffer& answered = std::get<AnsweredOffer>(outcome);
        EXPECT_EQ(c.offered, answered.agreed.video.offered);
        EXPECT_EQ(c.agreed, answered.agreed.video.agreed);
        if (c.answer) {
            EXPECT_TRUE(Has(Section(answered.answer, "video"), *c.answer)) << answered.answer;
        }
        // The camera and a window are there; only the agreement decides.
        MediaPlan plan = PlanMedia(LineKind::Video, answered.agreed.video, true, true);
        // Sending needs the direction as well as the codec. When the far end is sendonly, we
        // answer recvonly and the plan sends nothing, though the line is agreed and a camera is
        // there.
        EXPECT_EQ(c.captureSends, plan.send);
    }
}

// Our video ceiling goes out as b=TIAS (the media) and b=AS (with its headers) in offers and
// answers alike; the far end's, of the line or else of the session, becomes the line's limit.
TEST(Bandwidth, OursIsSaidAndTheFarEndsIsTaken) {
    // With a ceiling of 600 kbit/s, b=TIAS counts bits and says 600000, while b=AS counts kilobits
    // with headers included and says 630, which is 5 percent more. Reading the far end's AS undoes
    // the same share: 525 becomes 500, 2100 becomes 2000 and 105 becomes 100.
    LocalMedia local = Local(true);
    local.videoMaxKbps = 600;
    const std::string offer = Offer(local);
    EXPECT_TRUE(Has(Section(offer, "video"), "b=TIAS:600000\r\n")) << offer;
    EXPECT_TRUE(Has(Section(offer, "video"), "b=AS:630\r\n")) << offer;
    EXPECT_TRUE(Has(Section(offer, "video"), "a=rtcp-fb:* ccm tmmbr\r\n")) << offer;
    EXPECT_FALSE(Has(Section(offer, "audio"), "b=")) << offer;
    EXPECT_FALSE(Has(Offer(Local(true)), "b=")) << "no ceiling, no line";

    // Precedence runs from the line's TIAS over its AS, then to the session's. A limit of 0 means
    // none, so AS:0 gives the same result as no b= line. A tiny limit is raised to 16 instead,
    // since 1000 bit/s would otherwise come out as 1. Text that is no number, or a negative one,
    // makes the whole description malformed.
    struct Case {
        const char* name;
        std::string session;  // b= lines of the session, after c=
        std::string line;     // b= lines of the video line
        int kbps;             // the line's limit; -1: the description is refused as malformed
    } const cases[] = {
        {"none", "", "", 0},
        {"TIAS", "", "b=TIAS:300000\r\n", 300},
        {"AS, less its headers", "", "b=AS:525\r\n", 500},
        {"TIAS before AS", "", "b=AS:1000\r\nb=TIAS:256000\r\n", 256},
        {"the session's AS when the line has none", "b=AS:2100\r\n", "", 2000},
        {"the line's own before the session's", "b=AS:2100\r\n", "b=AS:105\r\n", 100},
        {"AS:0 sets no limit", "", "b=AS:0\r\n", 0},
        {"below what we can send at all: the least we send", "", "b=TIAS:1000\r\n", 16},
        {"not a number", "", "b=AS:lots\r\n", -1},
        {"negative", "", "b=TIAS:-300\r\n", -1},
    };
    // The rtpmap is left out here and added after the row's b= lines, because SDP wants b= before
    // the attributes of a media section.
    const std::string vp8 = "m=video 40002 RTP/AVP 97\r\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The session's b= lines follow c= and come before t=, which is their place in the SDP
        // grammar, since Sdp puts the connection text exactly there.
        const std::string far = Sdp(kV4 + c.session, kPcmu + vp8 + c.line + "a=rtpmap:97 VP8/90000\r\n");
        auto answered = AnswerOffer(local, {1, 1}, far);
        if (c.kbps < 0) {
            ASSERT_TRUE(std::holds_alternative<Refusal>(answered));
            EXPECT_EQ(Refusal::Malformed, std::get<Refusal>(answered));
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<AnsweredOffer>(answered));
        const AnsweredOffer& a = std::get<AnsweredOffer>(answered);
        EXPECT_EQ(c.kbps, a.agreed.video.line.maxBitrateKbps);
        // The answer states our own ceiling, not the far end's and not the lower of the two: each
        // side announces what it is willing to receive.
        EXPECT_TRUE(Has(Section(a.answer, "video"), "b=TIAS:600000\r\n")) << a.answer;
        // The same text is now read as an answer to our offer. Both paths must come to the same
        // limit, so that it does not matter who called.
        auto taken = TakeAnswer(KeptOffer(local), far);
        ASSERT_TRUE(std::holds_alternative<Negotiated>(taken));
        EXPECT_EQ(c.kbps, std::get<Negotiated>(taken).video.line.maxBitrateKbps);
    }
}

TEST(Bandwidth, TmmbrIsAgreedOnlyWhenTheFarEndHasIt) {
    // Our side supports tmmbr in both passes, so the far end alone decides. When it lists only
    // "ccm fir", the flag must stay false: the shared ccm prefix is not enough.
    for (bool farEnd : {false, true}) {
        const std::string far = Sdp(kV4, kPcmu + kVp8 + (farEnd ? "a=rtcp-fb:* ccm tmmbr\r\n" : "a=rtcp-fb:* ccm fir\r\n"));
        auto answered = AnswerOffer(Local(true), {1, 1}, far);
        ASSERT_TRUE(std::holds_alternative<AnsweredOffer>(answered));
        EXPECT_EQ(farEnd, std::get<AnsweredOffer>(answered).agreed.video.line.feedback.tmmbr);
    }
}

// Lost video packets are resent only between ends that both have an rtx type for VP8;
// ours is numbered as the offerer numbers it, and says which codec it repeats.
TEST(AnswerOffer, RetransmissionNeedsBothEndsAndFollowsTheOfferersNumbers) {
    // The rtx numbers and the nack flag are expected separately because either can be agreed
    // without the other. With keyframe requests only, 101 is agreed while nack is false; with no
    // rtx offered, nack is true and both numbers are -1.
    struct Case {
        const char* name;
        std::string video;
        bool machine;  // the retransmission elements are here
        int sendRtx;
        int receiveRtx;
        bool nack;
        std::vector<std::string> answer;  // in our answer's video section
        std::vector<std::string> absent;
    };
    // The m= line lists 101 in the rows built on this, but the number means nothing until the row
    // adds an rtpmap for rtx and an fmtp whose apt names the codec it repeats. Without apt, or
    // with apt=99 for H264, VP8 gets no retransmission.
    const std::string vp8 = "m=video 40002 RTP/AVPF 100 101\r\na=rtpmap:100 VP8/90000\r\n";
    const Case cases[] = {
        {"rtx and generic NACK", vp8 + "a=rtpmap:101 rtx/90000\r\na=fmtp:101 apt=100\r\na=rtcp-fb:* nack\r\n",
         true, 101, 101, true, {"RTP/AVPF 100 101\r\n", "a=rtpmap:101 rtx/90000", "a=fmtp:101 apt=100"}, {"apt=96"}},
        {"NACK for VP8 alone", vp8 + "a=rtpmap:101 rtx/90000\r\na=fmtp:101 apt=100\r\na=rtcp-fb:100 nack\r\n",
         true, 101, 101, true, {"a=fmtp:101 apt=100"}, {}},
        {"keyframe requests only", vp8 + "a=rtpmap:101 rtx/90000\r\na=fmtp:101 apt=100\r\na=rtcp-fb:* nack pli\r\n",
         true, 101, 101, false, {}, {}},
        {"no rtx offered", "m=video 40002 RTP/AVP 100\r\na=rtpmap:100 VP8/90000\r\na=rtcp-fb:* nack\r\n", true, -1,
         -1, true, {"RTP/AVP 100\r\n"}, {"rtx"}},
        {"rtx for another codec",
         "m=video 40002 RTP/AVP 100 99 101\r\na=rtpmap:100 VP8/90000\r\na=rtpmap:99 H264/90000\r\n"
         "a=rtpmap:101 rtx/90000\r\na=fmtp:101 apt=99\r\n",
         true, -1, -1, false, {}, {}},
        {"rtx without apt", vp8 + "a=rtpmap:101 rtx/90000\r\n", true, -1, -1, false, {}, {}},
        {"no retransmission here", vp8 + "a=rtpmap:101 rtx/90000\r\na=fmtp:101 apt=100\r\na=rtcp-fb:* nack\r\n",
         false, -1, -1, true, {"RTP/AVPF 100\r\n"}, {"rtx"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the retransmission switch changes, and VP8 stays agreed at 100 in every row:
        // missing rtx must cost the resending, not the video.
        MediaAbilities machine = MediaAbilities::All();
        machine.retransmission = c.machine;
        auto outcome = AnswerOffer(Local(true, machine), {1, 1}, Sdp(kV4, kPcmu + c.video));
        ASSERT_TRUE(std::holds_alternative<AnsweredOffer>(outcome));
        const AnsweredOffer& answered = std::get<AnsweredOffer>(outcome);
        ASSERT_TRUE(answered.agreed.video.agreed);
        const AgreedCodec* vp8Codec = answered.agreed.video.Codec();
        ASSERT_NE(nullptr, vp8Codec);
        EXPECT_EQ(100, vp8Codec->sendPayloadType);
        EXPECT_EQ(c.sendRtx, vp8Codec->sendRtxPayloadType);
        EXPECT_EQ(c.receiveRtx, vp8Codec->receiveRtxPayloadType);
        EXPECT_EQ(c.nack, answered.agreed.video.line.feedback.nack);
        const std::string section = Section(answered.answer, "video");
        for (const std::string& part : c.answer) EXPECT_TRUE(Has(section, part)) << part << "\n" << section;
        // The first row rules out "apt=96", the number VP8 has in our own offers. In an answer it
        // would point at a format that the far end never listed.
        for (const std::string& part : c.absent) EXPECT_FALSE(Has(section, part)) << part << "\n" << section;
    }
}

// H.264 beside VP8: the offer's first video codec we can take wins; of H.264 we take the
// non-interleaved mode only, and the far end's level and parameter sets come with it.
TEST(AnswerOffer, H264IsTakenInNonInterleavedModeWithTheFarEndsLevelAndParameterSets) {
    // The defaults describe a codec without H264 parameters, so VP8 rows can stop after the
    // payload type. The level is the last byte of profile-level-id read as hexadecimal: 1f is 31,
    // 0c is 12 and 32 is 50.
    struct Case {
        const char* name;
        std::string video;
        std::string codec;  // "": no video agreed
        int send = -1;
        std::vector<std::string> answer = {};  // in our answer's video section
        int level = 0;
        std::string parameterSets = {};
    };
    // Mode 1 is spelled out because a missing packetization-mode means mode 0. That is why the
    // rows whose fmtp has a profile only are passed over just like those that say
    // packetization-mode=0.
    const std::string h264 = "a=rtpmap:100 H264/90000\r\na=fmtp:100 profile-level-id=42e01f;packetization-mode=1\r\n";
    const Case cases[] = {
        {"H.264 first", "m=video 40002 RTP/AVP 100 96\r\n" + h264 + "a=rtpmap:96 VP8/90000\r\n", "H264", 100,
         {"RTP/AVP 100", "a=fmtp:100 profile-level-id=42e01f;packetization-mode=1\r\n"}, 31},
        {"VP8 first", "m=video 40002 RTP/AVP 96 100\r\na=rtpmap:96 VP8/90000\r\n" + h264, "VP8", 96},
        {"mode 0 passed over for mode 1",
         "m=video 40002 RTP/AVP 98 100\r\na=rtpmap:98 H264/90000\r\na=fmtp:98 profile-level-id=42e01f\r\n" + h264,
         "H264", 100, {"a=fmtp:100 profile-level-id=42e01f;packetization-mode=1"}, 31},
        {"mode 0 passed over for VP8",
         "m=video 40002 RTP/AVP 98 96\r\na=rtpmap:98 H264/90000\r\n"
         "a=fmtp:98 profile-level-id=42e01f;packetization-mode=0\r\na=rtpmap:96 VP8/90000\r\n",
         "VP8", 96},
        {"mode 0 only", "m=video 40002 RTP/AVP 98\r\na=rtpmap:98 H264/90000\r\na=fmtp:98 profile-level-id=42e01f\r\n",
         "", -1, {"m=video 0 "}},
        {"a lower level, answered with it",
         "m=video 40002 RTP/AVP 101\r\na=rtpmap:101 H264/90000\r\n"
         "a=fmtp:101 profile-level-id=42e00c;packetization-mode=1\r\n",
         "H264", 101, {"a=fmtp:101 profile-level-id=42e00c;packetization-mode=1"}, 12},
        {"the main profile at a higher level",
         "m=video 40002 RTP/AVP 101\r\na=rtpmap:101 H264/90000\r\n"
         "a=fmtp:101 profile-level-id=4d0032;packetization-mode=1\r\n",
         "H264", 101, {"a=fmtp:101 profile-level-id=4d001f;packetization-mode=1"}, 50},
        {"parameter sets out of band",
         "m=video 40002 RTP/AVP 100\r\na=rtpmap:100 H264/90000\r\na=fmtp:100 "
         "profile-level-id=42e01f;packetization-mode=1;sprop-parameter-sets=Z0LgH9oFglE=,aM4G4g==\r\n",
         "H264", 100, {}, 31, "Z0LgH9oFglE=,aM4G4g=="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Two levels are in play. The agreement keeps the far end's, which bounds what we send,
        // while the answer never goes above our own 31: an offered 4d0032 is kept as level 50 and
        // answered as 4d001f, but 42e00c is answered unchanged since 12 is the lower.
        auto outcome = AnswerOffer(Local(true), {1, 1}, Sdp(kV4, kPcmu + c.video));
        ASSERT_TRUE(std::holds_alternative<AnsweredOffer>(outcome));
        const AnsweredOffer& answered = std::get<AnsweredOffer>(outcome);
        const std::string section = Section(answered.answer, "video");
        for (const std::string& part : c.answer) EXPECT_TRUE(Has(section, part)) << part << "\n" << section;
        ASSERT_EQ(!c.codec.empty(), answered.agreed.video.agreed) << section;
        // For the row that offers mode 0 alone there is no codec to look at. Its answer was
        // already checked for "m=video 0 " above, and Codec() must not be dereferenced for a line
        // that was not agreed.
        if (c.codec.empty()) continue;
        const AgreedCodec* codec = answered.agreed.video.Codec();
        EXPECT_EQ(c.codec, codec->name);
        EXPECT_EQ(c.send, codec->sendPayloadType);
        EXPECT_EQ(c.send, codec->receivePayloadType);  // ours numbered as the offerer numbers it
        EXPECT_EQ(c.level, codec->parameters.level);
        // The parameter sets are handed on as the text the offer carried, without any decoding,
        // and are empty when the fmtp has none.
        EXPECT_EQ(c.parameterSets, codec->parameters.parameterSets);
    }
}

// What the codec settings leave us: the offer lists those in their order, and an answer
// takes the first of the far end's that they name.
TEST(Negotiation, CodecSettingsOrderTheOfferAndLimitWhatIsTaken) {
    // The settings reverse the usual order of G722 and PCMA, so the 8 9 in the offer can only come
    // from them. VP8 is not named, which leaves its number 96 free for the rtx type of H264.
    LocalMedia local = Local(true);
    local.audioCodecs = {"PCMA", "G722"};
    local.videoCodecs = {"H264"};
    const std::string offer = Offer(local);
    EXPECT_TRUE(Has(Section(offer, "audio"), "m=audio 20000 RTP/AVP 8 9\r\n")) << offer;
    // H.264 keeps its number; its rtx type takes the lowest one free.
    EXPECT_TRUE(Has(Section(offer, "video"), "m=video 20002 RTP/AVP 97 96\r\n")) << offer;
    EXPECT_TRUE(Has(Section(offer, "video"), "a=fmtp:96 apt=97")) << offer;
    EXPECT_FALSE(Has(offer, "VP8")) << offer;
    EXPECT_FALSE(Has(offer, "opus")) << offer;

    struct Case {
        const char* name;
        std::string offer;
        std::string audio;  // "": refused
        std::string video;  // "": no video agreed
    };
    // VP8 comes first in this line, so choosing H264 shows that a codec outside the settings is
    // skipped even when we could handle it.
    const std::string vp8h264 = "m=video 40002 RTP/AVP 96 100\r\na=rtpmap:96 VP8/90000\r\na=rtpmap:100 H264/90000\r\n"
                                "a=fmtp:100 profile-level-id=42e01f;packetization-mode=1\r\n";
    // In the first row the far end lists 0 9 8. PCMU is not among our settings, so G722 is the
    // first match, although our own list begins with PCMA: the settings decide what is allowed and
    // the offerer decides the preference.
    const Case cases[] = {
        {"the far end's order, among ours", "m=audio 40000 RTP/AVP 0 9 8\r\n" + vp8h264, "G722", "H264"},
        {"only what the settings name", "m=audio 40000 RTP/AVP 111 0\r\na=rtpmap:111 opus/48000/2\r\n", "", ""},
        {"VP8 not taken", "m=audio 40000 RTP/AVP 8\r\nm=video 40002 RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\n",
         "PCMA", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The audio and video outcomes are independent in one direction only. Without a common
        // audio codec the offer is refused, but without a common video codec the call goes on with
        // audio.
        auto outcome = AnswerOffer(local, {1, 1}, Sdp(kV4, c.offer));
        if (c.audio.empty()) {
            EXPECT_TRUE(std::holds_alternative<Refusal>(outcome));
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<AnsweredOffer>(outcome));
        const Negotiated& agreed = std::get<AnsweredOffer>(outcome).agreed;
        ASSERT_TRUE(agreed.audio.agreed);
        EXPECT_EQ(c.audio, agreed.audio.Codec()->name);
        EXPECT_EQ(!c.video.empty(), agreed.video.agreed);
        if (agreed.video.agreed) {
            EXPECT_EQ(c.video, agreed.video.Codec()->name);
        }
    }
}

// Our packets last 20 ms unless the far end's a=ptime asks for 10 to 60 ms, offering or
// answering; our own descriptions ask for 20.
TEST(Negotiation, AudioPacketsLastWhatTheFarEndsPtimeAsksWithinLimits) {
    // A null pointer leaves the attribute out, while an empty string still writes "a=ptime:" with
    // no value. The two are different inputs that must both end at 20.
    struct Case {
        const char* ptime;  // null: none
        int packetMs;
    };
    // Values outside the limits are ignored, not moved to the nearest one: 9 gives 20 instead of
    // 10, and 61 gives 20 instead of 60. The last value does not fit in 32 bits and must not turn
    // into some valid length.
    const Case cases[] = {{nullptr, 20}, {"20", 20}, {"30", 30}, {"10", 10}, {"60", 60}, {"9", 20},
                          {"61", 20},    {"0", 20},  {"-20", 20}, {"20.5", 20}, {"abc", 20}, {"", 20},
                          {"100000000000", 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ptime != nullptr ? c.ptime : "none");
        const std::string ptime = c.ptime != nullptr ? std::string("a=ptime:") + c.ptime + "\r\n" : "";
        auto answered = AnswerOffer(Local(false), {1, 1}, Sdp(kV4, kPcmu + ptime));
        ASSERT_TRUE(std::holds_alternative<AnsweredOffer>(answered));
        EXPECT_EQ(c.packetMs, std::get<AnsweredOffer>(answered).agreed.audio.line.packetMs);
        // Our own ptime stays 20 even when the far end asked for 30. The attribute says what its
        // sender would like to receive, so the two directions may differ.
        EXPECT_TRUE(Has(Section(std::get<AnsweredOffer>(answered).answer, "audio"), "a=ptime:20\r\n"));
        auto taken = TakeAnswer(KeptOffer(Local(false)), Sdp(kV4, kPcmu + ptime));
        ASSERT_TRUE(std::holds_alternative<Negotiated>(taken));
        EXPECT_EQ(c.packetMs, std::get<Negotiated>(taken).audio.line.packetMs);
    }
    EXPECT_TRUE(Has(Section(Offer(Local(true)), "audio"), "a=ptime:20\r\n"));
    // Video packets have no fixed duration, so the attribute must not reach the video section.
    EXPECT_FALSE(Has(Section(Offer(Local(true)), "video"), "a=ptime"));
}

TEST(AnswerOffer, OpusFecFollowsTheFarEndsParameters) {
    const std::string opus = "m=audio 40000 RTP/AVP 109\r\na=rtpmap:109 opus/48000/2\r\n";
    // The default is no error correction: it is switched on only by useinbandfec=1, wherever it
    // stands in the list, and stays off with another parameter alone or with no fmtp. The list is
    // a temporary, which the range-for keeps alive until the loop ends.
    for (const auto& [fmtp, fec] : std::vector<std::pair<std::string, bool>>{
             {"a=fmtp:109 minptime=10;useinbandfec=1\r\n", true},
             {"a=fmtp:109 useinbandfec=1\r\n", true},
             {"a=fmtp:109 useinbandfec=0\r\n", false},
             {"a=fmtp:109 maxplaybackrate=16000\r\n", false},
             {"", false}}) {
        SCOPED_TRACE(fmtp);
        auto outcome = AnswerOffer(Local(false), {1, 1}, Sdp(kV4, opus + fmtp));
        ASSERT_TRUE(std::holds_alternative<AnsweredOffer>(outcome));
        const AgreedCodec* codec = std::get<AnsweredOffer>(outcome).agreed.audio.Codec();
        ASSERT_NE(nullptr, codec);
        EXPECT_EQ(fec, codec->parameters.inbandFec);
    }
}

TEST(AnswerOffer, AnAudioOnlyCallAnswersAVideoOfferWithoutVideo) {
    // The declined line has to remain in the answer with port 0. Offer and answer are matched line
    // by line, so leaving it out would give the far end fewer lines than it offered.
    auto outcome = AnswerOffer(Local(false), {1, 1}, Sdp(kV4, kPcmu + kVp8));
    ASSERT_TRUE(std::holds_alternative<AnsweredOffer>(outcome));
    const AnsweredOffer& answered = std::get<AnsweredOffer>(outcome);
    EXPECT_FALSE(answered.agreed.video.agreed);
    EXPECT_TRUE(Has(answered.answer, "m=video 0 ")) << answered.answer;
}

// A connected call's re-offers, each against the same lines of ours: the value tells
// hold, move and resume apart; an offer that is refused returns no value to adopt.
TEST(AnswerOffer, ReOffersChangeOnlyWhatTheyChange) {
    const LocalMedia local = Local(false);
    // Reads one offer against the same unchanged local media and returns only the agreement, which
    // makes successive states comparable. A refusal is recorded as a failure and yields an empty
    // Negotiated, since a lambda that returns a value cannot use ASSERT.
    auto agree = [&](const std::string& offer) {
        auto outcome = AnswerOffer(local, {1, 2}, offer);
        EXPECT_TRUE(std::holds_alternative<AnsweredOffer>(outcome));
        return std::holds_alternative<AnsweredOffer>(outcome) ? std::get<AnsweredOffer>(outcome).agreed : Negotiated{};
    };
    const Negotiated first = agree(Sdp(kV4, kPcmu));
    // The same offer twice gives equal values. Equality can therefore stand for "nothing changed",
    // and the resume below relies on that.
    EXPECT_EQ(first, agree(Sdp(kV4, kPcmu)));

    // Hold by direction: the far end's sendonly leaves us listening only, and the address to send
    // to stays as it was.
    const Negotiated held = agree(Sdp(kV4, kPcmu + "a=sendonly\r\n"));
    EXPECT_EQ((Directions{false, true}), held.audio.direction);
    EXPECT_EQ(0, std::memcmp(&first.audio.line.rtp, &held.audio.line.rtp, sizeof first.audio.line.rtp));

    const Negotiated oldHold = agree(Sdp("c=IN IP4 0.0.0.0\r\n", kPcmu));
    EXPECT_TRUE(IsAnyAddress(oldHold.audio.line.rtp));
    EXPECT_EQ(first.audio.line.codec, oldHold.audio.line.codec);

    // This offer changes two things at once: the port goes from 40000 to 41000, and PCMA now
    // stands before PCMU. Both must show in the result, because the choice of codec is made afresh
    // for each offer and the earlier one is not held on to.
    const Negotiated moved = agree(Sdp(kV4, "m=audio 41000 RTP/AVP 8 0\r\n"));
    EXPECT_EQ("PCMA", moved.audio.Codec()->name);
    EXPECT_NE(0, std::memcmp(&first.audio.line.rtp, &moved.audio.line.rtp, sizeof first.audio.line.rtp));

    EXPECT_EQ(first, agree(Sdp(kV4, kPcmu)));  // resumed: as it was
    EXPECT_TRUE(std::holds_alternative<Refusal>(
        AnswerOffer(local, {1, 2}, Sdp(kV4, "m=audio 40000 RTP/AVP 18\r\na=rtpmap:18 G729/8000\r\n"))));
}

// ---- answers to our offer -----------------------------------------------------------

TEST(TakeAnswer, AgreesOnWhatTheAnswerKeptOfOurOffer) {
    struct Case {
        const char* name;
        std::string answer;
        std::optional<Refusal> refusal;
        Expected audio;
        bool video;
    };
    // The answers here are judged against our full offer with video. One that leaves the video
    // line out is accepted as audio only, but G.729, which the offer did not contain, and an audio
    // line at port 0 leave nothing to talk with and are refused.
    const Case cases[] = {
        {"Opus on our number", Sdp(kV4, "m=audio 40000 RTP/AVP 111\r\na=rtpmap:111 opus/48000/2\r\n"), {},
         {"opus", 111, 111, 48000}, false},
        {"PCMU, and video at its own number",
         Sdp(kV4, kPcmu + "m=video 40002 RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\n"), {}, {"PCMU", 0, 0, 8000}, true},
        {"video refused", Sdp(kV4, kPcmu + "m=video 0 RTP/AVP 96\r\n"), {}, {"PCMU", 0, 0, 8000}, false},
        {"video left out", Sdp(kV4, kPcmu), {}, {"PCMU", 0, 0, 8000}, false},
        {"far end only listens", Sdp(kV4, kPcmu + "a=recvonly\r\n"), {}, {"PCMU", 0, 0, 8000, {true, false}}, false},
        {"a codec we never offered", Sdp(kV4, "m=audio 40000 RTP/AVP 18\r\na=rtpmap:18 G729/8000\r\n"),
         Refusal::NotAcceptable, {}, false},
        {"audio refused", Sdp(kV4, "m=audio 0 RTP/AVP 0\r\n"), Refusal::NotAcceptable, {}, false},
        {"garbage", "\x01\x02 not SDP", Refusal::Malformed, {}, false},
        {"audio port above 65535", Sdp(kV4, "m=audio 65536 RTP/AVP 0\r\n"), Refusal::NotAcceptable, {}, false},
        {"no connection data", Sdp("", kPcmu), Refusal::NotAcceptable, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The offer is built anew for each row, so no answer can influence the next.
        auto outcome = TakeAnswer(KeptOffer(Local(true)), c.answer);
        if (c.refusal) {
            ASSERT_TRUE(std::holds_alternative<Refusal>(outcome));
            EXPECT_EQ(*c.refusal, std::get<Refusal>(outcome));
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<Negotiated>(outcome)) << int(std::get<Refusal>(outcome));
        ExpectAudio(std::get<Negotiated>(outcome).audio, c.audio);
        EXPECT_EQ(c.video, std::get<Negotiated>(outcome).video.agreed);
    }
}

// An answer that keeps H.264 gives the level we send within; one in the single-NAL mode
// is not what we offered.
TEST(TakeAnswer, H264TakesTheAnswersLevelAndNoOtherMode) {
    struct Case {
        const char* name;
        std::string fmtp;
        bool agreed;
        int level = 0;
    };
    // 42e00b gives level 11, as 0b is 11 in hexadecimal. The last row has no fmtp and so means
    // mode 0 by default, which makes it as unacceptable as the row that states mode 0.
    const Case cases[] = {
        {"our own", "profile-level-id=42e01f;packetization-mode=1", true, 31},
        {"a lower level", "profile-level-id=42e00b;packetization-mode=1", true, 11},
        {"single NAL units", "profile-level-id=42e01f;packetization-mode=0", false},
        {"no fmtp at all", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string video = "m=video 40002 RTP/AVP 97\r\na=rtpmap:97 H264/90000\r\n" +
                                  (c.fmtp.empty() ? std::string() : "a=fmtp:97 " + c.fmtp + "\r\n");
        auto taken = TakeAnswer(KeptOffer(Local(true)), Sdp(kV4, kPcmu + video));
        // The outcome is an agreement even where H264 is rejected, because the PCMU line still
        // stands; only the video line is left without a codec.
        ASSERT_TRUE(std::holds_alternative<Negotiated>(taken));
        const NegotiatedLine& line = std::get<Negotiated>(taken).video;
        ASSERT_EQ(c.agreed, line.agreed);
        if (!c.agreed) continue;
        EXPECT_EQ("H264", line.Codec()->name);
        EXPECT_EQ(97, line.Codec()->sendPayloadType);
        EXPECT_EQ(c.level, line.Codec()->parameters.level);
    }
}

// The answer is read against the offer as it was sent, not as this machine would offer
// now: its numbers, its codecs and its retransmission types are what the answer names.
TEST(TakeAnswer, ReadsTheAnswerAgainstTheOfferAsSent) {
    // The full offer is changed by hand below, after being built, so that it no longer matches
    // what BuildOffer would produce. Any lookup in the machine's abilities instead of the kept
    // lines would then give a different result. Dropping the first three audio formats, opus, G722
    // and PCMU, leaves PCMA.
    SdpOffer sent = KeptOffer(Local(true));
    // As though the offer had numbered VP8 and its rtx otherwise, and carried PCMA only.
    sent.lines[0].formats.erase(sent.lines[0].formats.begin(), sent.lines[0].formats.begin() + 3);
    // 100 and 101 replace the 96 and 98 that VP8 and its rtx were given. Only the kept lines are
    // altered and not the text, so a reading taken from sent.text would not find these numbers.
    sent.lines[1].formats[0].payloadType = 100;
    sent.lines[1].formats[0].rtxPayloadType = 101;
    const std::string video = "m=video 40002 RTP/AVPF 100 101\r\na=rtpmap:100 VP8/90000\r\n"
                              "a=rtpmap:101 rtx/90000\r\na=fmtp:101 apt=100\r\na=rtcp-fb:* nack\r\n";
    auto taken = TakeAnswer(sent, Sdp(kV4, "m=audio 40000 RTP/AVP 8\r\n" + video));
    ASSERT_TRUE(std::holds_alternative<Negotiated>(taken));
    const Negotiated& agreed = std::get<Negotiated>(taken);
    ExpectAudio(agreed.audio, {"PCMA", 8, 8, 8000});
    ASSERT_TRUE(agreed.video.agreed);
    // The receiving numbers are the ones the kept offer announced, the sending ones those in the
    // answer. Here both sides use 100 and 101.
    EXPECT_EQ(100, agreed.video.Codec()->receivePayloadType);
    EXPECT_EQ(101, agreed.video.Codec()->receiveRtxPayloadType);
    EXPECT_EQ(101, agreed.video.Codec()->sendRtxPayloadType);
    // PCMU was never offered, whatever the machine has.
    EXPECT_EQ(Refusal::NotAcceptable, std::get<Refusal>(TakeAnswer(sent, Sdp(kV4, kPcmu + video))));
    // An answer with a line that the offer did not have answers another offer.
    sent.lines.pop_back();
    // With its last line removed, the kept offer has audio only, while the answer still has two
    // lines. Fewer lines than offered are tolerated, as with the video left out above, but an
    // extra one cannot be matched to anything we sent, so the whole answer is refused even though
    // its PCMA would do.
    EXPECT_TRUE(std::holds_alternative<Refusal>(TakeAnswer(sent, Sdp(kV4, "m=audio 40000 RTP/AVP 8\r\n" + video))));
}

}  // namespace
}  // namespace korvane::telephony::testing
