// What an echo run's sound says: how much of the echo the microphone's branch removed,
// how soon, and how much of the near end's voice it kept while both talked.
#pragma once

#include <cstddef>
#include <vector>

namespace korvane::bench {

inline constexpr double kWindowSeconds = 0.5;
inline constexpr double kConvergedDb = 25;

struct EchoTimes {
    std::size_t echoStart = 0;   // the far end's first sound reaches the microphone
    std::size_t doubleTalk = 0;  // the near end starts talking too (the end of the echo-only part)
    std::size_t end = 0;
    int rate = 48000;
};

struct EchoFigures {
    double erleDb = 0;        // echo removed, from 2 s after it starts to the double-talk
    double worstWindowDb = 0;  // the least removed in any half second of that stretch
    double steadyDb = 0;       // over the last 3 s before the double-talk
    // From the echo's start to the end of the first half second from which on every one
    // removes at least kConvergedDb; negative when that never comes.
    double convergedSeconds = -1;
    std::vector<double> windowsDb;  // per half second from the echo's start, NaN with too little echo in it
};

// `mic` is what the microphone took, `echo` the far end's part of it, `out` what the
// branch gave; all on one timeline.
EchoFigures MeasureEcho(const std::vector<float>& mic, const std::vector<float>& echo, const std::vector<float>& out,
                        const EchoTimes& times);

struct DoubleTalkFigures {
    // How much quieter the near end's voice came out while the far end talked too than
    // alone through the same branch: the part of the output that is the near end's
    // voice (its projection on the output of the near end alone), so that the echo left
    // over does not count as voice kept.
    double attenuationDb = 0;
    // The same from the levels alone, residual echo counted in.
    double levelDropDb = 0;
};

// `both` the branch's output with both talking, `alone` with the near end alone (the same
// voice on the same timeline); `near` the near end's voice, to find where it talks.
DoubleTalkFigures MeasureDoubleTalk(const std::vector<float>& both, const std::vector<float>& alone,
                                    const std::vector<float>& near, const EchoTimes& times);

}  // namespace korvane::bench
