#include "port/base/clock.h"

#include <time.h>

namespace korvane::base {

namespace {

class Monotonic final : public Clock {
public:
    std::int64_t NowNs() const override { return MonotonicNs(); }
};

}  // namespace

std::int64_t MonotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

const Clock& MonotonicClock() {
    // Never destroyed: threads the process leaves running at its end still read it.
    static const Clock& clock = *new Monotonic;
    return clock;
}

}  // namespace korvane::base
