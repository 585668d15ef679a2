// The audio and video sessions a media line starts, built from its plan and the
// terminals selected on the call's streams.
#pragma once

#include <functional>
#include <string>

#include "port/media/audio_rate.h"
#include "port/media/echo_control.h"
#include "port/media/video/video_window_terminal.h"
#include "port/com/com_object.h"
#include "port/telephony/media_line.h"
#include "port/telephony/objects.h"

namespace korvane::telephony {

// News from a session's threads (already relayed to the service thread).
struct LineNews {
    std::function<void()> sending;    // our media left
    std::function<void()> rendering;  // the far end's media reached the sink
};

// `voice` applies where the terminals are the devices; `rate` is the call's: the video
// line's controller sets the audio's rate through it.
SessionStart AudioStart(const MediaPlan& plan, const ComPtr<Terminal>& source, const ComPtr<Terminal>& sink,
                        media::VoiceProcessing voice, LineNews news, std::shared_ptr<media::AudioRate> rate);

struct VideoTerminals {
    ComPtr<Terminal> source;
    ComPtr<media::video::VideoWindowTerminal> preview;
    ComPtr<media::video::VideoWindowTerminal> window;
    std::string cameraDevice;  // empty: the test pattern
    std::string label;         // drawn on the test pattern
    bool stillPattern = false; // the test source sends one picture again and again
    bool fastEncoding = false; // the encoder at its fastest (VideoEncoding::Fast)
    int maxBitrateKbps = 800;  // our ceiling (video_max_bitrate); the far end's may be lower
};

SessionStart VideoStart(const MediaPlan& plan, VideoTerminals terminals, LineNews news,
                        std::shared_ptr<media::AudioRate> rate);

}  // namespace korvane::telephony
