/*
 * Checks what the logger writes to stderr: which levels pass the threshold, how one line is put
 * together, and that lines from several threads stay whole. The tests within this process set the
 * threshold with SetLogLevel, then log while a StderrCapture holds the output, and compare the
 * exact text. The environment's choice of level is checked from outside, by running a small
 * program and reading its stderr, and the parsing of level names is checked directly.
 */
#include "port/base/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/stderr_capture.h"

namespace korvane::base {
namespace {

using test_support::StderrCapture;

// The threshold is shared by the whole process, so each test puts back the level it found;
// otherwise a test that ends at Error would hide lines from the next.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override { m_before = LogLevel(); }
    void TearDown() override { SetLogLevel(m_before); }
    Level m_before = Level::Info;
};

TEST_F(LogTest, LevelHidesWhatIsBelowIt) {
    struct Case {
        Level threshold;
        const char* expected;
    } cases[] = {
        {Level::Debug, "korvane: t debug\nkorvane: t info\nkorvane: t warning\nkorvane: t error\n"},
        {Level::Info, "korvane: t info\nkorvane: t warning\nkorvane: t error\n"},
        {Level::Warning, "korvane: t warning\nkorvane: t error\n"},
        {Level::Error, "korvane: t error\n"},
    };
    for (const Case& c : cases) {
        SetLogLevel(c.threshold);
        // A new capture for each case keeps the lines of one threshold out of the next comparison.
        StderrCapture capture;
        Log(Level::Debug, "t", "debug");
        Log(Level::Info, "t", "info");
        Log(Level::Warning, "t", "warning");
        Log(Level::Error, "t", "error");
        EXPECT_EQ(capture.Text(), c.expected) << static_cast<int>(c.threshold);
    }
}

TEST_F(LogTest, LineStartsWithTheComponentAndEndsOnce) {
    SetLogLevel(Level::Info);
    // Carriage return and line feed each become one space, hence the two spaces in the forged
    // case. An empty component leaves no gap after the prefix. A null expectation is built from
    // the parts below, so the 10000 characters must come out uncut.
    struct Case {
        const char* component;
        std::string message;
        const char* expected;
    } cases[] = {
        {"telephony", "line sip:alice@192.0.2.10:5060", "korvane: telephony line sip:alice@192.0.2.10:5060\n"},
        {"media:", "no GStreamer element \"vp8enc\"", "korvane: media: no GStreamer element \"vp8enc\"\n"},
        {"", "no application object", "korvane: no application object\n"},
        // A reason phrase from the network cannot start a line of its own.
        {"telephony", "account a: 401 x\r\nkorvane: telephony line forged", "korvane: telephony account a: 401 x  korvane: telephony line forged\n"},
        {"t", std::string(10000, 'x'), nullptr},
    };
    for (const Case& c : cases) {
        StderrCapture capture;
        Log(Level::Info, c.component, "%s", c.message.c_str());
        std::string expected = c.expected ? c.expected : "korvane: " + std::string(c.component) + " " + c.message + "\n";
        EXPECT_EQ(capture.Text(), expected);
    }
}

TEST_F(LogTest, ThreadsWriteWholeLines) {
    SetLogLevel(Level::Info);
    constexpr int kThreads = 8, kLines = 400;
    const std::string filler(300, '.');
    StderrCapture capture;
    {
        // The threads join as this block closes, so every line is written before the capture is
        // read.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([t, &filler] {
                for (int i = 0; i < kLines; ++i) Log(Level::Warning, "t", "%d %d %s end", t, i, filler.c_str());
            });
    }
    std::istringstream lines(capture.Text());
    std::vector<int> next(kThreads, 0);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "korvane: t %d %d", &t, &i), 2) << line;
        // This must stop the test, since t indexes the vector of expected numbers next.
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        EXPECT_EQ(i, next[t]++) << "a thread's lines keep their order";
        // The scan above reads only the two numbers; comparing the full line also finds a torn or
        // mixed tail.
        EXPECT_EQ(line, "korvane: t " + std::to_string(t) + " " + std::to_string(i) + " " + filler + " end");
    }
    // A thread's missing last lines would leave no gap in its numbers, so only the total of 3200
    // shows them.
    EXPECT_EQ(count, kThreads * kLines);
}

// The level is read from the environment once, so each case is a process of its own.
TEST(LogLevelSetting, TheEnvironmentChoosesWhatIsShown) {
    using test_support::ChildProcess;
    const std::vector<std::string> all = {"korvane: t debug", "korvane: t info", "korvane: t warning",
                                          "korvane: t error"};
    // An empty value gives info without the complaint that an unknown word draws.
    struct Case {
        const char* value;
        std::vector<std::string> lines;
    } cases[] = {
        {"", {all[1], all[2], all[3]}},
        {"debug", all},
        {"WARNING", {all[2], all[3]}},
        {"error", {all[3]}},
        {"loud", {"korvane: KORVANE_LOG_LEVEL is not debug, info, warning or error; using info", all[1], all[2], all[3]}},
    };
    for (const Case& c : cases) {
        ChildProcess::Options options;
        options.argv = {KORVANE_LOG_LEVELS_CHILD};
        options.env = {{"KORVANE_LOG_LEVEL", c.value}};
        ChildProcess child(options);
        ASSERT_TRUE(child.Started());
        EXPECT_EQ(child.Wait(std::chrono::seconds(10)), 0);
        // Comes before the reading, which waits 0 ms for each line.
        child.Finish();
        std::vector<std::string> lines;
        while (auto line = child.ReadLine(test_support::Stream::Err, std::chrono::milliseconds(0)))
            lines.push_back(line->text);
        EXPECT_EQ(lines, c.lines) << "KORVANE_LOG_LEVEL=" << c.value;
    }
}

// Names match whole and in either case: "warn" is too short, "infos" too long.
TEST(LogLevelText, NamesTheFourLevels) {
    struct Case {
        const char* text;
        std::optional<Level> level;
    } cases[] = {
        {"debug", Level::Debug}, {"INFO", Level::Info},   {"Warning", Level::Warning}, {"error", Level::Error},
        {"", std::nullopt},      {"warn", std::nullopt},  {"infos", std::nullopt},     {"0", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseLevel(c.text), c.level) << c.text;
}

}  // namespace
}  // namespace korvane::base
