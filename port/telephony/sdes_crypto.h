// a=crypto values (RFC 4568) as SDES-SRTP keys: ours written, the far end's read strictly.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "port/media/rtp_line.h"

namespace korvane::telephony {

struct CryptoAttribute {
    int tag = 0;
    media::MediaKey key;  // a suite of srtp_suites.h and material of its length
    bool operator==(const CryptoAttribute&) const = default;
};

// "<tag> <suite> inline:<key and salt, base64>", without a lifetime or MKI: the far end's
// defaults (2^31 packets, one key) are ours. Or nothing when the value is not one we
// take: a tag out of 1..999999999, a suite we do not have, base64 that is not strict or
// not the suite's length, a lifetime, an MKI, more key parameters or session parameters.
std::optional<CryptoAttribute> ParseCrypto(std::string_view value);

// The value of an a=crypto line for the attribute.
std::string FormatCrypto(const CryptoAttribute& attribute);

// A fresh random key for the named suite (which must be one of srtp_suites.h), or
// nothing when the system has no randomness to give.
std::optional<media::MediaKey> FreshKey(std::string_view suite);

}  // namespace korvane::telephony
