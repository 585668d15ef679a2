// libre's own lines reach standard error through our logger: its debug module at the
// levels it gives them, and what it writes there directly as warnings.
#include "port/telephony/libre_log.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "port/telephony/libre.h"
#include "tests/support/stderr_capture.h"

// Text written through libre's dbg_printf and re_fprintf has to reach standard error as "korvane:
// libre ..." lines, or not at all when our log level is stricter. The fixture's tests call
// RouteLibreDiagnostics() first, then set a level, open a StderrCapture, write through libre and
// compare the captured text exactly. The level outlives a test, so the fixture puts it back.
#define DEBUG_MODULE "test"
// re_dbg.h reads both macros as it is included, so they must be defined above it.
#define DEBUG_LEVEL 7
#include <re_dbg.h>

namespace korvane::telephony::testing {
namespace {

using base::Level;
using test_support::StderrCapture;

class LibreLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_before = base::LogLevel();
        RouteLibreDiagnostics();
    }
    void TearDown() override { base::SetLogLevel(m_before); }

private:
    Level m_before = Level::Info;
};

TEST(LibreLevels, MapToOurs) {
    const std::pair<int, Level> cases[] = {
        {DBG_EMERG, Level::Error},  {DBG_ALERT, Level::Error}, {DBG_CRIT, Level::Error}, {DBG_ERR, Level::Error},
        {DBG_WARNING, Level::Warning}, {DBG_NOTICE, Level::Info}, {DBG_INFO, Level::Info}, {DBG_DEBUG, Level::Debug},
    };
    for (const auto& [libre, ours] : cases) {
        SCOPED_TRACE(libre);
        EXPECT_EQ(ours, LevelOfLibre(libre));
    }
}

TEST_F(LibreLogTest, DebugModuleLinesKeepTheirLevels) {
    // Each level passes its own lines and graver ones: the notice shows at Info, the debug line
    // needs Debug, and Error drops even the warning.
    const struct {
        Level level;
        const char* expected;
    } cases[] = {
        {Level::Debug,
         "korvane: libre sipsess: lost 1\nkorvane: libre sip: noted 2\nkorvane: libre tcp: traced 3\n"},
        {Level::Info, "korvane: libre sipsess: lost 1\nkorvane: libre sip: noted 2\n"},
        {Level::Error, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.level));
        base::SetLogLevel(c.level);
        StderrCapture capture;
        dbg_printf(DBG_WARNING, "sipsess: lost %d\n", 1);
        dbg_printf(DBG_NOTICE, "sip: noted %d\n", 2);
        dbg_printf(DBG_DEBUG, "tcp: traced %d\n", 3);
        EXPECT_EQ(c.expected, capture.Text());
    }
}

TEST_F(LibreLogTest, WhatLibreWritesToStandardErrorBecomesWarnings) {
    base::SetLogLevel(Level::Info);
    {
        StderrCapture capture;
        // As its SIP transport reports a datagram it cannot decode.
        re_fprintf(stderr, "sip: msg decode err: %m\n", EBADMSG);
        // A line written in pieces is one line.
        re_fprintf(stderr, "%08x ", 0x2a);
        re_fprintf(stderr, " %02x", 0xff);
        // The line ends only with this newline, so the pieces join; the two spaces before "ff" are
        // the first piece's last character and the second's first.
        re_fprintf(stderr, "\n");
        EXPECT_EQ("korvane: libre sip: msg decode err: Bad message\nkorvane: libre 0000002a  ff\n", capture.Text());
    }
    {
        base::SetLogLevel(Level::Error);
        StderrCapture capture;
        re_fprintf(stderr, "sip: msg decode err: %m\n", EBADMSG);
        EXPECT_EQ("", capture.Text());
    }
    // Other streams get the text as it is.
    std::FILE* file = std::tmpfile();
    ASSERT_NE(nullptr, file);
    // The return value counts the formatted text: 9 letters, a space, 2 digits and the newline
    // make 13.
    EXPECT_EQ(13, re_fprintf(file, "%s %u\n", "unchanged", 42u));
    std::rewind(file);
    char buf[64] = {};
    std::fread(buf, 1, sizeof buf - 1, file);
    std::fclose(file);
    EXPECT_STREQ("unchanged 42\n", buf);
}

}  // namespace
}  // namespace korvane::telephony::testing
