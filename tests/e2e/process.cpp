/*
 * Adds to a child process a tag and a destructor that prints its transcript when the running test
 * has failed.
 */
#include "process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <utility>

namespace korvane::e2e {

Process::Process(std::string tag, std::vector<std::string> argv, Env env, bool quietStdout)
    : ChildProcess({.argv = std::move(argv),
                    .env = std::move(env),
                    .out = quietStdout ? test_support::Route::Discard : test_support::Route::Read,
                    .err = test_support::Route::Read,
                    .keepRead = std::nullopt}),
      m_tag(std::move(tag)) {}

Process::~Process() {
    // Finish() comes before Transcript() is read; the text is then joined and written in one call.
    Finish();
    if (!::testing::Test::HasFailure()) return;
    std::string all;
    for (const std::string& line : Transcript()) all += "[" + m_tag + "] " + line + "\n";
    std::fputs(all.c_str(), stderr);
}

}  // namespace korvane::e2e
