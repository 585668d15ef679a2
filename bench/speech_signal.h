// Speech-shaped sound made here, the same on every machine: voiced syllables (a glottal
// pulse through three moving formants, the pitch gliding), fricatives (shaped noise),
// short gaps between syllables and longer ones between phrases. What an echo canceller
// meets in a call, without a recording to ship.
#pragma once

#include <cstdint>
#include <vector>

namespace korvane::bench {

struct Talker {
    double pitchHz = 120;       // mean pitch
    double formantScale = 1.0;  // a shorter vocal tract lifts every formant
    std::uint32_t seed = 1;
};

// `seconds` of talk at `rate`, its active level (what its syllables average, pauses
// left out) at `levelDbfs`.
std::vector<float> SpeechLike(const Talker& talker, double seconds, int rate, double levelDbfs);

// Steady background noise, falling with frequency (roughly pink), at `levelDbfs`.
std::vector<float> RoomNoise(std::size_t samples, int rate, double levelDbfs, std::uint32_t seed);

// The RMS level in dBFS of samples [first, last) (full scale 1.0).
double LevelDbfs(const std::vector<float>& samples, std::size_t first, std::size_t last);

}  // namespace korvane::bench
