// The environment of a Korvane telephony line of its own on loopback.
#pragma once

#include <string>

#include "child_process.h"

namespace korvane::test_support {

// No configuration file, SIP on any free port of 127.0.0.1 as user, and the test
// tone and picture as its media.
Env LoopbackLineEnv(const std::string& user);

}  // namespace korvane::test_support
