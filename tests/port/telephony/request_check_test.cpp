// The request screen as a function over a message as libre's decoder hands it to the
// line: the valid messages of RFC 4475 3.1.1 and what real phones send must pass it;
// a request no answer could reach is dropped, and one the call cannot run on gets the
// status its fault calls for. Then what the line mends before any handler reads a
// request. No sockets; the hostile requests over both transports are sip_screen_test's.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "port/telephony/request_check.h"
#include "port/telephony/request_mend.h"

namespace korvane::telephony::testing {
namespace {

using namespace std::string_literals;

// SIP statuses run from 100 to 699, so 0 and -1 cannot collide with one, and a single int holds
// all three outcomes: let through, dropped in silence, or answered with that status. The tables
// below depend on both staying outside that range.
constexpr int kPass = 0;
constexpr int kDrop = -1;

// Written with LF, sent with CRLF; {len} becomes the body's length.
std::string Wire(std::string text) {
    // Every LF becomes CRLF whatever stands before it, so text that already has CRLF would come
    // out with a doubled CR, and a binary octet equal to LF would turn into two. That is why Row
    // keeps a binary body apart and the test appends it to this function's result.
    std::string wire;
    for (char c : text) wire += c == '\n' ? "\r\n"s : std::string(1, c);
    const size_t body = wire.find("\r\n\r\n");
    // Counted after the line ends are converted, because Content-Length counts the octets on the
    // wire; the 4 skips the two CRLFs that end the headers. kSdp is 142 characters in 8 lines, so
    // it yields 150. Text without a blank line yields 0.
    const std::string length = std::to_string(body == std::string::npos ? 0 : wire.size() - body - 4);
    // The length was measured before any replacement, so {len} belongs in the headers; in a body
    // it would change the size just counted. The loop ends because the digits put in never contain
    // the placeholder, whose own length is the 5.
    for (size_t at; (at = wire.find("{len}")) != std::string::npos;) wire.replace(at, 5, length);
    return wire;
}

// The text fields of a sip_msg are pointer and length pairs into the received buffer, not copies,
// so the two travel together and a test may read headers for as long as it holds this. Members are
// destroyed in reverse order, msg before mb.
struct Decoded {
    libre::Handle<mbuf> mb;
    libre::Handle<sip_msg> msg;
};

// The message as it reaches the line over `tp`; no msg when libre's decoder drops it.
Decoded Decode(const std::string& wire, sip_transp tp = SIP_TRANSP_UDP) {
    Decoded d{libre::ToMbuf(wire), {}};
    // The decoder sees only octets and cannot tell which transport brought them, so tp is set by
    // hand once decoding has succeeded. It is independent of the Via: a row whose Via says TCP
    // still arrives as UDP unless the caller passes otherwise.
    if (d.mb && sip_msg_decode(d.msg.Out(), d.mb.get()) == 0) d.msg.get()->tp = tp;
    return d;
}

// kPass, kDrop or the status of the answer.
int Outcome(const RequestVerdict& verdict) {
    if (verdict.action == RequestVerdict::Action::Pass) return kPass;
    if (verdict.action == RequestVerdict::Action::Drop) return kDrop;
    return verdict.code;
}

std::string Describe(const RequestVerdict& verdict) {
    const int outcome = Outcome(verdict);
    if (outcome == kPass) return "passed";
    if (outcome == kDrop) return "dropped";
    return std::to_string(outcome) + " " + verdict.reason;
}

// Changes the first occurrence only. A pattern that is not found fails the running test, or the
// row would go on checking a message without the change its name promises. ADD_FAILURE does not
// return by itself, which suits a function that has to give back a string; the fatal assertions
// need one that returns void.
std::string Replace(std::string text, std::string_view from, std::string_view to) {
    const size_t at = text.find(from);
    if (at == std::string::npos) ADD_FAILURE() << "no \"" << from << "\" to replace";
    else text.replace(at, from.size(), to);
    return text;
}

std::string Repeat(std::string_view part, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += part;
    return out;
}

// Must stay above kPhoneInvite, which copies it: constants at namespace scope in one file are
// initialised in the order they are written. With CRLF it is 150 octets, the length that the
// second request in the row on trailing octets states as a literal.
const std::string kSdp =
    "v=0\n"
    "o=mhandley 29739 7272939 IN IP4 192.0.2.1\n"
    "s=-\n"
    "c=IN IP4 192.0.2.1\n"
    "t=0 0\n"
    "m=audio 49217 RTP/AVP 0 12\n"
    "m=video 3227 RTP/AVP 31\n"
    "a=rtpmap:31 LPC\n";

struct Row {
    const char* name;
    std::string message;       // as Wire takes it
    std::string rawBody = {};  // binary, appended after the conversion
    // Why libre's decoder drops this valid message before any handler: a deviation we
    // live with. The row then checks that it still does, so that it is seen to go.
    const char* libreDrops = nullptr;
};

// RFC 4475 3.1.1, from the RFC's text. The responses (3.1.1.12, 3.1.1.13) are let
// through to libre's transactions; they are here for its decoder.
std::vector<Row> TortureMessages() {
    const std::string extreme = Repeat("extreme", 10);
    const std::string longCaller = Repeat("amazinglylongcallername", 5);
    // Its Vias: names in every case, spaced before the colon, the top one without a branch.
    static const char* const kViaNames[] = {"v",   "V",   "Via", "ViA", "VIa", "VIA", "via",  "viA",
                                            "vIa", "vIA", "V ",  "v ",  "V  ", "v  ", "Via ", "Via  "};
    std::string vias;
    // The numbers run down, so sip32 is the top Via. The first 16 take the odd spellings, from
    // index 32 - 32 = 0 up to 32 - 17 = 15, and the rest are plain "Via". The array must keep a
    // name for each i above 16, or the index runs past its end.
    for (int i = 32; i >= 1; --i)
        vias += std::string(i > 16 ? kViaNames[32 - i] : "Via") + ": SIP/2.0/TCP sip" + std::to_string(i) +
                ".example.com\n";
    // The Via of host.example.com, which has a branch, comes after the 32 generated ones, so it is
    // the last and does not help the top one. The second row made from this text adds a branch to
    // sip32 by its name, so renumbering the generated Vias would break that Replace.
    const std::string longRequest =
        "INVITE sip:user@example.com SIP/2.0\n"
        "To: \"I have a user name of " + extreme + " proportion\"<sip:user@example.com:6000"
        ";unknownparam1=very" + Repeat("longuparamvaluevery", 8) + "long"
        ";longparam" + Repeat("name", 30) + "=shortvalue"
        ";" + Repeat("verylongParameterNameWithNoValue", 10) + ">\n"
        "F: sip:" + longCaller + "@example.net;tag=12" + Repeat("982", 100) + "424"
        ";unknownheaderparam" + Repeat("name", 20) + "=unknowheaderparam" + Repeat("value", 20) +
        ";unknownValueless" + Repeat("paramname", 10) + "\n"
        "Call-ID: longreq.one" + Repeat("really", 70) + "longcallid\n"
        "CSeq: 3882340 INVITE\n"
        "Unknown-" + Repeat("Long", 70) + "-Name: unknown-" + Repeat("long", 50) + "-value; unknown-" +
        Repeat("long", 30) + "-parameter-name = unknown-" + Repeat("long", 30) + "-parameter-value\n" +
        vias +
        "Via: SIP/2.0/TCP host.example.com;received=192.0.2.5;branch=very" + Repeat("long", 80) + "branchvalue\n"
        "Max-Forwards: 70\n"
        "Contact: <sip:" + longCaller + "@host5.example.net>\n"
        "Content-Type: application/sdp\n"
        "l: {len}\n"
        "\n" +
        kSdp;
    std::string binary;  // where the RFC has a CMS signature
    for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
    // Written with CRLF already in place because it goes into rawBody, past Wire; the 256 octet
    // values inside it include LF. For the same reason its row states multipart.size() as
    // Content-Length: Wire sees a message that ends at the blank line and would fill {len} with 0.
    const std::string multipart = "--7a9cbec02ceef655\r\n"
                                  "Content-Type: text/plain\r\n"
                                  "Content-Transfer-Encoding: binary\r\n"
                                  "\r\n"
                                  "Hello\r\n"
                                  "--7a9cbec02ceef655\r\n"
                                  "Content-Type: application/octet-stream\r\n"
                                  "Content-Transfer-Encoding: binary\r\n"
                                  "\r\n" +
                                  binary +
                                  "\r\n"
                                  "--7a9cbec02ceef655--\r\n";
    // In the row on valid characters the s suffix after the To line applies to the whole joined
    // literal, so the std::string is built with its full length. Without it the text would be read
    // as a C string and stop at the NUL in the display name.
    return {
        {"3.1.1.1 a short tortuous INVITE",
         "INVITE sip:vivekg@chair-dnrc.example.com;unknownparam SIP/2.0\n"
         "TO :\n"
         " sip:vivekg@chair-dnrc.example.com ;   tag    = 1918181833n\n"
         "from   : \"J Rosenberg \\\\\\\"\"       <sip:jdrosen@example.com>\n"
         "  ;\n"
         "  tag = 98asjd8\n"
         "MaX-fOrWaRdS: 0068\n"
         "Call-ID: wsinv.ndaksdj@192.0.2.1\n"
         "Content-Length   : {len}\n"
         "cseq: 0009\n"
         "  INVITE\n"
         "Via  : SIP  /   2.0\n"
         " /UDP\n"
         "    192.0.2.2;branch=390skdjuw\n"
         "s :\n"
         "NewFangledHeader:   newfangled value\n"
         " continued newfangled value\n"
         "UnknownHeaderWithUnusualValue: ;;,,;;,;\n"
         "Content-Type: application/sdp\n"
         "Route:\n"
         " <sip:services.example.com;lr;unknownwith=value;unknown-no-value>\n"
         "v:  SIP  / 2.0  / TCP     spindle.example.com   ;\n"
         "  branch  =   z9hG4bK9ikj8  ,\n"
         " SIP  /    2.0   / UDP  192.168.255.111   ; branch=\n"
         " z9hG4bK30239\n"
         "m:\"Quoted string \\\"\\\"\" <sip:jdrosen@example.com> ; newparam =\n"
         "      newvalue ;\n"
         "  secondparam ; q = 0.33\n"
         "\n" +
             kSdp},
        {"3.1.1.2 wide range of valid characters",
         "!interesting-Method0123456789_*+`.%indeed'~ "
         "sip:1_unusual.URI~(to-be!sure)&isn't+it$/crazy?,/;;*:&it+has=1,weird!*pas$wo~d_too.(doesn't-it)"
         "@example.com SIP/2.0\n"
         "Via: SIP/2.0/TCP host1.example.com;branch=z9hG4bK-.!%66*_+`'~\n"
         "To: \"BEL:\\\x07 NUL:\\\0 DEL:\\\x7F\" <sip:1_unusual.URI~(to-be!sure)&isn't+it$/crazy?,/;;*@example.com>\n"s
         "From: token1~` token2'+_ token3*%!.- <sip:mundane@example.com>"
         ";fromParam''~+*_!.-%=\"работающий\""
         ";tag=_token~1'+`*%!-.\n"
         "Call-ID: intmeth.word%ZK-!.*_+'@word`~)(><:\\/\"][?}{\n"
         "CSeq: 139122385 !interesting-Method0123456789_*+`.%indeed'~\n"
         "Max-Forwards: 255\n"
         "extensionHeader-!.%*+_`'~:\xEF\xBB\xBF大停電\n"
         "Content-Length: 0\n"
         "\n"},
        {"3.1.1.3 valid use of the % escaping mechanism",
         "INVITE sip:sips%3Auser%40example.com@example.net SIP/2.0\n"
         "To: sip:%75se%72@example.com\n"
         "From: <sip:I%20have%20spaces@example.net>;tag=938\n"
         "Max-Forwards: 87\n"
         "i: esc01.239409asdfakjkn23onasd0-3234\n"
         "CSeq: 234234 INVITE\n"
         "Via: SIP/2.0/UDP host5.example.net;branch=z9hG4bKkdjuw\n"
         "C: application/sdp\n"
         "Contact:\n"
         "  <sip:cal%6Cer@host5.example.net;%6C%72;n%61me=v%61lue%25%34%31>\n"
         "Content-Length: {len}\n"
         "\n" +
             kSdp},
        {"3.1.1.4 escaped nulls in URIs",
         "REGISTER sip:example.com SIP/2.0\n"
         "To: sip:null-%00-null@example.com\n"
         "From: sip:null-%00-null@example.com;tag=839923423\n"
         "Max-Forwards: 70\n"
         "Call-ID: escnull.39203ndfvkjdasfkq3w4otrq0adsfdfnavd\n"
         "CSeq: 14398234 REGISTER\n"
         "Via: SIP/2.0/UDP host5.example.com;branch=z9hG4bKkdjuw\n"
         "Contact: <sip:%00@host5.example.com>\n"
         "Contact: <sip:%00%00@host5.example.com>\n"
         "L:0\n"
         "\n"},
        {"3.1.1.5 use of % when it is not an escape",
         "RE%47IST%45R sip:registrar.example.com SIP/2.0\n"
         "To: \"%Z%45\" <sip:resource@example.com>\n"
         "From: \"%Z%45\" <sip:resource@example.com>;tag=f232jadfj23\n"
         "Call-ID: esc02.asdfnqwo34rq23i34jrjasdcnl23nrlknsdf\n"
         "Via: SIP/2.0/TCP host.example.com;branch=z9hG4bK209%fzsnel234\n"
         "CSeq: 29344 RE%47IST%45R\n"
         "Max-Forwards: 70\n"
         "Contact: <sip:alias1@host1.example.com>\n"
         "C%6Fntact: <sip:alias2@host2.example.com>\n"
         "Contact: <sip:alias3@host3.example.com>\n"
         "l: 0\n"
         "\n"},
        {"3.1.1.6 no LWS between display name and <",
         "OPTIONS sip:user@example.com SIP/2.0\n"
         "To: sip:user@example.com\n"
         "From: caller<sip:caller@example.com>;tag=323\n"
         "Max-Forwards: 70\n"
         "Call-ID: lwsdisp.1234abcd@funky.example.com\n"
         "CSeq: 60 OPTIONS\n"
         "Via: SIP/2.0/UDP funky.example.com;branch=z9hG4bKkdjuw\n"
         "l: 0\n"
         "\n"},
        {"3.1.1.7 long values in header fields", longRequest, {},
         "the top Via has no branch, as from an RFC 2543 peer, and libre's Via decoder requires one"},
        {"3.1.1.7 long values in header fields, a branch added to its top Via",
         Replace(longRequest, "sip32.example.com\n", "sip32.example.com;branch=z9hG4bK-added\n")},
        {"3.1.1.8 extra trailing octets in a UDP datagram",
         "REGISTER sip:example.com SIP/2.0\n"
         "To: sip:j.user@example.com\n"
         "From: sip:j.user@example.com;tag=43251j3j324\n"
         "Max-Forwards: 8\n"
         "I: dblreq.0ha0isndaksdj99sdfafnl3lk233412\n"
         "Contact: sip:j.user@host.example.com\n"
         "CSeq: 8 REGISTER\n"
         "Via: SIP/2.0/UDP 192.0.2.125;branch=z9hG4bKkdjuw23492\n"
         "Content-Length: 0\n"
         "\n"
         "\n"
         "INVITE sip:joe@example.com SIP/2.0\n"
         "t: sip:joe@example.com\n"
         "From: sip:caller@example.net;tag=141334\n"
         "Max-Forwards: 8\n"
         "Call-ID: dblreq.0ha0isnda977644900765@192.0.2.15\n"
         "CSeq: 8 INVITE\n"
         "Via: SIP/2.0/UDP 192.0.2.15;branch=z9hG4bKkdjuw380234\n"
         "Content-Type: application/sdp\n"
         "Content-Length: 150\n"
         "\n" +
             kSdp},
        {"3.1.1.9 semicolon-separated parameters in the URI user part",
         "OPTIONS sip:user;par=u%40example.net@example.com SIP/2.0\n"
         "To: sip:j_user@example.com\n"
         "From: sip:caller@example.org;tag=33242\n"
         "Max-Forwards: 3\n"
         "Call-ID: semiuri.0ha0isndaksdj\n"
         "CSeq: 8 OPTIONS\n"
         "Accept: application/sdp, application/pkcs7-mime,\n"
         "        multipart/mixed, multipart/signed,\n"
         "        message/sip, message/sipfrag\n"
         "Via: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bKkdjuw\n"
         "l: 0\n"
         "\n"},
        {"3.1.1.10 varied and unknown transport types",
         "OPTIONS sip:user@example.com SIP/2.0\n"
         "To: sip:user@example.com\n"
         "From: <sip:caller@example.com>;tag=323\n"
         "Max-Forwards: 70\n"
         "Call-ID:  transports.kijh4akdnaqjkwendsasfdj\n"
         "Accept: application/sdp\n"
         "CSeq: 60 OPTIONS\n"
         "Via: SIP/2.0/UDP t1.example.com;branch=z9hG4bKkdjuw\n"
         "Via: SIP/2.0/SCTP t2.example.com;branch=z9hG4bKklasjdhf\n"
         "Via: SIP/2.0/TLS t3.example.com;branch=z9hG4bK2980unddj\n"
         "Via: SIP/2.0/UNKNOWN t4.example.com;branch=z9hG4bKasd0f3en\n"
         "Via: SIP/2.0/TCP t5.example.com;branch=z9hG4bK0a9idfnee\n"
         "l: 0\n"
         "\n"},
        {"3.1.1.11 multipart MIME message",
         "MESSAGE sip:kumiko@example.org SIP/2.0\n"
         "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK-d87543-4dade06d0bdb11ee-1--d87543-;rport\n"
         "Max-Forwards: 70\n"
         "Route: <sip:127.0.0.1:5080>\n"
         "Identity: r5mwreLuyDRYBi/0TiPwEsY3rEVsk/G2WxhgTV1PF7hHuLIK0YWVKZhKv9Mj8UeXqkMVbnVq37CD+813gvYjcBUaZngQmXc9W"
         "NZSDNGCzA+fWl9MEUHWIZo1CeJebdY/XlgKeTa0Olvq0rt70Q5jiSfbqMJmQFteeivUhkMWYUA=\n"
         "Identity-Info: <https://example.org/cert>;alg=rsa-sha1\n"
         "To: <sip:kumiko@example.org>\n"
         "From: <sip:fluffy@example.com>;tag=2fb0dcc9\n"
         "Call-ID: 3d9485ad0c49859b@Zmx1ZmZ5LW1hYy0xNi5sb2NhbA..\n"
         "CSeq: 1 MESSAGE\n"
         "Contact: <sip:fluffy@127.0.0.1:5070>\n"
         "Content-Transfer-Encoding: binary\n"
         "Content-Type: multipart/mixed;boundary=7a9cbec02ceef655\n"
         "Date: Sat, 15 Oct 2005 04:44:56 GMT\n"
         "User-Agent: SIPimp.org/0.2.5 (curses)\n"
         "Content-Length: " + std::to_string(multipart.size()) + "\n"
         "\n",
         multipart},
        {"3.1.1.12 unusual reason phrase",
         "SIP/2.0 200 = 2**3 * 5**2 но сто девяносто девять - простое\n"
         "Via: SIP/2.0/UDP 192.0.2.198;branch=z9hG4bK1324923\n"
         "Call-ID: unreason.1234ksdfak3j2erwedfsASdf\n"
         "CSeq: 35 INVITE\n"
         "From: sip:user@example.com;tag=11141343\n"
         "To: sip:user@example.edu;tag=2229\n"
         "Content-Length: {len}\n"
         "Content-Type: application/sdp\n"
         "Contact: <sip:user@host198.example.com>\n"
         "\n"
         "v=0\n"
         "o=- 3149328700 0 IN IP4 192.0.2.198\n"
         "s=-\n"
         "c=IN IP4 192.0.2.198\n"
         "t=0 0\n"
         "m=audio 3456 RTP/AVP 0\n"
         "a=rtpmap:0 PCMU/8000\n"},
        {"3.1.1.13 empty reason phrase",
         "SIP/2.0 100 \n"
         "Via: SIP/2.0/UDP 192.0.2.105;branch=z9hG4bK2398ndaoe\n"
         "Call-ID: noreason.asndj203insdf99223ndf\n"
         "CSeq: 35 INVITE\n"
         "From: <sip:user@example.com>;tag=39ansfi3\n"
         "To: <sip:user@example.edu>;tag=902jndnke3\n"
         "Content-Length: 0\n"
         "Contact: <sip:user@host105.example.com>\n"
         "\n"},
    };
}

TEST(RequestScreen, EveryValidMessageOfTheTortureTestsPasses) {
    for (const Row& row : TortureMessages()) {
        SCOPED_TRACE(row.name);
        Decoded d = Decode(Wire(row.message) + row.rawBody);
        // A row with libreDrops turns the check round: the decoder must still refuse the message,
        // and the row ends there because there is no msg to screen. Should libre come to decode
        // it, the test fails, and once libreDrops is taken off the row the screen is tested on it
        // too.
        if (row.libreDrops != nullptr) {
            EXPECT_FALSE(d.msg) << "libre now decodes it, which it did not: " << row.libreDrops;
            continue;
        }
        // Fatal, because the next line dereferences msg. It ends the whole test at this row, so
        // the rows after it are not run, whereas a wrong verdict below is only recorded and the
        // loop goes on.
        ASSERT_TRUE(d.msg) << "libre's decoder dropped it";
        // The two responses in the table are handed over as well, so the screen has to pass a
        // message that is no request.
        const RequestVerdict verdict = CheckRequest(*d.msg.get());
        EXPECT_EQ(kPass, Outcome(verdict)) << Describe(verdict);
    }
}

// A call from a phone as it sends it; each row changes a line of it.
const std::string kPhoneInvite =
    "INVITE sip:korvane@192.0.2.10:5060 SIP/2.0\n"
    "Via: SIP/2.0/UDP 192.0.2.20:44716;rport;branch=z9hG4bK-a1b2c3\n"
    "Max-Forwards: 70\n"
    "From: \"Alice\" <sip:alice@192.0.2.20>;tag=f1\n"
    "To: <sip:korvane@192.0.2.10>\n"
    "Call-ID: phone-1@192.0.2.20\n"
    "CSeq: 1 INVITE\n"
    "Contact: <sip:alice@192.0.2.20:44716>\n"
    "Content-Type: application/sdp\n"
    "Content-Length: {len}\n"
    "\n" +
    kSdp;

// The message with the header line `name` given that value, or taken out (nullptr).
std::string Header(std::string_view name, const char* value, std::string message = kPhoneInvite) {
    // The name must start a line, be spelled as in the message and have the colon right behind it,
    // so "To" cannot match inside another header. The leading LF also rules out the start line.
    // Only the first such header is found, and the text must still have its LF line ends, so this
    // runs before Wire.
    const size_t at = message.find("\n" + std::string(name) + ":");
    // A match after the blank line lies in the body and is no header. Without the failure a
    // misspelt name would leave the message unchanged, and the row would test the plain INVITE
    // under another name.
    if (at == std::string::npos || at > message.find("\n\n")) {
        ADD_FAILURE() << "no " << name;
        return message;
    }
    const size_t end = message.find('\n', at + 1);
    // Covers end - at characters from at + 1, which takes in the line's own LF: with at 10 and end
    // 30 it replaces 11 to 30. Removing a header therefore leaves no empty line, which would end
    // the headers early. The new value may be folded over several lines; the old one must not be,
    // as only its first line would go.
    return message.replace(at + 1, end - at, value == nullptr ? "" : std::string(name) + ": " + value + "\n");
}
// Literals and nullptr still pick the overload above, which needs no user-defined conversion, so
// nullptr keeps its meaning of taking the header out.
std::string Header(std::string_view name, const std::string& value, std::string message = kPhoneInvite) {
    return Header(name, value.c_str(), std::move(message));
}

std::string StartLine(std::string_view line, std::string message = kPhoneInvite) {
    return message.replace(0, message.find('\n'), line);
}

// The same phone's request of that method, without a body: in the dialog the INVITE
// opened (with our To tag), or outside it.
std::string Request(std::string_view method, bool inDialog = true) {
    // Cutting at Content-Type drops that header, Content-Length and the body in one step. This
    // holds only while those two come last in kPhoneInvite; a header added after them would be
    // missing from the requests built here.
    std::string m = kPhoneInvite.substr(0, kPhoneInvite.find("Content-Type:")) + "Content-Length: 0\n\n";
    m = StartLine(std::string(method) + " sip:korvane@192.0.2.10:5060 SIP/2.0", m);
    // The method in CSeq has to equal the one in the start line. A re-INVITE is a new request in
    // the dialog and counts on to 2, while ACK and CANCEL repeat the number of the INVITE they
    // belong to, which is 1.
    m = Header("CSeq", (method == "INVITE" ? "2 " : "1 ") + std::string(method), m);
    // The To tag is what places a request inside the dialog. The CANCEL row asks for none, because
    // a CANCEL copies the To of the INVITE it cancels, which was sent before our tag existed.
    return inDialog ? Header("To", "<sip:korvane@192.0.2.10>;tag=k1", m) : m;
}

// The quoted value has a < and > of its own, after those around the URI. A reader that searched
// for the last > instead of stepping over the quoted string would take the wrong text for the URI.
const std::string kInstance =
    "<sip:127.0.0.1:44716;transport=udp>;+sip.instance=\"<urn:uuid:58b412a1-acd7-0059-8b60-7e0417716393>\"";

// Apart from the rows for the rest of the dialog and the one with compact forms, each row changes
// a single header or the start line of kPhoneInvite, so a failure points at that line. The compact
// row is written out in full, since Header could not find the long names in it.
std::vector<Row> PhoneRequests() {
    return {
        // Contacts: outbound and GRUU (RFC 5626, 5627), feature tags (RFC 3840).
        {"an instance id, as a widely used phone sends it", Header("Contact", kInstance)},
        {"reg-id and an instance id on a folded line",
         Header("Contact", "<sip:line1@192.0.2.2;transport=tcp>; reg-id=1\n"
                           " ;+sip.instance=\"<urn:uuid:00000000-0000-1000-8000-000A95A0E128>\"")},
        {"ob in the contact URI",
         Header("Contact", "<sip:alice@192.0.2.20:44716;transport=tcp;ob>;reg-id=1"
                           ";+sip.instance=\"<urn:uuid:f81d4fae-7dec-11d0-a765-00a0c91e6bf6>\"")},
        {"feature tags with quoted values",
         Header("Contact", "<sip:alice@192.0.2.20>;audio;video;methods=\"INVITE,ACK,BYE,CANCEL,OPTIONS\""
                           ";+sip.extensions=\"100rel,gruu\";description=\"<desk; left, by the door>\"")},
        {"feature tags without values", Header("Contact", "<sip:alice@192.0.2.20>;video;audio;+sip.message")},
        {"a public GRUU",
         Header("Contact", "<sip:alice@example.com;gr=urn:uuid:f81d4fae-7dec-11d0-a765-00a0c91e6bf6>")},
        {"a temporary GRUU", Header("Contact", "<sip:tgruu.7hs==jd7vnzga5w7fajsc7-ajd6fabz0f8g5@example.com;gr>")},
        {"expires and q", Header("Contact", "<sip:alice@192.0.2.20>;expires=3600;q=0.7")},
        {"a bare contact with parameters", Header("Contact", "sip:alice@192.0.2.20:44716;expires=60;q=1")},
        {"escaped quotes in a display name, an IPv6 host",
         Header("Contact", "\"Alice \\\"Al\\\" Smith\" <sip:alice@[2001:db8::20]:5060;transport=udp>")},
        {"an IPv4-mapped IPv6 reference", Header("Contact", "<sip:alice@[::ffff:192.0.2.20]:5060>")},
        {"an escaped user part", Header("Contact", "<sip:%61lice%20smith@192.0.2.20>")},
        {"a telephone number user part",
         Header("Contact", "<sip:+15551234567;phone-context=example.com@gw.example.com;user=phone>")},
        {"a comma in the user part", Header("Contact", "<sip:a,b@192.0.2.20>")},
        {"an escaped quote, a comma, < and > in a display name",
         Header("Contact", "\"B\\\", Bob <desk>\" <sip:bob@192.0.2.20>")},
        {"a display name of tokens", Header("Contact", "Alice Smith <sip:alice@pc33.atlanta.example.com>")},
        // From and To.
        {"escaped quotes in From",
         Header("From", "\"Alice \\\"the Great\\\" O'Neil\" <sip:alice@192.0.2.20>;tag=f1")},
        {"a From of tokens", Header("From", "Alice Smith <sip:alice@192.0.2.20>;tag=f1")},
        {"a bare From on an IPv6 host", Header("From", "sip:alice@[2001:db8::20]:5060;tag=f1")},
        {"an anonymous From", Header("From", "\"Anonymous\" <sip:anonymous@anonymous.invalid>;tag=f1")},
        {"a tel From", Header("From", "<tel:+15551234567>;tag=f1")},
        {"a UTF-8 display name and a sips From", Header("From", "\"김철수\" <sips:chulsoo@example.com>;tag=f1")},
        {"a quoted From parameter holding ; , < >",
         Header("From", "<sip:alice@192.0.2.20>;tag=f1;x-info=\"a;b,c<d>\"")},
        {"a To on an IPv6 host", Header("To", "<sip:korvane@[2001:db8::10]>")},
        {"an escaped To user", Header("To", "\"Korvane\" <sip:%6Borvane@192.0.2.10>")},
        // Via and the Request-URI.
        {"an IPv6 Via with an IPv6 received (RFC 5118)",
         Header("Via", "SIP/2.0/UDP [2001:db8::9:1]:6050;received=2001:db8::9:255;branch=z9hG4bK-v6")},
        {"a Via host name and an alias",
         Header("Via", "SIP/2.0/TCP client.atlanta.example.com:5060;branch=z9hG4bK74b43;alias")},
        {"LWS inside a Via", Header("Via", "SIP / 2.0 / UDP 192.0.2.20 : 5060 ;branch=z9hG4bK-spaced")},
        {"a Request-URI with a transport", StartLine("INVITE sip:korvane@192.0.2.10:5060;transport=udp SIP/2.0")},
        {"an upper-case scheme", StartLine("INVITE SIP:korvane@192.0.2.10 SIP/2.0")},
        {"an IPv6 Request-URI", StartLine("INVITE sip:[2001:db8::10]:5060 SIP/2.0")},
        {"a telephone number Request-URI",
         StartLine("INVITE sip:+15551234567;phone-context=example.com@192.0.2.10;user=phone SIP/2.0")},
        {"compact header forms",
         "INVITE sip:korvane@192.0.2.10 SIP/2.0\n"
         "v: SIP/2.0/UDP 192.0.2.20:5060;branch=z9hG4bK-compact\n"
         "f: <sip:alice@192.0.2.20>;tag=f1\n"
         "t: <sip:korvane@192.0.2.10>\n"
         "i: compact-1@192.0.2.20\n"
         "CSeq: 1 INVITE\n"
         "m: " + kInstance + "\n"
         "k: 100rel, gruu\n"
         "c: application/sdp\n"
         "l: {len}\n"
         "\n" + kSdp},
        // The rest of the dialog, with the same contact.
        {"its re-INVITE", Header("Contact", kInstance, Request("INVITE"))},
        {"its ACK", Header("Contact", kInstance, Request("ACK"))},
        {"its BYE", Header("Contact", kInstance, Request("BYE"))},
        {"its CANCEL", Header("Contact", kInstance, Request("CANCEL", false))},
    };
}

TEST(RequestScreen, WhatPhonesSendPasses) {
    for (const Row& row : PhoneRequests()) {
        SCOPED_TRACE(row.name);
        Decoded d = Decode(Wire(row.message));
        ASSERT_TRUE(d.msg) << "libre's decoder dropped it";
        const RequestVerdict verdict = CheckRequest(*d.msg.get());
        EXPECT_EQ(kPass, Outcome(verdict)) << Describe(verdict);
    }
}

struct VerdictRow {
    const char* name;
    std::string message;
    int outcome;  // kPass, kDrop or a status
};

// What the screen still refuses, beside the hostile requests sip_screen_test sends
// over both transports, and what it lets through that it once refused.
std::vector<VerdictRow> Verdicts() {
    // Some rows come in pairs that fix where a rule stops: the same unclosed contact gives 400 in
    // a re-INVITE, whose contact becomes the remote target, and passes in a BYE, where it is not
    // read. The tel row has two faults, the scheme and the missing Contact, so its 416 proves the
    // order of the checks.
    return {
        // 18.2.2: no way back.
        {"a Via host that is no IPv6 address", Header("Via", "SIP/2.0/UDP [::zz]:5060;branch=z9hG4bK-1"), kDrop},
        {"a Via port above 65535", Header("Via", "SIP/2.0/UDP 192.0.2.20:99999;branch=z9hG4bK-1"), kDrop},
        {"a Via port 0", Header("Via", "SIP/2.0/UDP 192.0.2.20:0;branch=z9hG4bK-1"), kDrop},
        {"an maddr that is no host", Header("Via", "SIP/2.0/UDP 192.0.2.20;maddr=[::zz];branch=z9hG4bK-1"), kDrop},
        {"an ACK without a From tag, which is never answered", Header("From", "<sip:alice@192.0.2.20>", Request("ACK")),
         kDrop},
        // 8.2.2.1: a scheme we do not speak comes before what else is wrong.
        {"a tel Request-URI in an INVITE without Contact",
         Header("Contact", nullptr, StartLine("INVITE tel:+15551234567 SIP/2.0")), 416},
        {"a sips Request-URI", StartLine("INVITE sips:korvane@192.0.2.10 SIP/2.0"), 416},
        {"headers in the Request-URI", StartLine("INVITE sip:korvane@192.0.2.10?Subject=hi SIP/2.0"), 400},
        // 8.1.1.8: the remote target.
        {"an INVITE contact that is a tel URI", Header("Contact", "<tel:+15551234567>"), 400},
        {"two contacts in an INVITE", Header("Contact", "<sip:a@192.0.2.20>, <sip:b@192.0.2.20>"), 400},
        {"an INVITE contact on no IPv6 address", Header("Contact", "<sip:alice@[::zz]>"), 400},
        {"a quoted contact parameter left open", Header("Contact", kInstance + ";x=\"open"), 400},
        {"a re-INVITE contact that does not parse", Header("Contact", "<sip:alice@192.0.2.20", Request("INVITE")), 400},
        // Not read, so not refused.
        {"a BYE contact that does not parse", Header("Contact", "<sip:alice@192.0.2.20", Request("BYE")), kPass},
        {"an OPTIONS without Contact", Header("Contact", nullptr, Request("OPTIONS", false)), kPass},
        // 18.3: octets beyond the length are discarded, not refused (request_mend.h).
        {"a body longer than its Content-Length", Header("Content-Length", "20"), kPass},
    };
}

TEST(RequestScreen, WhatCannotBeAnsweredOrRunIsRefusedAndNothingElse) {
    for (const VerdictRow& row : Verdicts()) {
        SCOPED_TRACE(row.name);
        Decoded d = Decode(Wire(row.message));
        // Even a message that is to be refused must decode: one that libre drops never reaches the
        // screen, and its row would say nothing about the verdict.
        ASSERT_TRUE(d.msg) << "libre's decoder dropped it";
        const RequestVerdict verdict = CheckRequest(*d.msg.get());
        EXPECT_EQ(row.outcome, Outcome(verdict)) << Describe(verdict);
    }
}

// Copies nothing: the view points into the message's buffer and is valid only while the Decoded it
// came from lives. A null pl of length 0 becomes an empty view.
std::string_view View(const pl& p) { return {p.p != nullptr ? p.p : "", p.l}; }

TEST(RequestMend, TheOctetsOfADatagramBeyondItsContentLengthAreDiscarded) {
    const std::string wire = Wire(Header("Content-Length", "20"));
    Decoded udp = Decode(wire);
    ASSERT_TRUE(udp.msg);
    MendRequest(*udp.msg.get());
    // The first 20 octets of the converted body are "v=0", its CRLF and the 15 characters
    // "o=mhandley 2973", a cut in the middle of a line; the other 130 of the 150 sent must be
    // gone. Wire only converts line ends here, as kSdp has no blank line and no placeholder.
    EXPECT_EQ(Wire(kSdp).substr(0, 20), libre::Text(udp.msg.get()->mb));

    // Without a length the datagram's end is the body's (18.3).
    Decoded unsized = Decode(Wire(Header("Content-Length", nullptr)));
    ASSERT_TRUE(unsized.msg);
    MendRequest(*unsized.msg.get());
    // All 150 octets must stay: a missing Content-Length is not a length of 0, which would discard
    // the whole body.
    EXPECT_EQ(Wire(kSdp), libre::Text(unsized.msg.get()->mb));
}

TEST(RequestMend, AContactLibreCutAtACommaIsWholeForTheDialog) {
    struct Case {
        std::string_view contact;
        std::string_view uri;  // what the dialog must take for the remote target
    };
    // Neither comma separates two contacts: one is part of the user name in the URI, the other
    // stands in a quoted display name after an escaped quote, which a reader that ignores the
    // backslash would take for the end of the quotes.
    for (const Case& c : {Case{"<sip:a,b@192.0.2.20>", "sip:a,b@192.0.2.20"},
                          Case{"\"B\\\", Bob <desk>\" <sip:bob@192.0.2.20>", "sip:bob@192.0.2.20"}}) {
        SCOPED_TRACE(c.contact);
        Decoded d = Decode(Wire(Header("Contact", std::string(c.contact))));
        ASSERT_TRUE(d.msg);
        // The screen runs before the mending, so it must accept the contact while libre's headers
        // still hold it in pieces.
        ASSERT_EQ(kPass, Outcome(CheckRequest(*d.msg.get())));
        MendRequest(*d.msg.get());
        // This finds the first Contact header, so the whole value must end up in that one; text
        // left in a later header would not be seen by a caller that asks in this way.
        const sip_hdr* contact = sip_msg_hdr(d.msg.get(), SIP_HDR_CONTACT);
        ASSERT_NE(nullptr, contact);
        EXPECT_EQ(c.contact, View(contact->val));
        sip_addr address;
        ASSERT_EQ(0, sip_addr_decode(&address, &contact->val));
        EXPECT_EQ(c.uri, View(address.auri));
        libre::Handle<sip_dialog> dialog;
        // libre's dialog code looks up and decodes the Contact again by itself, so this shows that
        // it can work with the mended header, beyond the test's own decoding above.
        EXPECT_EQ(0, sip_dialog_accept(dialog.Out(), d.msg.get()));
    }
}

}  // namespace
}  // namespace korvane::telephony::testing
