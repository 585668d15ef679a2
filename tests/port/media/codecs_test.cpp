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
