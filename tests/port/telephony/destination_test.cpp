/*
 * Checks how typed destinations become SIP URIs and how telephony settings are resolved, without
 * placing a call. A destination passes through two steps: parsing judges the text alone, and
 * resolving looks up the host, whose address then goes into the route while the URI keeps the
 * name. Settings are merged from file values, environment values and a login name, and a value
 * that does not parse leaves the default and adds a warning.
 */
#include "port/telephony/destination.h"

#include <gtest/gtest.h>

#include "port/telephony/settings.h"

namespace korvane::telephony {
namespace {

struct Accepted {
    const wchar_t* text;
    const char* uri;
};

// The URI is normalized, not copied: the scheme and the transport value become lower case, and
// user=phone is dropped. An escape already present, as in a%20b, is kept and not encoded again.
TEST(Destination, AcceptsTheThreeFormsAndBuildsTheUri) {
    const Accepted cases[] = {
        {L"alice@192.0.2.7", "sip:alice@192.0.2.7"},
        {L"bob@localhost:5070", "sip:bob@localhost:5070"},
        {L"192.0.2.7", "sip:192.0.2.7"},
        {L"pbx.example.org:5080", "sip:pbx.example.org:5080"},
        {L"sip:carol@[2001:db8::1]:5062", "sip:carol@[2001:db8::1]:5062"},
        {L"SIP:dave@host.example", "sip:dave@host.example"},
        {L"sip:erin@10.0.0.1;transport=TCP", "sip:erin@10.0.0.1;transport=tcp"},
        {L"sip:frank@10.0.0.1;user=phone", "sip:frank@10.0.0.1"},
        {L"+821012345678@10.0.0.1", "sip:+821012345678@10.0.0.1"},
        {L"a%20b@host", "sip:a%20b@host"},
        // Non-ASCII user parts go out as percent-encoded UTF-8.
        {L"\u00e9lodie@host", "sip:%C3%A9lodie@host"},
        {L"\ud55c\uae00@host", "sip:%ED%95%9C%EA%B8%80@host"},
    };
    for (const Accepted& c : cases) {
        auto d = ParseDestination(c.text);
        // An ASSERT, because the next line dereferences the result.
        ASSERT_TRUE(d.has_value()) << testing::PrintToString(std::wstring(c.text));
        EXPECT_EQ(c.uri, d->Uri());
    }
}

// Ports 0 and 65536 lie just outside the valid range. Line breaks, quotes, angle brackets and
// header parts are refused, not stripped, so no typed text can add to a SIP message. Non-ASCII
// letters are refused in the host, though the user part may hold them.
TEST(Destination, RefusesEverythingElse) {
    const wchar_t* cases[] = {
        L"",
        L"alice@",
        L"@host",
        L"alice bob@host",
        L"alice@ho st",
        L"alice@host\r\nVia: evil",
        L"alice@host\n",
        L"al\x01ice@host",
        L"alice@host:0",
        L"alice@host:65536",
        L"alice@host:50x",
        L"alice@999.1.1.1",
        L"alice@[2001:db8::1",
        L"alice@[not-v6]",
        L"alice@-host.example",
        L"alice@host..example",
        L"<sip:alice@host>",
        L"\"Alice\" <sip:alice@host>",
        L"sip:alice@host?Subject=hi",
        L"sip:alice@host;transport=sctp",
        L"sips:alice@host",
        L"tel:+1234",
        L"ali;ce@host",
        L"ali%zzce@host",
        L"alice@h\u00f6st.example",
        L"alice@host\u2028",
        L"alice\x85@host",
    };
    for (const wchar_t* text : cases)
        EXPECT_FALSE(ParseDestination(text).has_value()) << testing::PrintToString(std::wstring(text));
    // The same letters pass in a short user part, so only the length can be the reason here.
    EXPECT_FALSE(ParseDestination(std::wstring(600, L'a') + L"@host").has_value());
}

TEST(Destination, NamesAreRoutedToTheirResolvedAddress) {
    auto d = ParseDestination(L"bob@localhost:5070");
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->numeric);
    auto resolved = ResolveDestination(*d);  // from /etc/hosts
    ASSERT_TRUE(resolved);
    std::string route = d->RouteUri(*resolved);
    // Either address family is accepted, since the order depends on the machine's hosts file. The
    // port 5070 must survive the lookup.
    EXPECT_TRUE(route == "sip:127.0.0.1:5070" || route == "sip:[::1]:5070") << route;
    // The .invalid domain is reserved and never resolves. The text itself parses, so the failure
    // belongs to the lookup.
    EXPECT_FALSE(ResolveDestination(*ParseDestination(L"x@no-such-host.invalid")).ok());
}

TEST(Settings, EnvironmentOverridesTheFileAndBadValuesKeepDefaults) {
    auto file = ParseIni("# comment\n[telephony]\nsip_port = 5070\nuser = alice\naudio = device\n"
                         "media_timeout = 12\nvideo_source = test\nring_timeout = 45\ntest_pattern = still\n"
                         "video_encoding = fast\n"
                         "rtp_ports = 10000-10999\n");
    std::vector<std::string> warnings;
    // The file says 5070 and the environment 5080, so 5080 wins, and overriding is no cause for a
    // warning. The login name goes unused because the file names a user.
    Settings s = ResolveSettings(file, {{"KORVANE_TELEPHONY_SIP_PORT", "5080"}}, "login", &warnings);
    EXPECT_EQ(5080, s.sipPort);
    EXPECT_EQ("alice", s.user);
    EXPECT_EQ(AudioMode::Device, s.audio);
    EXPECT_EQ(VideoSource::Test, s.videoSource);
    EXPECT_EQ(12, s.mediaTimeoutSeconds);
    EXPECT_EQ(45, s.ringTimeoutSeconds);
    EXPECT_EQ(TestPattern::Still, s.testPattern);
    EXPECT_EQ(VideoEncoding::Fast, s.videoEncoding);
    EXPECT_EQ(10000, s.rtpPortFirst);
    EXPECT_EQ(10999, s.rtpPortLast);
    EXPECT_TRUE(warnings.empty());

    Settings bad = ResolveSettings({{"sip_port", "70000"}, {"user", "a b"}, {"audio", "loud"}, {"ring_timeout", "0"}},
                                   {}, "login",
                                   &warnings);
    EXPECT_EQ(5060, bad.sipPort);
    EXPECT_EQ("login", bad.user);
    EXPECT_EQ(AudioMode::Auto, bad.audio);
    EXPECT_EQ(120, bad.ringTimeoutSeconds);
    // The list was empty before this call, so the count is one warning for each of the four bad
    // values.
    EXPECT_EQ(4u, warnings.size());
    // The login name is held to the same rules as a configured user, and korvane is the last
    // resort. A null warning list is allowed.
    EXPECT_EQ("korvane", ResolveSettings({}, {}, "bad login\r\n", nullptr).user);

    // Defaults stay for what does not parse: a pattern we do not draw, an encoding we do
    // not know, port ranges that are backwards, hold no pair, or leave the port numbers.
    for (const char* ports : {"20000-10000", "10000-10000", "10000", "0-100", "10000-70000", "a-b", "-"}) {
        // Without this, warnings from earlier rounds would add up and break the count of three.
        warnings.clear();
        Settings d = ResolveSettings({{"rtp_ports", ports}, {"test_pattern", "spinning"}, {"video_encoding", "16"}},
                                     {}, "login", &warnings);
        EXPECT_EQ(16384, d.rtpPortFirst) << ports;
        EXPECT_EQ(32766, d.rtpPortLast) << ports;
        EXPECT_EQ(TestPattern::Moving, d.testPattern);
        EXPECT_EQ(VideoEncoding::Quality, d.videoEncoding);
        // A bad range costs one warning as a whole and falls back as a whole: 10000-70000 does not
        // keep its valid first port. The other two warnings are for the pattern and the encoding.
        EXPECT_EQ(3u, warnings.size()) << ports;
    }
}

}  // namespace
}  // namespace korvane::telephony
