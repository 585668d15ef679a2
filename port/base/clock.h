// The port's one reading of the system's clock, and the clock interface that code
// whose timeouts are tested without waiting is handed instead.
#pragma once

#include <cstdint>

namespace korvane::base {

// Nanoseconds of CLOCK_MONOTONIC: what the media threads stamp packets with, and what
// another process on the machine reads the same (frame stamps cross processes).
std::int64_t MonotonicNs();

class Clock {
public:
    virtual ~Clock() = default;
    // Monotonic nanoseconds; never goes back. Any thread.
    virtual std::int64_t NowNs() const = 0;
};

// MonotonicNs as a Clock; lives as long as the process.
const Clock& MonotonicClock();

}  // namespace korvane::base
