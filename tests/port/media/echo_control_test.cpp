// The device branches of a call: the processor on the microphone paired with the probe
// before the speaker, a name of its own per call, and what each setting and each side
// that is not a device leaves out.
#include <gtest/gtest.h>
#include <gst/gst.h>

#include <string>
#include <vector>

#include "port/media/echo_control.h"

namespace korvane::media {
namespace {

constexpr const char* kMicrophone = "audiotestsrc is-live=true wave=pink-noise volume=0.05";
constexpr const char* kSpeaker = "fakesink sync=true";

// Both branches in one pipeline, as a session has them: the far end's sound stands in for
// the decoder's.
struct Parsed {
    GstElement* pipeline = nullptr;
    std::vector<GstElement*> processors, probes;

    explicit Parsed(const DeviceBranches& b) {
        std::string text;
        if (!b.playback.empty()) text += "audiotestsrc is-live=true freq=300 volume=0.2 ! " + b.playback;
        if (!b.capture.empty()) text += " " + b.capture + " ! fakesink sync=true";
        GError* error = nullptr;
        pipeline = gst_parse_launch(text.c_str(), &error);
        EXPECT_EQ(nullptr, error) << text << ": " << (error ? error->message : "");
        if (error != nullptr) g_error_free(error);
        if (pipeline == nullptr) return;
        GstIterator* it = gst_bin_iterate_recurse(GST_BIN(pipeline));
        GValue item = G_VALUE_INIT;
        while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
            auto* e = GST_ELEMENT(g_value_get_object(&item));
            const std::string factory = GST_OBJECT_NAME(gst_element_get_factory(e));
            if (factory == "webrtcdsp") processors.push_back(e);
            if (factory == "webrtcechoprobe") probes.push_back(e);
            g_value_reset(&item);
        }
        g_value_unset(&item);
        gst_iterator_free(it);
    }
    ~Parsed() {
        if (pipeline == nullptr) return;
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
    }
    std::string ProbeOfProcessor() const {
        gchar* name = nullptr;
        g_object_get(processors.at(0), "probe", &name, nullptr);
        std::string text = name != nullptr ? name : "";
        g_free(name);
        return text;
    }
    bool Flag(const char* property) const {
        gboolean on = FALSE;
        g_object_get(processors.at(0), property, &on, nullptr);
        return on;
    }
    // Plays for a moment; a processor whose probe is not there stops the pipeline with an error.
    std::string Play() const {
        if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) return "did not start";
        GstBus* bus = gst_element_get_bus(pipeline);
        GstMessage* m = gst_bus_timed_pop_filtered(bus, 300 * GST_MSECOND, GST_MESSAGE_ERROR);
        std::string error;
        if (m != nullptr) {
            GError* e = nullptr;
            gst_message_parse_error(m, &e, nullptr);
            error = e->message;
            g_error_free(e);
            gst_message_unref(m);
        }
        gst_object_unref(bus);
        return error;
    }
};

class EchoControl : public ::testing::Test {
protected:
    static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

TEST_F(EchoControl, EachCallPairsItsProcessorWithAProbeOfItsOwn) {
    const DeviceBranches first = BuildDeviceBranches({kMicrophone, kSpeaker}, {});
    const DeviceBranches second = BuildDeviceBranches({kMicrophone, kSpeaker}, {});
    ASSERT_FALSE(first.probe.empty());
    EXPECT_NE(first.probe, second.probe);
    // Two calls at once, each processor on the probe before its own speaker: a processor
    // that named another's probe, or none, would fail to start or cancel the wrong sound.
    Parsed a(first), b(second);
    for (const Parsed* p : {&a, &b}) {
        ASSERT_EQ(1u, p->processors.size());
        ASSERT_EQ(1u, p->probes.size());
        EXPECT_EQ(GST_OBJECT_NAME(p->probes[0]), p->ProbeOfProcessor());
        EXPECT_TRUE(p->Flag("echo-cancel"));
        EXPECT_TRUE(p->Flag("noise-suppression"));
        EXPECT_TRUE(p->Flag("gain-control"));
    }
    EXPECT_EQ("", a.Play());
    EXPECT_EQ("", b.Play());
}

TEST_F(EchoControl, WhatTheSettingsAndTheEndsLeaveOut) {
    struct Case {
        const char* name;
        DeviceEnds ends;
        VoiceProcessing wanted;
        bool processor;
        bool probe;  // and echo-cancel on the processor
        bool noise;
    };
    const Case cases[] = {
        {"echo off", {kMicrophone, kSpeaker}, {false, true}, true, false, true},
        {"noise off", {kMicrophone, kSpeaker}, {true, false}, true, true, false},
        {"both off: the microphone as it is", {kMicrophone, kSpeaker}, {false, false}, false, false, false},
        // The silent sink plays nothing that could come back.
        {"no speaker", {kMicrophone, ""}, {true, true}, true, false, true},
        {"no speaker, noise off", {kMicrophone, ""}, {true, false}, false, false, false},
        {"no microphone", {"", kSpeaker}, {true, true}, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DeviceBranches branches = BuildDeviceBranches(c.ends, c.wanted);
        EXPECT_EQ(c.processor, branches.processed);
        EXPECT_EQ(c.probe, !branches.probe.empty());
        EXPECT_EQ(c.ends.source.empty(), branches.capture.empty());
        EXPECT_EQ(c.ends.sink.empty(), branches.playback.empty());
        Parsed p(branches);
        ASSERT_NE(nullptr, p.pipeline);
        ASSERT_EQ(c.processor ? 1u : 0u, p.processors.size());
        EXPECT_EQ(c.probe ? 1u : 0u, p.probes.size());
        if (c.processor) {
            EXPECT_EQ(c.probe, p.Flag("echo-cancel"));
            EXPECT_EQ(c.noise, p.Flag("noise-suppression"));
        }
        EXPECT_EQ("", p.Play());
    }
}

// A machine without gstreamer1.0-plugins-bad: the call's branches go on without them.
TEST_F(EchoControl, WithoutTheElementsTheBranchesGoOnPlain) {
    GstRegistry* registry = gst_registry_get();
    GstPluginFeature* feature = gst_registry_lookup_feature(registry, "webrtcechoprobe");
    ASSERT_NE(nullptr, feature);
    gst_registry_remove_feature(registry, feature);
    const DeviceBranches branches = BuildDeviceBranches({kMicrophone, kSpeaker}, {});
    ASSERT_TRUE(gst_registry_add_feature(registry, feature));
    EXPECT_FALSE(branches.processed);
    EXPECT_EQ("", branches.probe);
    Parsed p(branches);
    ASSERT_NE(nullptr, p.pipeline);
    EXPECT_TRUE(p.processors.empty() && p.probes.empty());
    EXPECT_EQ("", p.Play());
}

}  // namespace
}  // namespace korvane::media
