// The machine's GStreamer against the elements our pipelines name. scripts/test runs the
// suites with GStreamer limited to the plugins of scripts/packages.txt, so this names the
// package a fresh machine would lack.
#include <gtest/gtest.h>
#include <gst/gst.h>

#include <set>
#include <string>

#include "port/media/elements.h"

namespace korvane::media {
namespace {

class Elements : public ::testing::Test {
protected:
    static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

TEST_F(Elements, EveryElementThePipelinesNameIsInstalled) {
    for (const ElementSource& e : MediaElements()) {
        GstElementFactory* factory = gst_element_factory_find(e.factory);
        EXPECT_NE(nullptr, factory) << "no GStreamer element \"" << e.factory << "\": add Debian package " << e.package
                                    << " to scripts/packages.txt";
        if (factory != nullptr) gst_object_unref(factory);
    }
    const MediaAbilities abilities = ProbeAbilities();
    EXPECT_EQ(Directions({true, true}), abilities.Of("VP8"));
    for (const MediaAbilities::CodecDirections& codec : abilities.codecs)
        EXPECT_EQ(Directions({true, true}), codec.directions) << codec.name;
    EXPECT_TRUE(abilities.camera && abilities.audioDevices && abilities.retransmission && abilities.voiceProcessing);
}

// A missing element costs only what needs it, and the table names its package.
TEST_F(Elements, AMissingElementTakesAwayOnlyWhatNeedsIt) {
    struct Case {
        const char* hide;
        const char* package;
        Directions video;
        Directions opus;
        Directions pcmu;
        bool camera;
    };
    const Case cases[] = {
        {"vp8enc", "gstreamer1.0-plugins-good", {false, true}, {true, true}, {true, true}, true},
        {"vp8dec", "gstreamer1.0-plugins-good", {true, false}, {true, true}, {true, true}, true},
        {"rtpopusdepay", "gstreamer1.0-plugins-good", {true, true}, {true, false}, {true, true}, true},
        {"mulawenc", "gstreamer1.0-plugins-good", {true, true}, {true, true}, {false, true}, true},
        {"v4l2src", "gstreamer1.0-plugins-good", {true, true}, {true, true}, {true, true}, false},
        {"rtpbin", "gstreamer1.0-plugins-good", {false, false}, {false, false}, {false, false}, true},
        // Retransmission and the still pattern are extras: video goes on without them.
        {"rtprtxreceive", "gstreamer1.0-plugins-good", {true, true}, {true, true}, {true, true}, true},
        {"imagefreeze", "gstreamer1.0-plugins-good", {true, true}, {true, true}, {true, true}, true},
        // Without the voice processor a call goes on with the microphone as it is.
        {"webrtcdsp", "gstreamer1.0-plugins-bad", {true, true}, {true, true}, {true, true}, true},
    };
    GstRegistry* registry = gst_registry_get();
    for (const Case& c : cases) {
        EXPECT_EQ(c.package, PackageOf(c.hide)) << c.hide;
        GstPluginFeature* feature = gst_registry_lookup_feature(registry, c.hide);
        ASSERT_NE(nullptr, feature) << c.hide;
        gst_registry_remove_feature(registry, feature);
        const MediaAbilities abilities = ProbeAbilities();
        ASSERT_TRUE(gst_registry_add_feature(registry, feature));  // takes the reference
        EXPECT_EQ(c.video, abilities.Of("VP8")) << c.hide;
        EXPECT_EQ(c.opus, abilities.Of("OPUS")) << c.hide;
        EXPECT_EQ(c.pcmu, abilities.Of("pcmu")) << c.hide;
        EXPECT_EQ(c.camera, abilities.camera) << c.hide;
        EXPECT_EQ(std::string(c.hide) != "webrtcdsp", abilities.voiceProcessing) << c.hide;
    }
    EXPECT_EQ("", PackageOf("notanelement"));
    EXPECT_EQ(Directions{}, MediaAbilities::All().Of("G729"));
}

}  // namespace
}  // namespace korvane::media
