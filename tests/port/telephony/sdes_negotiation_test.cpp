// SDES-SRTP in the SDP: our a=crypto lines and profiles in each encryption mode, the far
// end's keys read strictly, and what offers and answers with and without keys come to.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "port/media/srtp_suites.h"
#include "port/telephony/sdes_crypto.h"
#include "port/telephony/sdp_negotiation.h"
#include "tests/support/socket_address.h"

namespace korvane::telephony::testing {
namespace {

using media::MediaAbilities;

// The fixed ports let the tests match the start of whole m-lines, "m=audio 20000 " and "m=video
// 20002 ". srtp is set after All() so that it can be switched off alone, to see what each mode
// does where SRTP cannot be had.
LocalMedia Local(MediaEncryption encryption, bool srtp = true, LocalMedia::Retry retry = LocalMedia::Retry::None) {
    LocalMedia local;
    local.address = test_support::Ipv4Address("127.0.0.1", 0);
    local.audioPort = 20000;
    local.videoPort = 20002;
    local.abilities = MediaAbilities::All();
    local.abilities.srtp = srtp;
    local.encryption = encryption;
    local.retry = retry;
    return local;
}

std::string Sdp(const std::string& media) {
    return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n" + media;
}

// The m-line of that media in the text, with the attributes that follow it.
std::string Section(const std::string& sdp, const std::string& media) {
    size_t start = sdp.find("m=" + media + " ");
    // An empty section fails the callers' check that the m-line stands at position 0, so a missing
    // media line does not go unnoticed.
    if (start == std::string::npos) return "";
    size_t end = sdp.find("\r\nm=", start);
    // end points at the CRLF before the next m-line, and the + 2 keeps it, so the section's last
    // attribute is still a whole line. The last section has no m-line after it and takes the rest
    // of the text.
    return sdp.substr(start, end == std::string::npos ? std::string::npos : end - start + 2);
}

std::vector<std::string> CryptoLines(const std::string& section) {
    std::vector<std::string> found;
    // The 9 is the length of "a=crypto:", and searching on from at + 1 avoids finding the same
    // line again. The values keep the order of the text, which the offer test relies on to match
    // value i with tag i + 1.
    for (size_t at = section.find("a=crypto:"); at != std::string::npos; at = section.find("a=crypto:", at + 1))
        found.push_back(section.substr(at + 9, section.find("\r\n", at) - at - 9));
    return found;
}

// 30 bytes 0..29, the length of the AES_CM_128 suites' key and salt.
const std::string kKey30 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd";
// 46 bytes 0..45, the AES_256_CM suites'.
const std::string kKey46 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLQ==";

// These are the bytes that kKey30 and kKey46 carry in base64, so a key read from either can be
// compared whole. Past 255 the values would start again at 0.
std::vector<std::uint8_t> Counting(size_t n) {
    std::vector<std::uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i);
    return bytes;
}

TEST(SdesCrypto, TakesOnlyAttributesItCanKeyExactlyAsWritten) {
    struct Case {
        const char* value;
        int tag;  // 0: refused
        const char* suite;
        size_t length;
    };
    // Four base64 characters carry three bytes, so 40 without padding give 30, and 40 ending in ==
    // give 28. In the row on stray bits the last character x has the value 49, binary 110001: two
    // of its bits finish the last byte and the other four must be zero. With w, 110000, the same
    // 28 bytes are accepted.
    const Case cases[] = {
        {"1 AES_CM_128_HMAC_SHA1_80 inline:" "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd", 1, "AES_CM_128_HMAC_SHA1_80", 30},
        {"7 AES_CM_128_HMAC_SHA1_32 inline:" "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd", 7, "AES_CM_128_HMAC_SHA1_32", 30},
        {"3 AES_256_CM_HMAC_SHA1_80 inline:"
         "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLQ==", 3, "AES_256_CM_HMAC_SHA1_80", 46},
        {"4 AEAD_AES_128_GCM inline:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGw==", 4, "AEAD_AES_128_GCM", 28},
        {"1 AES_CM_128_HMAC_SHA1_80 inline:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd ", 1,
         "AES_CM_128_HMAC_SHA1_80", 30},
        // Refused: each breaks one rule.
        {"1 AES_CM_128_HMAC_SHA1_80 inline:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGx", 0, "", 0},  // 29 bytes
        {"1 AES_CM_128_HMAC_SHA1_80 inline:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaG*wd", 0, "", 0},
        {"1 AES_CM_128_HMAC_SHA1_80 inline:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", 0, "", 0},  // 32
        {"1 AEAD_AES_128_GCM inline:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGx==", 0, "", 0},  // stray bits
        {"1 F8_128_HMAC_SHA1_80 inline:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd", 0, "", 0},
        {"1 aes_cm_128_hmac_sha1_80 inline:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd", 0, "", 0},
        {"1 AES_CM_128_HMAC_SHA1_80 inline:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd|2^20", 0, "", 0},
        {"1 AES_CM_128_HMAC_SHA1_80 inline:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd|1:4", 0, "", 0},
        {"1 AES_CM_128_HMAC_SHA1_80 inline:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd;inline:"
         "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd", 0, "", 0},
        {"1 AES_CM_128_HMAC_SHA1_80 inline:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd UNENCRYPTED_SRTP", 0, "", 0},
        {"1 AES_CM_128_HMAC_SHA1_80 AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd", 0, "", 0},
        {"0 AES_CM_128_HMAC_SHA1_80 inline:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd", 0, "", 0},
        {"x AES_CM_128_HMAC_SHA1_80 inline:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd", 0, "", 0},
        {"1 AES_CM_128_HMAC_SHA1_80 inline:", 0, "", 0},
        {"1 AES_CM_128_HMAC_SHA1_80", 0, "", 0},
        {"", 0, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        std::optional<CryptoAttribute> parsed = ParseCrypto(c.value);
        // 0 can mark a refused row because an attribute with tag 0 is itself among the refused
        // ones, so no accepted row needs it.
        if (c.tag == 0) {
            EXPECT_FALSE(parsed);
            continue;
        }
        ASSERT_TRUE(parsed);
        EXPECT_EQ(c.tag, parsed->tag);
        EXPECT_EQ(c.suite, parsed->key.suite);
        EXPECT_EQ(Counting(c.length), parsed->key.material);
    }
}

TEST(SdesCrypto, FreshKeysAreRandomOfTheSuitesLengthAndReadBackAsWritten) {
    for (const media::SrtpSuite& suite : media::SrtpSuites()) {
        SCOPED_TRACE(std::string(suite.name));
        std::optional<media::MediaKey> a = FreshKey(suite.name), b = FreshKey(suite.name);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(suite.keyLength, a->material.size());
        // Two draws for one suite must differ: a fixed or forgotten fill would give the same bytes
        // twice, and at these lengths chance will not.
        EXPECT_NE(a->material, b->material);
        const CryptoAttribute written{12, *a};
        // Tag 12 makes the round trip cover a tag of two digits. ParseCrypto returns an optional,
        // and an empty one is unequal to any attribute, so a text that does not parse back fails
        // here too.
        EXPECT_EQ(written, ParseCrypto(FormatCrypto(written)));
    }
    EXPECT_FALSE(FreshKey("NULL"));
}

TEST(SdesOffer, KeysAndProfilesFollowTheEncryptionMode) {
    struct Case {
        const char* name;
        MediaEncryption mode;
        bool srtp;
        bool refused;
        const char* audioProfile;
        const char* videoProfile;
        bool keys;
        LocalMedia::Retry retry = LocalMedia::Retry::None;
    };
    // Best effort first offers the plain profiles with keys, so a far end that knows no SDES can
    // still answer in the clear; its two retries put the keys under secure profiles. Required
    // differs by media: RTP/SAVP for audio, RTP/SAVPF for video. Without SRTP best effort drops
    // the keys, and required has nothing left to offer.
    const Case cases[] = {
        {"best effort again after a 488", MediaEncryption::BestEffort, true, false, "RTP/SAVP", "RTP/SAVP", true,
         LocalMedia::Retry::Savp},
        {"and once more", MediaEncryption::BestEffort, true, false, "RTP/SAVPF", "RTP/SAVPF", true,
         LocalMedia::Retry::Savpf},
        {"best effort keeps the plain profiles", MediaEncryption::BestEffort, true, false, "RTP/AVP", "RTP/AVP", true},
        {"required offers the secure ones", MediaEncryption::Required, true, false, "RTP/SAVP", "RTP/SAVPF", true},
        {"none offers no keys", MediaEncryption::None, true, false, "RTP/AVP", "RTP/AVP", false},
        {"best effort without SRTP offers in the clear", MediaEncryption::BestEffort, false, false, "RTP/AVP",
         "RTP/AVP", false},
        {"required without SRTP offers nothing", MediaEncryption::Required, false, true, "", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto built = BuildOffer(Local(c.mode, c.srtp, c.retry), {7, 3});
        if (c.refused) {
            ASSERT_TRUE(std::holds_alternative<Refusal>(built));
            EXPECT_EQ(Refusal::NotAcceptable, std::get<Refusal>(built));
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<SdpOffer>(built));
        const SdpOffer& offer = std::get<SdpOffer>(built);
        for (const auto& [media, profile] : {std::pair{"audio", c.audioProfile}, std::pair{"video", c.videoProfile}}) {
            SCOPED_TRACE(media);
            const std::string section = Section(offer.text, media);
            // "2000" with "0 " or "2 " gives the port of that line, 20000 or 20002. The blank
            // after the profile matters: without it a check for RTP/SAVP would also accept
            // RTP/SAVPF.
            EXPECT_EQ(0u, section.find(std::string("m=") + media + " 2000" + (media[0] == 'a' ? "0 " : "2 ") +
                                       profile + " "))
                << section;
            const std::vector<std::string> crypto = CryptoLines(section);
            if (!c.keys) {
                EXPECT_TRUE(crypto.empty());
                continue;
            }
            // Every suite, tagged in our order, with the key the kept offer remembers.
            const LocalLine& kept = offer.lines[media[0] == 'a' ? 0 : 1];
            ASSERT_EQ(media::SrtpSuites().size(), crypto.size());
            ASSERT_EQ(crypto.size(), kept.crypto.size());
            for (size_t i = 0; i < crypto.size(); ++i) {
                std::optional<CryptoAttribute> parsed = ParseCrypto(crypto[i]);
                ASSERT_TRUE(parsed) << crypto[i];
                EXPECT_EQ(static_cast<int>(i + 1), parsed->tag);
                EXPECT_EQ(media::SrtpSuites()[i].name, parsed->key.suite);
                // The kept offer must hold exactly what was sent, because TakeAnswer is given only
                // this offer and has to find our key for the tag the answer names.
                EXPECT_EQ(kept.crypto[i], *parsed);
            }
        }
        if (c.keys) {
            // In counter mode two streams under one key can run into the same keystream, so audio
            // and video must not share one. Both lines offer the suites in the same order, so
            // comparing entry 0 of each compares keys of one suite.
            EXPECT_NE(offer.lines[0].crypto[0].key, offer.lines[1].crypto[0].key) << "a key per line";
        }
    }
    // The video line keeps its feedback in the plain profile.
    EXPECT_NE(std::string::npos,
              Section(std::get<SdpOffer>(BuildOffer(Local(MediaEncryption::BestEffort), {7, 3})).text, "video")
                  .find("a=rtcp-fb:* nack"));
}

const std::string kAesCm80 = "1 AES_CM_128_HMAC_SHA1_80 inline:" + kKey30;

TEST(SdesAnswer, EncryptsWhatBothCanAndRefusesWhatMustBeButCannot) {
    struct Case {
        const char* name;
        MediaEncryption mode;
        std::string offer;
        bool refused;
        const char* suite;  // the audio line's keys; empty: in the clear
        int tag;
        const char* profile;  // of our answer's audio line
    };
    auto audio = [](const std::string& profile, const std::vector<std::string>& crypto) {
        std::string m = "m=audio 40000 " + profile + " 0\r\n";
        for (const std::string& c : crypto) m += "a=crypto:" + c + "\r\n";
        return Sdp(m);
    };
    const std::string aes256 = "5 AES_256_CM_HMAC_SHA1_80 inline:" + kKey46;
    const std::string bad64 = "1 AES_CM_128_HMAC_SHA1_80 inline:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaG*wd";
    const std::string withMki = "2 AES_CM_128_HMAC_SHA1_80 inline:" + kKey30 + "|1:4";
    const std::string unknown = "3 SEED_CTR_128_HMAC_SHA1_80 inline:" + kKey30;
    const std::string shortKey = "4 AES_256_CM_HMAC_SHA1_80 inline:" + kKey30;
    // In the row with several keys the tags tell which was picked: bad64, withMki, unknown and
    // shortKey, whose 30 bytes are too few for a suite that needs 46, are passed over, and aes256
    // wins with tag 5 although kAesCm80 behind it is usable too. With no usable key the profile
    // decides under best effort: RTP/AVP falls back to the clear, RTP/SAVP is refused.
    const Case cases[] = {
        {"plain profile with a key", MediaEncryption::BestEffort, audio("RTP/AVP", {kAesCm80}), false,
         "AES_CM_128_HMAC_SHA1_80", 1, "RTP/AVP"},
        {"secure profile, first usable of several", MediaEncryption::BestEffort,
         audio("RTP/SAVP", {bad64, withMki, unknown, shortKey, aes256, kAesCm80}), false, "AES_256_CM_HMAC_SHA1_80", 5,
         "RTP/SAVP"},
        {"secure feedback profile", MediaEncryption::Required, audio("RTP/SAVPF", {kAesCm80}), false,
         "AES_CM_128_HMAC_SHA1_80", 1, "RTP/SAVPF"},
        {"plain offer to best effort", MediaEncryption::BestEffort, audio("RTP/AVP", {}), false, "", 0, "RTP/AVP"},
        {"plain offer whose keys are all unusable", MediaEncryption::BestEffort,
         audio("RTP/AVP", {bad64, withMki, unknown}), false, "", 0, "RTP/AVP"},
        {"keys offered to a line with encryption off", MediaEncryption::None, audio("RTP/AVP", {kAesCm80}), false, "",
         0, "RTP/AVP"},
        {"plain offer when encryption is required", MediaEncryption::Required, audio("RTP/AVP", {}), true, "", 0, ""},
        {"secure profile with no usable key", MediaEncryption::BestEffort,
         audio("RTP/SAVP", {bad64, withMki, unknown, shortKey}), true, "", 0, ""},
        {"secure profile without keys", MediaEncryption::Required, audio("RTP/SAVP", {}), true, "", 0, ""},
        {"secure profile with encryption off", MediaEncryption::None, audio("RTP/SAVP", {kAesCm80}), true, "", 0,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = AnswerOffer(Local(c.mode), {7, 3}, c.offer);
        if (c.refused) {
            ASSERT_TRUE(std::holds_alternative<Refusal>(outcome));
            EXPECT_EQ(Refusal::NotAcceptable, std::get<Refusal>(outcome));
            continue;
        }
        // The streamed std::get runs only when the assertion fails; on success the variant holds
        // no Refusal and the call would throw.
        ASSERT_TRUE(std::holds_alternative<AnsweredOffer>(outcome)) << int(std::get<Refusal>(outcome));
        const AnsweredOffer& answered = std::get<AnsweredOffer>(outcome);
        const NegotiatedLine& line = answered.agreed.audio;
        ASSERT_TRUE(line.agreed);
        const std::string section = Section(answered.answer, "audio");
        EXPECT_EQ(0u, section.find(std::string("m=audio 20000 ") + c.profile + " ")) << section;
        const std::vector<std::string> crypto = CryptoLines(section);
        if (std::string(c.suite).empty()) {
            EXPECT_TRUE(line.line.keys.empty());
            EXPECT_TRUE(crypto.empty()) << section;
            // A line agreed in the clear has to carry its reason, not merely lack keys.
            EXPECT_FALSE(line.clearBecause.empty());
            continue;
        }
        // Ours in the answer under the offer's tag, theirs as offered.
        ASSERT_EQ(2u, line.line.keys.size());
        ASSERT_EQ(1u, crypto.size());
        std::optional<CryptoAttribute> ours = ParseCrypto(crypto[0]);
        ASSERT_TRUE(ours);
        EXPECT_EQ(c.tag, ours->tag);
        EXPECT_EQ(c.suite, ours->key.suite);
        // Each side encrypts with a key of its own, so an encrypted line holds two: keys[0] is
        // ours, the one written into our answer, and keys[1] is theirs.
        EXPECT_EQ(ours->key, line.line.keys[0]);
        EXPECT_EQ(c.suite, line.line.keys[1].suite);
        // Each usable key in the table is a Counting one, of 30 or 46 bytes, so taking the size
        // from the key itself serves both.
        EXPECT_EQ(Counting(line.line.keys[1].material.size()), line.line.keys[1].material);
        EXPECT_NE(line.line.keys[0].material, line.line.keys[1].material);
    }
}

TEST(SdesAnswer, AVideoLineThatCannotBeEncryptedIsRefusedAloneWhenRequired) {
    const std::string offer = Sdp("m=audio 40000 RTP/SAVP 0\r\na=crypto:" + kAesCm80 +
                                  "\r\nm=video 40002 RTP/AVP 97\r\na=rtpmap:97 VP8/90000\r\n");
    // Unlike the refused offers above, which have audio alone, this one still has a line that can
    // be agreed, so the call goes on without the other.
    auto outcome = AnswerOffer(Local(MediaEncryption::Required), {7, 3}, offer);
    ASSERT_TRUE(std::holds_alternative<AnsweredOffer>(outcome));
    const AnsweredOffer& answered = std::get<AnsweredOffer>(outcome);
    EXPECT_EQ(2u, answered.agreed.audio.line.keys.size());
    EXPECT_FALSE(answered.agreed.video.agreed);
    // Port 0 is how an answer rejects a media line. The line itself must remain, because an answer
    // has one m-line for each in the offer, in the same order.
    EXPECT_EQ(0u, Section(answered.answer, "video").find("m=video 0 ")) << answered.answer;
}

TEST(SdesTakeAnswer, TakesTheKeyOfTheSuiteTheAnswerPicked) {
    struct Case {
        const char* name;
        MediaEncryption mode;
        std::string crypto;  // the answer's audio a=crypto value; empty: none
        std::string profile;
        bool refused;
        int ourTag;  // the key of ours now in use; 0: in the clear
    };
    const std::string theirs32 = "2 AES_CM_128_HMAC_SHA1_32 inline:" + kKey30;
    // Among these rows only an answer with no a=crypto at all leaves best effort in the clear. One
    // with a crypto line we cannot use is refused, unlike a plain offer with unusable keys, which
    // is answered in the clear. The malformed row's AAEC is 3 bytes where the suite needs 30.
    const Case cases[] = {
        {"the first suite", MediaEncryption::BestEffort, kAesCm80, "RTP/AVP", false, 1},
        {"the second suite", MediaEncryption::Required, theirs32, "RTP/SAVP", false, 2},
        {"a plain answer to best effort", MediaEncryption::BestEffort, "", "RTP/AVP", false, 0},
        {"a plain answer to required", MediaEncryption::Required, "", "RTP/SAVP", true, 0},
        {"a tag we never offered", MediaEncryption::BestEffort, "9 AES_CM_128_HMAC_SHA1_80 inline:" + kKey30,
         "RTP/AVP", true, 0},
        {"our tag with another suite", MediaEncryption::BestEffort, "1 AES_CM_128_HMAC_SHA1_32 inline:" + kKey30,
         "RTP/AVP", true, 0},
        {"a malformed key", MediaEncryption::BestEffort, "1 AES_CM_128_HMAC_SHA1_80 inline:AAEC", "RTP/AVP", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto built = BuildOffer(Local(c.mode), {7, 3});
        ASSERT_TRUE(std::holds_alternative<SdpOffer>(built));
        const SdpOffer& offer = std::get<SdpOffer>(built);
        const std::string answer = Sdp("m=audio 40000 " + c.profile + " 0\r\n" +
                                       (c.crypto.empty() ? "" : "a=crypto:" + c.crypto + "\r\n"));
        // TakeAnswer gets no LocalMedia, so what the mode demands of an answer has to come from
        // the offer built above.
        auto outcome = TakeAnswer(offer, answer);
        if (c.refused) {
            ASSERT_TRUE(std::holds_alternative<Refusal>(outcome));
            EXPECT_EQ(Refusal::NotAcceptable, std::get<Refusal>(outcome));
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<Negotiated>(outcome)) << int(std::get<Refusal>(outcome));
        const NegotiatedLine& line = std::get<Negotiated>(outcome).audio;
        ASSERT_TRUE(line.agreed);
        if (c.ourTag == 0) {
            EXPECT_TRUE(line.line.keys.empty());
            EXPECT_FALSE(line.clearBecause.empty());
            continue;
        }
        ASSERT_EQ(2u, line.line.keys.size());
        // Tags count from 1 and the list from 0, so tag 2 takes crypto[1]. Comparing the whole key
        // also catches the right suite name used with the material of another entry.
        EXPECT_EQ(offer.lines[0].crypto[c.ourTag - 1].key, line.line.keys[0]);
        EXPECT_EQ(Counting(30), line.line.keys[1].material);
        EXPECT_EQ(line.line.keys[0].suite, line.line.keys[1].suite);
    }
}

}  // namespace
}  // namespace korvane::telephony::testing
