// The SRTP suites Korvane encrypts with: their names in SDP (RFC 4568, 6188, 7714) and
// what srtpenc and srtpdec call their cipher and authentication.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace korvane::media {

struct SrtpSuite {
    std::string_view name;  // as a=crypto writes it
    const char* cipher;     // srtpenc's rtp-cipher nick
    const char* auth;       // its rtp-auth nick
    std::size_t keyLength;  // master key and salt, in bytes
};

// In our order of preference: what our offers list, first to last.
std::span<const SrtpSuite> SrtpSuites();

// The suite of that name (exactly as written), or null for one we do not take.
const SrtpSuite* FindSrtpSuite(std::string_view name);

}  // namespace korvane::media
