/*
 * Holds the fixed table of SRTP suites and looks them up by name.
 */
#include "port/media/srtp_suites.h"

namespace korvane::media {

namespace {

// keyLength adds key and salt: 16 + 14 = 30 bytes for AES-128 counter mode, 16 + 12 = 28 for
// AES-128 GCM.
constexpr SrtpSuite kSuites[] = {
    {"AES_CM_128_HMAC_SHA1_80", "aes-128-icm", "hmac-sha1-80", 30},
    {"AES_CM_128_HMAC_SHA1_32", "aes-128-icm", "hmac-sha1-32", 30},
    {"AES_256_CM_HMAC_SHA1_80", "aes-256-icm", "hmac-sha1-80", 46},
    {"AES_256_CM_HMAC_SHA1_32", "aes-256-icm", "hmac-sha1-32", 46},
    // GCM authenticates by itself: no separate authentication.
    {"AEAD_AES_128_GCM", "aes-128-gcm", "null", 28},
    {"AEAD_AES_256_GCM", "aes-256-gcm", "null", 44},
};

}  // namespace

std::span<const SrtpSuite> SrtpSuites() { return kSuites; }

const SrtpSuite* FindSrtpSuite(std::string_view name) {
    // The pointer is into the static table, so callers may keep it.
    for (const SrtpSuite& suite : kSuites)
        if (suite.name == name) return &suite;
    return nullptr;
}

}  // namespace korvane::media
