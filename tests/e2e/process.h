// A child process of an end-to-end test (see test_support::ChildProcess) whose
// transcript is printed, each line tagged, if the test failed.
#pragma once

#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace korvane::e2e {

using test_support::Containing;
using test_support::Env;
using test_support::Stream;

class Process final : public test_support::ChildProcess {
public:
    // argv[0] is searched in PATH. With quietStdout its standard output is dropped
    // (programs that paint screens).
    Process(std::string tag, std::vector<std::string> argv, Env env = {}, bool quietStdout = false);
    ~Process();

private:
    std::string m_tag;
};

}  // namespace korvane::e2e
