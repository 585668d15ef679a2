// The codec registry as tables: what each entry answers to a far end's parameters, what
// holds for every entry (numbers, names, elements), and that the pipeline text each
// builds is what GStreamer takes.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "port/media/codecs.h"
#include "port/media/elements.h"

namespace korvane::media {
namespace {

TEST(Codecs, AnswerTheFarEndsParametersByTheirOwnRules) {
    struct Case {
        const char* codec;
        const char* farEnd;
        std::string answer;  // our fmtp in reply
        bool inbandFec;
    };
    const Case cases[] = {
        {"opus", "minptime=10;useinbandfec=1", "minptime=10;useinbandfec=1", true},
        {"opus", "useinbandfec=1", "minptime=10;useinbandfec=1", true},
        {"opus", "maxplaybackrate=16000; useinbandfec=1", "minptime=10;useinbandfec=1", true},
        {"opus", "useinbandfec=0", "minptime=10;useinbandfec=1", false},
        {"opus", "useinbandfec=10", "minptime=10;useinbandfec=1", false},
        {"opus", "xuseinbandfec=1", "minptime=10;useinbandfec=1", false},
        {"opus", "", "minptime=10;useinbandfec=1", false},
        {"PCMU", "useinbandfec=1", "", false},
        {"PCMA", "", "", false},
        {"VP8", "max-fr=30;max-fs=3600", "", false},
        {"G722", "bitrate=64000", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.codec) + " " + c.farEnd);
        const Codec* codec = nullptr;
        for (MediaKind kind : {MediaKind::Audio, MediaKind::Video})
            if (codec == nullptr) codec = FindCodec(kind, c.codec);
        ASSERT_NE(nullptr, codec);
        std::optional<FmtpAnswer> answer = codec->answer(c.farEnd);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(c.answer, answer->fmtp);
        EXPECT_EQ(c.inbandFec, answer->parameters.inbandFec);
    }
}

// H.264 is taken in non-interleaved mode only, within a profile whose decoders take our
// constrained baseline; the answer keeps the far end's profile at the lower of the two
// levels, and what we send keeps within the far end's.
TEST(Codecs, H264AnswersWithinTheFarEndsModeProfileAndLevel) {
    struct Case {
        const char* farEnd;
        std::optional<std::string> answer;  // none: refused
        int level = 0;
        std::string parameterSets = {};
    };
    const std::string ours = "profile-level-id=42e01f;packetization-mode=1";
    const Case cases[] = {
        {"profile-level-id=42e01f;packetization-mode=1", ours, 31},
        {"packetization-mode=1;profile-level-id=42e00d", "profile-level-id=42e00d;packetization-mode=1", 13},
        {"profile-level-id=42E028; Packetization-Mode=1", ours, 40},
        {"profile-level-id=42c00b;packetization-mode=1", "profile-level-id=42c00b;packetization-mode=1", 11},
        {"profile-level-id=42f00b;packetization-mode=1", "profile-level-id=42f00b;packetization-mode=1", 9},  // 1b
        {"profile-level-id=4d0028;packetization-mode=1", "profile-level-id=4d001f;packetization-mode=1", 40},
        {"profile-level-id=640c1f;packetization-mode=1", "profile-level-id=640c1f;packetization-mode=1", 31},
        {"profile-level-id=640009;packetization-mode=1", "profile-level-id=640009;packetization-mode=1", 9},
        // RFC 6184's default profile and level: baseline, 1.
        {"packetization-mode=1", "profile-level-id=42000a;packetization-mode=1", 10},
        {"profile-level-id=42e01f;packetization-mode=1;sprop-parameter-sets=Z0LgH9oFglE=,aM4G4g==", ours, 31,
         "Z0LgH9oFglE=,aM4G4g=="},
        {"profile-level-id=42e01f;packetization-mode=1;sprop-parameter-sets=Z0Lg\"!,aM4G4g==", ours, 31},
        {"profile-level-id=42e01f;packetization-mode=1;sprop-parameter-sets=,aM4G4g==", ours, 31},
        {"profile-level-id=42e01f;packetization-mode=1;sprop-parameter-sets=Z0Lg,,aM4G", ours, 31},
        // Single NAL units only: our encoder cannot keep each slice within a packet.
        {"profile-level-id=42e01f", std::nullopt},
        {"profile-level-id=42e01f;packetization-mode=0", std::nullopt},
        {"profile-level-id=42e01f;packetization-mode=2", std::nullopt},
        {"profile-level-id=42e01f;packetization-mode=", std::nullopt},
        {"", std::nullopt},
        {"profile-level-id=f4001f;packetization-mode=1", std::nullopt},  // High 4:4:4
        {"profile-level-id=42e0;packetization-mode=1", std::nullopt},
        {"profile-level-id=42e0zz;packetization-mode=1", std::nullopt},
        {"profile-level-id=42e000;packetization-mode=1", std::nullopt},
        {"profile-level-id=42e0ff;packetization-mode=1", std::nullopt},
        {"xprofile-level-id=640c1f;packetization-mode=1", "profile-level-id=42000a;packetization-mode=1", 10},
    };
    const Codec* h264 = FindCodec(MediaKind::Video, "H264");
    ASSERT_NE(nullptr, h264);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.farEnd);
        std::optional<FmtpAnswer> answer = h264->answer(c.farEnd);
        ASSERT_EQ(c.answer.has_value(), answer.has_value());
        if (!answer) continue;
        EXPECT_EQ(*c.answer, answer->fmtp);
        EXPECT_EQ(c.level, answer->parameters.level);
        EXPECT_EQ(c.parameterSets, answer->parameters.parameterSets);
        // What the far end's depayloader is handed of them.
        const auto caps = h264->farEndCaps(answer->parameters);
        if (c.parameterSets.empty()) EXPECT_TRUE(caps.empty());
        else EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"sprop-parameter-sets", c.parameterSets}}), caps);
    }
    // Our own parameters, as a far end that is another Korvane offers them.
    ASSERT_TRUE(h264->answer(h264->fmtp).has_value());
    EXPECT_EQ(ours, h264->answer(h264->fmtp)->fmtp);
}

// Sent to a far end of a lower level, the picture, the frame rate and the bit rate come
// down to what the level allows (H.264's table A-1), before the encoder.
TEST(Codecs, H264SendsWithinTheFarEndsLevel) {
    gst_init(nullptr, nullptr);
    struct Case {
        int level;
        std::string input;  // what the raw pictures go through first
        int kbps;
    };
    const Case cases[] = {
        {0, "", 800},  // not said: what two Korvanes send
        {40, "", 800},
        {20, "", 800},
        {13, "", 768},
        {12, "videorate drop-only=true ! video/x-raw,framerate=15/1 ! ", 384},
        {11, "videoscale ! video/x-raw,width=176,height=144 ! ", 192},
        {10, "videoscale ! video/x-raw,width=176,height=144 ! videorate drop-only=true ! video/x-raw,framerate=15/1 ! ",
         64},
        {9, "videoscale ! video/x-raw,width=176,height=144 ! videorate drop-only=true ! video/x-raw,framerate=15/1 ! ",
         128},
    };
    const Codec* h264 = FindCodec(MediaKind::Video, "H264");
    ASSERT_NE(nullptr, h264);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        EncoderSettings settings{.width = 352, .height = 288, .framesPerSecond = 30, .bitrateKbps = 800};
        settings.farEnd.level = c.level;
        const std::string branch = h264->SendBranch(settings, 97);
        EXPECT_EQ(0u, branch.find(c.input + "openh264enc name=encoder ")) << branch;
        EXPECT_NE(std::string::npos, branch.find(" bitrate=" + std::to_string(c.kbps * 1000) + " ")) << branch;
        GError* error = nullptr;
        GstElement* bin = gst_parse_bin_from_description(branch.c_str(), FALSE, &error);
        EXPECT_EQ(nullptr, error) << branch << ": " << (error != nullptr ? error->message : "");
        g_clear_error(&error);
        if (bin != nullptr) gst_object_unref(bin);
    }
}

// Each audio codec's packets last what the settings say: the payloader cuts G.711's and
// G.722's samples, Opus codes frames of that length (the longest it has that fits).
TEST(Codecs, AudioPacketsLastWhatTheSettingsSay) {
    struct Case {
        const char* codec;
        int packetMs;
        std::string says;  // in the send branch
    };
    const Case cases[] = {
        {"PCMU", 20, "rtppcmupay name=pay pt=0 min-ptime=20000000 max-ptime=20000000"},
        {"PCMA", 30, "rtppcmapay name=pay pt=8 min-ptime=30000000 max-ptime=30000000"},
        {"G722", 60, "rtpg722pay name=pay pt=9 min-ptime=60000000 max-ptime=60000000"},
        {"opus", 30, "korvaneopusenc name=encoder ! rtpopuspay name=pay pt=111"},
        {"opus", 10, "frame-duration=10"},
        {"opus", 40, "frame-duration=40"},
        {"opus", 60, "frame-duration=60"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.codec) + " " + std::to_string(c.packetMs));
        const Codec* codec = FindCodec(MediaKind::Audio, c.codec);
        ASSERT_NE(nullptr, codec);
        const std::string branch = codec->SendBranch({.packetMs = c.packetMs}, codec->payloadType);
        EXPECT_NE(std::string::npos, branch.find(c.says)) << branch;
    }
}

TEST(Codecs, EveryEntryHasItsOwnNameAndANumberOfItsKind) {
    std::set<std::string> names[2];
    std::set<int> statics;
    for (const Codec& c : Codecs()) {
        SCOPED_TRACE(std::string(c.name));
        const bool audio = c.kind == MediaKind::Audio;
        EXPECT_TRUE(names[audio ? 0 : 1].insert(std::string(c.name)).second) << "named twice";
        // A static number is RFC 3551's, unique; a dynamic one is one we may offer.
        if (c.payloadType < 96) {
            EXPECT_TRUE(statics.insert(c.payloadType).second);
        }
        EXPECT_GE(c.payloadType, 0);
        EXPECT_LE(c.payloadType, 127);
        EXPECT_GT(c.clockRate, 0);
        EXPECT_GE(c.channels, 1);
        EXPECT_EQ(audio, c.sampleRate > 0);
        // Resent packets need a far end that can ask for them.
        if (c.retransmission) {
            EXPECT_TRUE(c.feedback.nack);
        }
        // An answer to our own parameters exists: two Korvanes agree.
        EXPECT_TRUE(c.answer(c.fmtp).has_value());
        // Found whatever the case the far end writes it in, only as its own kind.
        std::string upper(c.name), lower(c.name);
        for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(&c, FindCodec(c.kind, upper));
        EXPECT_EQ(&c, FindCodec(c.kind, lower));
        EXPECT_EQ(nullptr, FindCodec(audio ? MediaKind::Video : MediaKind::Audio, c.name));
    }
    EXPECT_FALSE(names[0].empty());
    EXPECT_FALSE(names[1].empty());
    for (MediaKind kind : {MediaKind::Audio, MediaKind::Video}) {
        EXPECT_EQ(kind, PreferredCodec(kind).kind);
        for (const Codec& c : Codecs())
            if (c.kind == kind) {
                EXPECT_EQ(&c, &PreferredCodec(kind)) << "the first of its kind is the one preferred";
                break;
            }
    }
    EXPECT_EQ(nullptr, FindCodec(MediaKind::Audio, "G729"));
    // G.722 samples at 16 kHz, but RFC 3551 has its RTP clock at 8000.
    const Codec* g722 = FindCodec(MediaKind::Audio, "G722");
    ASSERT_NE(nullptr, g722);
    EXPECT_EQ(8000, g722->clockRate);
    EXPECT_EQ(16000, g722->sampleRate);
    EXPECT_EQ(9, g722->payloadType);
    EXPECT_EQ(nullptr, FindCodec(MediaKind::Audio, ""));
}

TEST(Codecs, EveryElementAnEntryNamesIsOursOrHasItsPackage) {
    for (const Codec& c : Codecs())
        for (const auto& elements : {c.SendElements(), c.ReceiveElements()})
            for (const ElementSource& e : elements) {
                SCOPED_TRACE(std::string(c.name) + " " + e.factory);
                if (e.package == nullptr) continue;  // registered by RegisterCodecElements
                EXPECT_EQ(e.package, PackageOf(e.factory));
            }
}

// Each entry's branches as the sessions and the floor write them parse into elements,
// named as the sessions look them up.
TEST(Codecs, BranchesAreWhatGStreamerTakes) {
    gst_init(nullptr, nullptr);
    RegisterCodecElements();
    for (const Codec& c : Codecs())
        for (bool fec : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (fec ? " with FEC" : ""));
            const EncoderSettings settings{.inbandFec = fec, .width = 352, .height = 288, .bitrateKbps = 800,
                                           .keyframeInterval = fec ? 0 : 300, .fastest = fec};
            struct Branch {
                std::string text;
                std::vector<const char*> named;  // what the sessions look up in it
            };
            const Branch branches[] = {{c.SendBranch(settings, c.payloadType), {"encoder", "pay"}},
                                       {c.ReceiveBranch(), {"depay"}},
                                       {c.EncoderText(settings) + " ! " + c.DecoderText(), {}}};
            for (const Branch& branch : branches) {
                GError* error = nullptr;
                GstElement* bin = gst_parse_bin_from_description(branch.text.c_str(), FALSE, &error);
                EXPECT_EQ(nullptr, error) << branch.text << ": " << (error != nullptr ? error->message : "");
                g_clear_error(&error);
                if (bin == nullptr) continue;
                for (const char* name : branch.named) {
                    GstElement* named = gst_bin_get_by_name(GST_BIN(bin), name);
                    EXPECT_NE(nullptr, named) << name << " in " << branch.text;
                    if (named != nullptr) gst_object_unref(named);
                }
                gst_object_unref(bin);
            }
            GstCaps* caps = gst_caps_from_string(c.RtpCaps(c.payloadType).c_str());
            EXPECT_NE(nullptr, caps) << c.RtpCaps(c.payloadType);
            if (caps != nullptr) gst_caps_unref(caps);
        }
}

TEST(Codecs, FmtpSaysOnlyWhatAPairSays) {
    struct Case {
        const char* fmtp;
        bool says;  // apt=96
    };
    const Case cases[] = {
        {"apt=96", true},         {"x=1;apt=96", true},   {"x=1; apt=96", true}, {"apt=96;x=1", true},
        {"apt=960", false},       {"apt=9", false},       {"xapt=96", false},    {"apt = 96", false},
        {"", false},              {";;;", false},         {"apt", false},        {"apt=", false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.says, FmtpSays(c.fmtp, "apt", "96")) << c.fmtp;
}

}  // namespace
}  // namespace korvane::media
