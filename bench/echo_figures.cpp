/*
 * Compares sound energies in half-second windows. ActiveEnergy sets the level of speech, windows
 * well below it are skipped, and the rest are turned into decibels: microphone over output in
 * MeasureEcho, near end alone over both talking in MeasureDoubleTalk. The signals are compared
 * index by index without a search for an offset, so they have to lie on one timeline, and both and
 * alone must reach to times.end.
 */
#include "bench/echo_figures.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace korvane::bench {

namespace {

double Energy(const std::vector<float>& s, std::size_t first, std::size_t last) {
    double e = 0;
    for (std::size_t i = first; i < std::min(last, s.size()); ++i) e += double(s[i]) * s[i];
    return e;
}

double Db(double ratio) { return 10 * std::log10(std::max(ratio, 1e-30)); }

// The energy of the loudest windows' average over [first, last): what "talking" is.
double ActiveEnergy(const std::vector<float>& s, std::size_t first, std::size_t last, std::size_t window) {
    // Windows of exact silence are left out, so that pauses made of zeros do not lower the mean
    // the others are judged against.
    double sum = 0;
    int count = 0;
    for (std::size_t w = first; w + window <= last; w += window) {
        const double e = Energy(s, w, w + window);
        if (e > 0) {
            sum += e;
            ++count;
        }
    }
    return count == 0 ? 0 : sum / count;
}

}  // namespace

EchoFigures MeasureEcho(const std::vector<float>& mic, const std::vector<float>& echo, const std::vector<float>& out,
                        const EchoTimes& times) {
    EchoFigures f;
    const auto window = std::size_t(kWindowSeconds * times.rate);
    const double active = ActiveEnergy(echo, times.echoStart, times.doubleTalk, window);
    // A half second counts when the far end talks through most of it: pauses would
    // measure the noise floor instead.
    std::vector<double> micE, outE;
    for (std::size_t w = times.echoStart; w + window <= times.doubleTalk; w += window) {
        const bool talking = Energy(echo, w, w + window) > 0.3 * active;
        micE.push_back(talking ? Energy(mic, w, w + window) : 0);
        outE.push_back(talking ? Energy(out, w, w + window) : 0);
        f.windowsDb.push_back(talking ? Db(micE.back() / std::max(outE.back(), 1e-30))
                                      : std::numeric_limits<double>::quiet_NaN());
    }
    // Adds up energies before taking the ratio, so louder windows weigh more. Microphone energies
    // 100 and 100 against outputs 1 and 10 give 200 / 11, about 12.6 dB, and not the 15 dB mean of
    // 20 and 10.
    auto over = [&](std::size_t from, std::size_t to, double* worst) {
        double m = 0, o = 0;
        for (std::size_t i = from; i < std::min(to, micE.size()); ++i) {
            m += micE[i];
            o += outE[i];
            if (worst != nullptr && micE[i] > 0) *worst = std::min(*worst, f.windowsDb[i]);
        }
        return m > 0 ? Db(m / std::max(o, 1e-30)) : std::numeric_limits<double>::quiet_NaN();
    };
    const auto perSecond = std::size_t(std::lround(1 / kWindowSeconds));
    f.worstWindowDb = std::numeric_limits<double>::infinity();
    f.erleDb = over(2 * perSecond, micE.size(), &f.worstWindowDb);
    f.steadyDb = over(micE.size() > 3 * perSecond ? micE.size() - 3 * perSecond : 0, micE.size(), nullptr);
    // Windows without enough echo cannot be the start but do not break a streak either. With 10,
    // 26, NaN and 30 dB the second window holds to the end, which gives (1 + 1) * 0.5 = 1 s.
    for (std::size_t from = 0; from < f.windowsDb.size(); ++from) {
        if (std::isnan(f.windowsDb[from])) continue;
        bool held = true;
        for (std::size_t i = from; i < f.windowsDb.size() && held; ++i)
            held = std::isnan(f.windowsDb[i]) || f.windowsDb[i] >= kConvergedDb;
        if (held) {
            f.convergedSeconds = double(from + 1) * kWindowSeconds;
            break;
        }
    }
    return f;
}

DoubleTalkFigures MeasureDoubleTalk(const std::vector<float>& both, const std::vector<float>& alone,
                                    const std::vector<float>& near, const EchoTimes& times) {
    DoubleTalkFigures f;
    const auto window = std::size_t(kWindowSeconds * times.rate);
    const double active = ActiveEnergy(near, times.doubleTalk, times.end, window);
    double cross = 0, aloneE = 0, bothE = 0;
    for (std::size_t w = times.doubleTalk; w + window <= times.end; w += window) {
        if (Energy(near, w, w + window) <= 0.3 * active) continue;
        for (std::size_t i = w; i < w + window; ++i) {
            cross += double(both[i]) * alone[i];
            aloneE += double(alone[i]) * alone[i];
            bothE += double(both[i]) * both[i];
        }
    }
    // The least-squares share of alone in both: echo unrelated to the voice adds little to cross.
    // If both is half of alone plus echo holding a quarter of alone's energy, gain is 0.5 and the
    // attenuation 6 dB, while the level drop is 3 dB.
    const double gain = aloneE > 0 ? cross / aloneE : 0;
    f.attenuationDb = gain > 0 ? -20 * std::log10(gain) : std::numeric_limits<double>::infinity();
    f.levelDropDb = Db(aloneE / std::max(bothE, 1e-30));
    return f;
}

}  // namespace korvane::bench
