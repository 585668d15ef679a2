// One run of a call's own device branches (port/media/echo_control.h) through an echo
// path made in the process: what the speaker branch hands its sink comes back, delayed,
// attenuated and through a room's response, into what the microphone branch's source
// gives, together with the near end's voice and the room's noise.
//
// The path keeps a sound device's timing. Both branches run in one live pipeline on its
// clock, the speaker's sink syncing as a device would, the microphone's 10 ms buffers
// coming in as a device's do: each once the clock has passed its end (and whatever the
// device buffers), stamped with its start. A sample the far end's branch carries at
// running time t is played at t plus the pipeline's latency, and comes back then
// through the room, plus any delay that the path hides.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "port/media/echo_control.h"

namespace korvane::bench {

inline constexpr int kRate = 48000;  // the run's signals, both ways

// A short room: the direct path, early reflections and a tail that dies away within
// about 50 ms, scaled so that the echo comes back `gainDb` below what was played.
std::vector<float> ShortRoom(double gainDb, std::uint32_t seed);

// `signal` through `response`.
std::vector<float> Convolve(const std::vector<float>& signal, const std::vector<float>& response);

// Where the echo path's delay is.
enum class DelayKind {
    Speaker,     // a speaker that buffers it and says so (its sink's render delay), as PulseAudio's does
    Microphone,  // a microphone that buffers it and says so (its latency), its buffers stamped when taken
    Unreported,  // beyond what any element says: a speaker that reports 40 ms and hides the rest
};

struct EchoRunSpec {
    std::vector<float> farEnd;    // what the far end's branch carries to the speaker
    std::vector<float> roomEcho;  // farEnd through the room, before any delay
    std::vector<float> nearEnd;   // the near end's voice at the microphone; may be all silence
    std::vector<float> noise;     // the room's noise at the microphone
    int delayMs = 100;
    DelayKind delayKind = DelayKind::Speaker;
    media::VoiceProcessing voice;
    media::VoiceTuning tuning;
};

struct EchoRunResult {
    // On the microphone's timeline, sample for sample.
    std::vector<float> echo;  // the far end's voice as the microphone took it
    std::vector<float> mic;   // all the microphone took
    std::vector<float> out;   // what the microphone's branch gave the encoder
    double latencyMs = 0;     // the pipeline's, the speaker's included
    std::string probe;        // the probe's name, "" without one
    bool processed = false;
    std::string error;        // "" when the run went through
};

// Runs in real time; several may run at once, each pairing its own probe.
EchoRunResult RunEchoPath(const EchoRunSpec& spec);

}  // namespace korvane::bench
