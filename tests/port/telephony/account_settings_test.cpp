// The account's settings as the service reads them (files with their modes, the
// environment), and the account's rules as values: which destinations go through it,
// which Request-URIs are ours, and how long it waits to retry and refresh.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "port/telephony/account.h"
#include "port/telephony/registration.h"
#include "port/telephony/settings.h"

namespace korvane::telephony {
namespace {

// The file cases store this password or expect it back, and every warning is searched for it, so
// it must be text that no path or ordinary message would contain.
constexpr const char* kPassword = "s3cret-Pw";

// Owns one fresh directory and removes it with everything in it on destruction. Each case builds
// its own, so files and modes from one case can't affect the next.
class TempDir {
public:
    TempDir() {
        // mkdtemp overwrites the six X's in place, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/korvane-settings-XXXXXX";
        m_path = mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(m_path); }
    std::string Write(const std::string& name, const std::string& text, mode_t mode) const {
        std::string path = m_path + "/" + name;
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the mode changes and before anything reads the file.
        std::ofstream(path) << text;
        // Setting the mode afterwards makes it exact. A mode given at creation is narrowed by the
        // umask: under 077, 0644 would become 0600 and the cases about readable files would test
        // nothing.
        chmod(path.c_str(), mode);
        return path;
    }

private:
    std::string m_path;
};

// Matches a substring, so a case names only the path or phrase that matters and not the whole
// wording of a warning.
bool Mentions(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& l : lines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

struct FileCase {
    const char* name;
    std::string config;                     // the settings file; "PWFILE" stands for the password file's path
    // Without a value no password file is written, as in the rows that keep the password elsewhere
    // or name a path that doesn't exist.
    std::optional<mode_t> passwordFileMode;  // a password file holding kPassword, with this mode
    mode_t configMode;
    // Handed to the loader as a map, so a case neither changes this process's environment nor
    // depends on it.
    std::map<std::string, std::string> env;
    std::string password;                   // what the service ends up with
    // The number of entries counts too: the warnings must be exactly as many as listed here.
    std::vector<std::string> reported;      // "CONFIG"/"PWFILE" for those paths, else text
};

TEST(AccountSettings, PasswordsComeFromTheSettingsOrTheirFileAndReadableFilesAreReported) {
    const std::string account = "account = sip:alice@example.org\n";
    const std::vector<FileCase> cases = {
        {"private password file", account + "password_file = PWFILE\n", 0600, 0644, {}, kPassword, {}},
        {"password file others can read", account + "password_file = PWFILE\n", 0644, 0600, {}, kPassword,
         {"PWFILE"}},
        {"group can read the password file", account + "password_file = PWFILE\n", 0640, 0600, {}, kPassword,
         {"PWFILE"}},
        {"password in a private settings file", account + "password = " + kPassword + "\n", {}, 0600, {}, kPassword,
         {}},
        {"password in a settings file others can read", account + "password = " + kPassword + "\n", {}, 0644, {},
         kPassword, {"CONFIG"}},
        {"settings file others can read, no password in it", account, {}, 0644, {}, "", {}},
        {"password in the environment wins over the file", account + "password_file = PWFILE\n", 0600, 0600,
         {{"KORVANE_TELEPHONY_PASSWORD", "from-env"}}, "from-env", {}},
        {"missing password file", account + "password_file = /nonexistent/pw\n", {}, 0600, {}, "",
         {"cannot read password_file /nonexistent/pw"}},
        {"password with a line break", account, {}, 0600, {{"KORVANE_TELEPHONY_PASSWORD", "a\r\nVia: x"}}, "",
         {"ignoring password"}},
    };
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string pwfile;
        // The file ends in a line break but the expected password has none, so this also checks
        // that the loader drops it.
        if (c.passwordFileMode) pwfile = dir.Write("pw", std::string(kPassword) + "\n", *c.passwordFileMode);
        std::string text = c.config;
        // The path is known only once the directory exists, so the placeholder is filled in here,
        // before the settings file is written. Only the first occurrence is replaced; 6 is the
        // length of "PWFILE".
        if (size_t at = text.find("PWFILE"); at != std::string::npos) text.replace(at, 6, pwfile);
        const std::string config = dir.Write("telephony.conf", text, c.configMode);
        std::vector<std::string> warnings;
        Settings s = LoadSettingsFrom(config, c.env, "login", &warnings);
        EXPECT_EQ(c.password, s.account.password);
        for (std::string r : c.reported) EXPECT_TRUE(Mentions(warnings, r == "CONFIG" ? config : r == "PWFILE" ? pwfile : r));
        // For a row that lists no reports the loop above checks nothing, and this comparison alone
        // proves that the loader stayed silent.
        EXPECT_EQ(c.reported.size(), warnings.size());
        // A report names files, never what they hold.
        for (const std::string& w : warnings) {
            EXPECT_EQ(std::string::npos, w.find(kPassword)) << w;
            // Belongs to the row whose password is "a\r\nVia: x": a warning that quoted the
            // refused value would show up here.
            EXPECT_EQ(std::string::npos, w.find("Via:")) << w;
        }
    }
}

TEST(AccountSettings, AccountKeysParseOrKeepTheirDefaults) {
    // Shared by the first and last resolve calls below. The first must leave it empty, or the
    // final count of five would include earlier warnings.
    std::vector<std::string> warnings;
    Settings s = ResolveSettings({{"account", "sip:Alice@Example.ORG"},
                                  {"register_expires", "120"},
                                  {"account_transport", "tcp"},
                                  {"outbound_proxy", "sip:proxy.example.org:5070;transport=tcp"}},
                                 {}, "login", &warnings);
    EXPECT_TRUE(warnings.empty());
    auto a = MakeAccount(s);
    ASSERT_TRUE(a) << a.error();
    // Only the domain is lowercased. SIP compares hosts without regard to case, but user parts
    // with it, so "Alice" stays as written.
    EXPECT_EQ("sip:Alice@example.org", a->aor);
    EXPECT_EQ("Alice", a->authUser);  // the user part unless auth_user says otherwise
    EXPECT_EQ("sip:example.org", a->RegistrarUri());
    // The proxy changes only where requests are sent first; the registrar URI above still comes
    // from the account's domain.
    EXPECT_EQ("proxy.example.org", a->FirstHop().host);
    EXPECT_EQ(5070, a->FirstHop().port);
    EXPECT_EQ(SipTransport::Tcp, a->transport);
    EXPECT_EQ(120, a->expires);

    // Without an account nothing changes: no account, no warnings.
    EXPECT_FALSE(MakeAccount(ResolveSettings({}, {}, "login", nullptr)));

    // Five unusable values give five warnings, and each setting falls back on its own to its
    // default or to empty.
    Settings bad = ResolveSettings({{"account", "alice@example.org"},  // not a sip: URI
                                    {"register_expires", "5"},
                                    {"account_transport", "tls"},
                                    {"registrar", "sip:bad host"},
                                    {"auth_user", "a@b"}},
                                   {}, "login", &warnings);
    EXPECT_TRUE(bad.account.account.empty());
    EXPECT_EQ(600, bad.account.registerExpires);
    EXPECT_EQ(AccountTransport::Udp, bad.account.transport);
    EXPECT_TRUE(bad.account.registrar.empty());
    EXPECT_TRUE(bad.account.authUser.empty());
    EXPECT_EQ(5u, warnings.size());
}

TEST(AccountRules, DestinationsThroughTheAccount) {
    Settings s = ResolveSettings({{"account", "sip:alice@example.org"}}, {}, "login", nullptr);
    auto account = MakeAccount(s);
    ASSERT_TRUE(account);
    // No URI means the text doesn't go through the account, whether it is called directly or
    // refused. In the escaped row, U+00F6 is the UTF-8 bytes C3 B6, each written as a percent
    // escape.
    const std::vector<std::pair<std::wstring, std::optional<std::string>>> cases = {
        {L"bob", "sip:bob@example.org"},
        {L"bob@example.org", "sip:bob@example.org"},
        {L"bob@EXAMPLE.org", "sip:bob@example.org"},
        {L"sip:bob@example.org", "sip:bob@example.org"},
        {L"b\u00f6b", "sip:b%C3%B6b@example.org"},
        {L"bob@other.org", std::nullopt},          // another domain: direct
        {L"bob@example.org:5070", std::nullopt},   // a port names a host: direct
        {L"example.org", std::nullopt},            // a dot: a host name
        {L"bob.smith", std::nullopt},
        {L"bob:5060", std::nullopt},
        {L"[::1]", std::nullopt},
        {L"10.0.0.1", std::nullopt},
        {L"1234", std::nullopt},                   // a number is not a user name
        {L"bob carol", std::nullopt},              // refused as a destination altogether
        {L"bob\r\nVia: x", std::nullopt},
        {L"", std::nullopt},
    };
    for (const auto& [text, uri] : cases) {
        // Cutting wide characters down to char only labels the trace; the call below gets the full
        // wide text.
        SCOPED_TRACE(std::string(text.begin(), text.end()));
        EXPECT_EQ(uri, AccountRequestUri(*account, text));
    }
}

TEST(AccountRules, RequestUrisThatAreOurs) {
    Settings s = ResolveSettings({{"account", "sip:alice@example.org"}}, {}, "login", nullptr);
    auto account = MakeAccount(s);
    ASSERT_TRUE(account);
    struct Case {
        const char* user;
        const char* host;
        bool ours;
    };
    // User and host are judged as a pair: "line" counts at our address but not at the domain,
    // while "alice" counts at both.
    const Case cases[] = {
        {"line", "192.0.2.10", true},      // our contact
        {"", "192.0.2.10", true},          // our address, no user
        {"alice", "192.0.2.10", true},     // the account's user at our address
        {"alice", "EXAMPLE.org", true},    // the address of record
        {"mallory", "192.0.2.10", false},
        {"mallory", "example.org", false},
        {"line", "example.org", false},
        {"alice", "elsewhere.org", false},
        {"alice", "192.0.2.11", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.ours, IsOurRequestUri(*account, "line", "192.0.2.10", c.user, c.host)) << c.user << "@" << c.host;
}

TEST(AccountRules, CallChallengesAreAnsweredOnlyInTheRegistrarsRealm) {
    Settings s = ResolveSettings({{"account", "sip:alice@example.org"}}, {}, "login", nullptr);
    auto account = MakeAccount(s);
    ASSERT_TRUE(account);
    EXPECT_TRUE(AnswersChallenge(*account, "", "example.org"));  // not registered yet: the domain
    EXPECT_FALSE(AnswersChallenge(*account, "", "evil.example"));
    EXPECT_TRUE(AnswersChallenge(*account, "voip.example.org", "voip.example.org"));
    // Once a registrar's realm is known it replaces the domain, which by itself no longer
    // qualifies.
    EXPECT_FALSE(AnswersChallenge(*account, "voip.example.org", "example.org"));
    // A challenge that carries no realm is not answered.
    EXPECT_FALSE(AnswersChallenge(*account, "example.org", nullptr));
}

TEST(AccountRules, RetriesBackOffToACapAndRefreshesComeBeforeTheEnd) {
    // The delay is 2 to the power of the attempt: 2, 4, up to 256 at the eighth. The ninth would
    // be 512, so the cap of 300 applies.
    EXPECT_EQ(2, RetryDelaySeconds(1, false));
    EXPECT_EQ(4, RetryDelaySeconds(2, false));
    EXPECT_EQ(256, RetryDelaySeconds(8, false));
    EXPECT_EQ(300, RetryDelaySeconds(9, false));
    // Doubling a thousand times would overflow any integer, so the cap has to hold without
    // computing the full power.
    EXPECT_EQ(300, RetryDelaySeconds(1000, false));
    EXPECT_EQ(300, RetryDelaySeconds(1, true));  // a refused password is not tried again soon
    // 600 and 120 are refreshed 60 seconds early, 10 at half its time, and 0 still waits one
    // second, so refreshes can't follow each other without pause.
    EXPECT_EQ(540, RefreshDelaySeconds(600));
    EXPECT_EQ(60, RefreshDelaySeconds(120));
    EXPECT_EQ(5, RefreshDelaySeconds(10));
    EXPECT_EQ(1, RefreshDelaySeconds(0));
}

}  // namespace
}  // namespace korvane::telephony
