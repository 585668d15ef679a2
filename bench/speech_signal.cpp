/*
 * Synthesises test sound from seeded random draws and sets its level at the end. SpeechLike moves
 * a write position through a zeroed buffer, phrase by phrase: sometimes a burst of filtered noise,
 * then a pulse train through three resonators in series, then a gap left silent. It and RoomNoise
 * add up energy as they write, and Scale turns the resulting RMS into one gain for the whole
 * buffer. Filter state, pulse phase and the current vowel carry over between syllables.
 */
#include "bench/speech_signal.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <random>

namespace korvane::bench {

namespace {

constexpr double kPi = std::numbers::pi;

// Peterson and Barney's averages for a man's vowels: F1, F2, F3 in Hz.
constexpr std::array<std::array<double, 3>, 6> kVowels = {{
    {730, 1090, 2440},  // a
    {270, 2290, 3010},  // i
    {300, 870, 2240},   // u
    {530, 1840, 2480},  // e
    {570, 840, 2410},   // o
    {660, 1720, 2410},  // ae
}};
constexpr std::array<double, 3> kBandwidths = {90, 110, 170};

// A two-pole resonance at `hz`, its gain set for about 1 at the peak.
struct Resonator {
    double y1 = 0, y2 = 0;
    double Step(double x, double hz, double bandwidth, int rate) {
        // The pole radius sets how fast the ringing dies: 90 Hz at a rate of 48000 gives about
        // 0.994. A positive bandwidth keeps it below 1, so the filter stays stable.
        const double r = std::exp(-kPi * bandwidth / rate);
        const double a1 = 2 * r * std::cos(2 * kPi * hz / rate), a2 = -r * r;
        const double y = (1 - r) * x + a1 * y1 + a2 * y2;
        y2 = y1;
        y1 = y;
        return y;
    }
};

// Rosenberg's glottal pulse over one period, phase in [0, 1).
double Glottal(double phase) {
    constexpr double open = 0.4, closing = 0.16;
    // Rises from 0 to 1 by phase 0.4, falls back to 0 by 0.56, then stays shut. The pieces meet,
    // so the pulse never jumps.
    if (phase < open) return 0.5 * (1 - std::cos(kPi * phase / open));
    if (phase < open + closing) return std::cos(kPi / 2 * (phase - open) / closing);
    return 0;
}

// A raised-cosine edge of `edge` samples at both ends of a span of `length`.
double Envelope(std::size_t i, std::size_t length, std::size_t edge) {
    // Needs i < length, or the unsigned subtraction wraps.
    const std::size_t fromEnd = length - 1 - i;
    const std::size_t nearest = std::min(i, fromEnd);
    // An edge of 0 returns here, before the division below.
    if (nearest >= edge) return 1;
    return 0.5 * (1 - std::cos(kPi * double(nearest) / double(edge)));
}

void Scale(std::vector<float>& samples, double activeRms, double levelDbfs) {
    if (activeRms <= 0) return;
    // -20 dBFS is an amplitude of 0.1, so an RMS of 0.05 gets a gain of 2.
    const double gain = std::pow(10, levelDbfs / 20) / activeRms;
    for (float& s : samples) s = float(s * gain);
}

}  // namespace

std::vector<float> SpeechLike(const Talker& talker, double seconds, int rate, double levelDbfs) {
    // Every draw comes from this one generator, so adding or reordering a draw changes all the
    // sound after it.
    std::mt19937 random(talker.seed);
    auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(random); };
    std::normal_distribution<double> gauss(0, 1);
    const auto total = std::size_t(seconds * rate);
    std::vector<float> out(total, 0.f);
    std::array<Resonator, 3> tract;
    Resonator hiss;
    double phase = 0, previous = 0, activeEnergy = 0;
    std::size_t activeSamples = 0;
    std::size_t at = std::size_t(uniform(0.05, 0.2) * rate);
    auto vowel = kVowels[random() % kVowels.size()];
    while (at < total) {
        const int syllables = 3 + int(random() % 6);
        for (int s = 0; s < syllables && at < total; ++s) {
            if (uniform(0, 1) < 0.35) {  // a fricative leads in
                const auto length = std::size_t(uniform(0.05, 0.11) * rate);
                const double centre = uniform(3500, 6000);
                for (std::size_t i = 0; i < length && at + i < total; ++i) {
                    const double v = 0.25 * Envelope(i, length, length / 4) *
                                     hiss.Step(gauss(random), centre, 1500, rate);
                    out[at + i] = float(v);
                    activeEnergy += v * v;
                    // Only written samples count, so pauses don't pull the measured level down.
                    ++activeSamples;
                }
                at += length;
            }
            const auto length = std::size_t(uniform(0.12, 0.26) * rate);
            const auto next = kVowels[random() % kVowels.size()];
            const double pitch = talker.pitchHz * uniform(0.85, 1.15), glide = uniform(-0.25, 0.15);
            for (std::size_t i = 0; i < length && at + i < total; ++i) {
                const double t = double(i) / double(length);
                const double f0 = pitch * (1 + glide * t) * (1 + 0.01 * gauss(random));
                // Accumulating phase keeps the pulse continuous while the pitch moves: 120 Hz at
                // 48000 adds 0.0025 a sample, a period of 400 samples.
                phase += f0 / rate;
                if (phase >= 1) phase -= 1;
                // The lips radiate the pulse's slope.
                const double pulse = Glottal(phase), source = pulse - previous;
                previous = pulse;
                double v = source;
                for (std::size_t f = 0; f < tract.size(); ++f) {
                    const double hz = ((1 - t) * vowel[f] + t * next[f]) * talker.formantScale;
                    // The factor compounds to 64 over the three stages. It sets vowels against
                    // fricatives, since Scale applies the same gain to both.
                    v = tract[f].Step(v, hz, kBandwidths[f], rate) * 4;
                }
                v *= Envelope(i, length, std::size_t(0.025 * rate));
                out[at + i] = float(out[at + i] + v);
                activeEnergy += v * v;
                ++activeSamples;
            }
            // The next syllable glides from where this one ended, so the formants don't jump.
            vowel = next;
            at += length + std::size_t(uniform(0.02, 0.07) * rate);
        }
        // Adds to the last syllable's own gap, so phrases lie 0.27 to 0.67 s apart.
        at += std::size_t(uniform(0.25, 0.6) * rate);
    }
    Scale(out, activeSamples == 0 ? 0 : std::sqrt(activeEnergy / double(activeSamples)), levelDbfs);
    return out;
}

std::vector<float> RoomNoise(std::size_t samples, int rate, double levelDbfs, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> gauss(0, 1);
    std::vector<float> out(samples);
    // Three one-pole low-passes in parallel fall by about 3 dB an octave over the voice's band.
    const std::array<double, 3> corners = {150, 1200, 6000};
    std::array<double, 3> state{};
    double energy = 0;
    for (std::size_t i = 0; i < samples; ++i) {
        const double white = gauss(random);
        double v = 0;
        for (std::size_t k = 0; k < corners.size(); ++k) {
            const double a = std::exp(-2 * kPi * corners[k] / rate);
            state[k] = a * state[k] + (1 - a) * white;
            // The weights come to 1, about 0.35 and about 0.16, so higher corners add less.
            v += state[k] * std::sqrt(corners[0] / corners[k]);
        }
        out[i] = float(v);
        energy += v * v;
    }
    Scale(out, samples == 0 ? 0 : std::sqrt(energy / double(samples)), levelDbfs);
    return out;
}

double LevelDbfs(const std::vector<float>& samples, std::size_t first, std::size_t last) {
    last = std::min(last, samples.size());
    // An empty range reads -200, the same as silence, whose mean energy is floored at 1e-20 below.
    if (first >= last) return -200;
    double energy = 0;
    for (std::size_t i = first; i < last; ++i) energy += double(samples[i]) * samples[i];
    return 10 * std::log10(std::max(energy / double(last - first), 1e-20));
}

}  // namespace korvane::bench
