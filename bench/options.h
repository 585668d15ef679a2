// Reading the benchmarks' command-line options.
#pragma once

#include <cstdlib>

namespace korvane::bench {

// A whole decimal number in [low, high]; false (and `out` untouched) otherwise.
inline bool ParseInt(const char* text, int low, int high, int& out) {
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < low || value > high) return false;
    out = static_cast<int>(value);
    return true;
}

}  // namespace korvane::bench
