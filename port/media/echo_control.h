// The branches between a call's sound devices and its codec: the microphone through
// WebRTC's voice processing (echo cancellation, noise suppression, gain control) on its
// way to the encoder, and the far end's decoded sound through the echo probe on its way
// to the speaker. The probe hands the processor what the speaker is about to play, which
// is what the processor takes out of the microphone's sound again; a processor finds its
// probe by name across the whole process, so every call pairs its two under a name of
// its own.
//
// The processor lines the two up by their timestamps and the pipeline's latency, so the
// devices must report theirs (PulseAudio's and ALSA's sinks report their buffer). For
// each microphone buffer it takes what the speaker will play as long after as the far
// end's branch holds the sound before the probe (the jitter buffer, 40 ms): a speaker and
// microphone that together report less than that leave it nothing yet to take, and
// little echo goes.
#pragma once

#include <string>

namespace korvane::media {

struct VoiceProcessing {
    bool echoCancellation = true;
    bool noiseSuppression = true;
    bool operator==(const VoiceProcessing&) const = default;
};

// Pipeline text of the devices themselves; "" for a side that is not a device (a test
// source or sink, or no such direction in the call).
struct DeviceEnds {
    std::string source;  // the microphone
    std::string sink;    // the speaker
};

struct DeviceBranches {
    // From the source to raw audio that still needs the encoder's caps ("" without one).
    std::string capture;
    // From the decoder's raw audio to the sink ("" without one).
    std::string playback;
    std::string probe;  // the probe's name; "" when nothing is cancelled
    bool processed = false;  // the microphone goes through the processor
};

// What the processor is told beyond what is on: the choices echo_bench compares.
struct VoiceTuning {
    // The processor finds the echo's delay itself instead of taking the probe's timing. In
    // webrtc-audio-processing 0.3 it then removes next to nothing (echo_bench --compare);
    // with the timing it removes over 40 dB, wherever the delay is that the devices report.
    bool delayAgnostic = false;
    // A longer filter: more of a room's tail, and a delay the devices hide, are caught.
    bool extendedFilter = true;
    // webrtcdsp's echo-suppression-level: low, moderate, high. Low keeps more of the near
    // end's voice while both talk, and still takes out over 40 dB of echo (echo_bench).
    int echoSuppression = 0;
    int noiseSuppression = 1;    // noise-suppression-level: low, moderate, high, very-high
    bool gainControl = true;
    // The processor and the probe take 8, 16, 32 or 48 kHz; 48 kHz keeps the whole band
    // Opus carries.
    int rate = 48000;
};

// The processor's element name inside a session's pipeline.
inline constexpr const char* kVoiceProcessorName = "voice";

// The branches for one call. Echo is cancelled only where both ends are devices; noise
// suppression needs the microphone alone; gain control goes with either, and with
// neither the microphone is taken as it is. Where GStreamer lacks the elements (Debian
// package gstreamer1.0-plugins-bad) it says so once and the branches go without them.
// GStreamer must be initialised.
DeviceBranches BuildDeviceBranches(const DeviceEnds& ends, const VoiceProcessing& wanted,
                                   const VoiceTuning& tuning = {});

}  // namespace korvane::media
