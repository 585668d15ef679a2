#include "loopback_line_env.h"

namespace korvane::test_support {

Env LoopbackLineEnv(const std::string& user) {
    return {{"KORVANE_TELEPHONY_CONFIG", "/nonexistent/telephony.conf"},
            {"KORVANE_TELEPHONY_BIND_ADDRESS", "127.0.0.1"},
            {"KORVANE_TELEPHONY_SIP_PORT", "0"},
            {"KORVANE_TELEPHONY_USER", user},
            {"KORVANE_TELEPHONY_AUDIO", "test"},
            {"KORVANE_TELEPHONY_VIDEO_SOURCE", "test"}};
}

}  // namespace korvane::test_support
