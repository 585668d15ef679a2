// A line on a machine that lacks a GStreamer package: the peer line hides elements from
// itself, and a video call to it keeps whatever still works, says so at start-up, and
// never reports a stream active that carries nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "service_fixture.h"
#include "tests/support/child_process.h"

namespace korvane::telephony::testing {
namespace {

using namespace std::chrono_literals;
using test_support::ChildProcess;
using test_support::Containing;
using test_support::StartingWith;
using test_support::Stream;

struct MissingCase {
    const char* name;
    const char* hide;         // what the peer's GStreamer lacks
    const char* videoSource;  // the peer's video_source setting, or null
    std::vector<std::string> said;  // what the peer's standard error names, each once, before its line is up
    bool weSend;     // our video capture stream goes active: the peer takes our pictures
    bool weReceive;  // our video render stream goes active: the peer sends its own
};

class MissingElements : public ::testing::TestWithParam<MissingCase> {};

bool Active(const std::vector<RecordedEvent>& events, ITBasicCallControl* call, LONG media,
            TERMINAL_DIRECTION direction) {
    return HasMedia(events, call, CME_STREAM_ACTIVE, media, direction);
}

TEST_P(MissingElements, VideoCallKeepsWhatStillWorks) {
    const MissingCase& c = GetParam();
    test_support::Env env{{"KORVANE_TEST_HIDE_ELEMENTS", c.hide}};
    if (c.videoSource != nullptr) env.emplace_back("KORVANE_TELEPHONY_VIDEO_SOURCE", c.videoSource);
    ChildProcess peer({.argv = {KORVANE_PEER, "answer"},
                       .env = env,
                       .out = test_support::Route::Read,
                       .err = test_support::Route::Merge,
                       .keepRead = std::nullopt});
    peer.CloseInput();
    auto line = peer.WaitFor(Stream::Out, StartingWith("LINE sip:"), 10s);
    ASSERT_TRUE(line);
    // Said at start-up, before the first call.
    for (const std::string& text : c.said)
        EXPECT_TRUE(peer.Seen(Stream::Out, Containing(text), 0ms)) << "not said before the line was up: " << text;

    Client dialer;
    std::string destination = line->text.substr(9);
    std::wstring dest(destination.begin(), destination.end());
    ITBasicCallControl* call =
        Dial(dialer, dest, TAPIMEDIATYPE_AUDIO | TAPIMEDIATYPE_VIDEO, Terminals::AsTheProgram);
    ASSERT_NE(nullptr, call);
    ASSERT_TRUE(dialer.sink.WaitForState(call, CS_CONNECTED));

    // Audio is untouched by what video lacks (or goes over the codec that is left).
    EXPECT_TRUE(dialer.sink.WaitFor([&](const std::vector<RecordedEvent>& events) {
        return Active(events, call, TAPIMEDIATYPE_AUDIO, TD_CAPTURE) &&
               Active(events, call, TAPIMEDIATYPE_AUDIO, TD_RENDER) &&
               (!c.weSend || Active(events, call, TAPIMEDIATYPE_VIDEO, TD_CAPTURE)) &&
               (!c.weReceive || Active(events, call, TAPIMEDIATYPE_VIDEO, TD_RENDER));
    })) << c.name;
    if (c.weSend) {
        auto frames = peer.WaitFor(Stream::Out, StartingWith("FRAMES "), 10s);
        ASSERT_TRUE(frames);
        EXPECT_GT(std::stoull(frames->text.substr(7)), 0u);
    }
    // What cannot flow never reports active, on either side.
    std::this_thread::sleep_for(2s);
    std::vector<RecordedEvent> events = dialer.sink.Events();
    EXPECT_EQ(c.weSend, Active(events, call, TAPIMEDIATYPE_VIDEO, TD_CAPTURE)) << c.name;
    EXPECT_EQ(c.weReceive, Active(events, call, TAPIMEDIATYPE_VIDEO, TD_RENDER)) << c.name;
    EXPECT_EQ(c.weReceive, peer.Seen(Stream::Out, StartingWith("MEDIA 4 0 32768"), 0ms).has_value()) << c.name;
    EXPECT_EQ(c.weSend, peer.Seen(Stream::Out, StartingWith("MEDIA 4 1 32768"), 0ms).has_value()) << c.name;

    ASSERT_EQ(S_OK, call->Disconnect(DC_NORMAL));
    EXPECT_TRUE(peer.WaitFor(Stream::Out, StartingWith("STATE 3 1"), 5s));
    EXPECT_EQ(0, peer.Wait(5s));
    call->Release();
    // Once per process: the call's own pipelines did not say it again.
    std::vector<std::string> transcript = peer.Transcript();
    for (const std::string& text : c.said)
        EXPECT_EQ(1, std::count_if(transcript.begin(), transcript.end(),
                                   [&](const std::string& l) { return l.find(text) != std::string::npos; }))
            << text;
}

const std::string kNo = "korvane: media: no GStreamer element ";

INSTANTIATE_TEST_SUITE_P(
    Cases, MissingElements,
    ::testing::Values(
        MissingCase{"Retransmission", "rtprtxsend,rtprtxreceive", nullptr,
                    {kNo + "\"rtprtxsend\" (Debian package gstreamer1.0-plugins-good)",
                     kNo + "\"rtprtxreceive\" (Debian package gstreamer1.0-plugins-good)"},
                    true, true},
        // No video encoder, no video decoder, neither: VP8's and H.264's elements alike.
        MissingCase{"Encoder", "vp8enc,openh264enc", nullptr,
                    {kNo + "\"vp8enc\" (Debian package gstreamer1.0-plugins-good)",
                     kNo + "\"openh264enc\" (Debian package gstreamer1.0-plugins-bad)"},
                    true, false},
        MissingCase{"Decoder", "vp8dec,avdec_h264", nullptr,
                    {kNo + "\"vp8dec\" (Debian package gstreamer1.0-plugins-good)",
                     kNo + "\"avdec_h264\" (Debian package gstreamer1.0-libav)"},
                    false, true},
        MissingCase{"NoVideoCodec", "vp8enc,vp8dec,openh264enc,avdec_h264", nullptr,
                    {kNo + "\"vp8enc\"", kNo + "\"vp8dec\"", kNo + "\"openh264enc\"", kNo + "\"avdec_h264\""}, false,
                    false},
        // Without H.264's elements, or VP8's, the other codec carries the video both ways.
        MissingCase{"NoH264", "openh264enc,avdec_h264", nullptr,
                    {kNo + "\"openh264enc\" (Debian package gstreamer1.0-plugins-bad)",
                     kNo + "\"avdec_h264\" (Debian package gstreamer1.0-libav)"},
                    true, true},
        MissingCase{"NoVp8", "vp8enc,vp8dec", nullptr, {kNo + "\"vp8enc\"", kNo + "\"vp8dec\""}, true, true},
        MissingCase{"G722Coder", "avenc_g722,avdec_g722", nullptr,
                    {kNo + "\"avenc_g722\" (Debian package gstreamer1.0-libav)",
                     kNo + "\"avdec_g722\" (Debian package gstreamer1.0-libav)"},
                    true, true},
        MissingCase{"Camera", "v4l2src", "camera",
                    {kNo + "\"v4l2src\" (Debian package gstreamer1.0-plugins-good)",
                     "no camera found; sending the test pattern"},
                    true, true},
        MissingCase{"OpusPayloader", "rtpopuspay", nullptr,
                    {kNo + "\"rtpopuspay\" (Debian package gstreamer1.0-plugins-good)"}, true, true},
        // The microphone goes out as it is.
        MissingCase{"VoiceProcessor", "webrtcdsp,webrtcechoprobe", nullptr,
                    {kNo + "\"webrtcdsp\" (Debian package gstreamer1.0-plugins-bad)",
                     kNo + "\"webrtcechoprobe\" (Debian package gstreamer1.0-plugins-bad)"},
                    true, true}),
    [](const ::testing::TestParamInfo<MissingCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvane::telephony::testing
