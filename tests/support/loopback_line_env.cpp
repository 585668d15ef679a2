/*
 * Builds a fixed set of environment additions in which only user and address vary; port 0 lets
 * several lines run side by side.
 */
#include "loopback_line_env.h"

namespace korvane::test_support {

Env LoopbackLineEnv(const std::string& user, const std::string& address) {
    return {{"KORVANE_TELEPHONY_CONFIG", "/nonexistent/telephony.conf"},
            {"KORVANE_TELEPHONY_BIND_ADDRESS", address},
            {"KORVANE_TELEPHONY_SIP_PORT", "0"},
            {"KORVANE_TELEPHONY_USER", user},
            {"KORVANE_TELEPHONY_AUDIO", "test"},
            {"KORVANE_TELEPHONY_VIDEO_SOURCE", "test"}};
}

}  // namespace korvane::test_support
