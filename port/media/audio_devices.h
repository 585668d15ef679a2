// Whether the machine has a microphone and a speaker that GStreamer can open.
#pragma once

namespace korvane::media {

struct AudioDevices {
    bool source = false;
    bool sink = false;
};

// Asks GStreamer's device monitor once (PulseAudio or ALSA devices); call it on the
// media worker, where GStreamer is initialised.
AudioDevices ProbeAudioDevices();

}  // namespace korvane::media
