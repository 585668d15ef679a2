// The environment of a Korvane telephony line of its own on loopback.
#pragma once

#include <string>

#include "child_process.h"

namespace korvane::test_support {

// No configuration file, SIP on any free port of the loopback address (127.0.0.1
// unless given; an empty one leaves bind_address at its default, every address) as
// user, and the test tone and picture as its media.
Env LoopbackLineEnv(const std::string& user, const std::string& address = "127.0.0.1");

}  // namespace korvane::test_support
