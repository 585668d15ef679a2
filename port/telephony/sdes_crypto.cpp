/*
 * Turns the value of an a=crypto line into a tag, suite and key material, and back, and draws new
 * keys. Reading cuts the text from the left, tag, suite, then key, and gives nothing at the first
 * part that does not fit, so a caller holds a complete attribute or none. Writing joins the same
 * parts again. The base64 helpers serve both directions, and the suite table sets how long a key
 * must be. No state is kept between calls.
 */
#include "port/telephony/sdes_crypto.h"

#include <strings.h>
#include <sys/random.h>

#include <cstdint>
#include <vector>

#include "port/media/srtp_suites.h"

namespace korvane::telephony {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Padded base64 and nothing else; the unused bits of the last group must be zero, so
// that one key has one spelling.
bool DecodeBase64(std::string_view text, std::vector<std::uint8_t>* out) {
    // Non-empty and a multiple of four means at least four characters, so the look at the last but
    // one below stays in range.
    if (text.empty() || text.size() % 4 != 0) return false;
    size_t padding = 0;
    // Only the last two characters may be padding; an '=' further left reaches Sextet, which
    // refuses it.
    if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    out->clear();
    std::uint32_t bits = 0;
    for (size_t i = 0; i < text.size() - padding; ++i) {
        const int v = Sextet(text[i]);
        if (v < 0) return false;
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        if (i % 4 == 3) {
            out->push_back(static_cast<std::uint8_t>(bits >> 16));
            out->push_back(static_cast<std::uint8_t>(bits >> 8));
            out->push_back(static_cast<std::uint8_t>(bits));
            // Cleared after each full group, so that after the loop only the sextets of a padded
            // last group remain.
            bits = 0;
        }
    }
    if (padding == 2) {
        // Two sextets hold 12 bits, of which 8 are data. "TQ==" gives 19 and 16, so 1232: the low
        // four bits are zero and 1232 >> 4 is 77. "TR==" leaves a 1 there and is refused.
        if ((bits & 0xF) != 0) return false;
        out->push_back(static_cast<std::uint8_t>(bits >> 4));
    } else if (padding == 1) {
        // Three sextets hold 18 bits: two bytes and two unused bits.
        if ((bits & 0x3) != 0) return false;
        out->push_back(static_cast<std::uint8_t>(bits >> 10));
        out->push_back(static_cast<std::uint8_t>(bits >> 2));
    }
    return true;
}

std::string EncodeBase64(const std::vector<std::uint8_t>& in) {
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        // Bytes absent from the last group count as zero bits, the form DecodeBase64 insists on.
        std::uint32_t group = static_cast<std::uint32_t>(in[i]) << 16;
        if (i + 1 < in.size()) group |= static_cast<std::uint32_t>(in[i + 1]) << 8;
        if (i + 2 < in.size()) group |= in[i + 2];
        out += kAlphabet[(group >> 18) & 63];
        out += kAlphabet[(group >> 12) & 63];
        out += i + 1 < in.size() ? kAlphabet[(group >> 6) & 63] : '=';
        out += i + 2 < in.size() ? kAlphabet[group & 63] : '=';
    }
    return out;
}

}  // namespace

std::optional<CryptoAttribute> ParseCrypto(std::string_view value) {
    const size_t tagEnd = value.find(' ');
    // Nine digits at most, so the sum below cannot overflow an int.
    if (tagEnd == std::string_view::npos || tagEnd == 0 || tagEnd > 9) return std::nullopt;
    CryptoAttribute attribute;
    for (char c : value.substr(0, tagEnd)) {
        if (c < '0' || c > '9') return std::nullopt;
        attribute.tag = attribute.tag * 10 + (c - '0');
    }
    if (attribute.tag == 0) return std::nullopt;
    value.remove_prefix(tagEnd + 1);
    const size_t suiteEnd = value.find(' ');
    if (suiteEnd == std::string_view::npos) return std::nullopt;
    const media::SrtpSuite* suite = media::FindSrtpSuite(value.substr(0, suiteEnd));
    if (suite == nullptr) return std::nullopt;
    value.remove_prefix(suiteEnd + 1);
    // One inline key with neither lifetime nor MKI ('|'), no more keys (';'), and no
    // session parameters after it (' ').
    constexpr std::string_view kInline = "inline:";
    if (value.substr(0, kInline.size()) != kInline) return std::nullopt;
    value.remove_prefix(kInline.size());
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (value.find_first_of("|; \t") != std::string_view::npos) return std::nullopt;
    // The name is taken from the table, as TakeKeys compares suite names exactly.
    attribute.key.suite = std::string(suite->name);
    if (!DecodeBase64(value, &attribute.key.material) || attribute.key.material.size() != suite->keyLength)
        return std::nullopt;
    return attribute;
}

std::string FormatCrypto(const CryptoAttribute& attribute) {
    return std::to_string(attribute.tag) + " " + attribute.key.suite + " inline:" +
           EncodeBase64(attribute.key.material);
}

std::optional<media::MediaKey> FreshKey(std::string_view suite) {
    const media::SrtpSuite* known = media::FindSrtpSuite(suite);
    if (known == nullptr) return std::nullopt;
    media::MediaKey key{std::string(suite), std::vector<std::uint8_t>(known->keyLength)};
    size_t filled = 0;
    // getrandom may give fewer bytes than asked, so the rest is requested until the key is full; a
    // failure returns nothing rather than a partly filled key.
    while (filled < key.material.size()) {
        const ssize_t got = getrandom(key.material.data() + filled, key.material.size() - filled, 0);
        if (got <= 0) return std::nullopt;
        filled += static_cast<size_t>(got);
    }
    return key;
}

}  // namespace korvane::telephony
