// The payload type numbers of one m-line: a codec keeps its static number (RFC 3551) or
// the dynamic one it prefers while that is free; anything else gets the lowest free
// dynamic number.
#pragma once

#include <bitset>

namespace korvane::telephony {

class PayloadTypes {
public:
    static constexpr int kFirstDynamic = 96;
    static constexpr int kLast = 127;

    // The number given, or -1 when the line has none left.
    int Take(int preferred) {
        if (preferred >= 0 && preferred <= kLast && !m_taken[preferred]) return Mark(preferred);
        for (int pt = kFirstDynamic; pt <= kLast; ++pt)
            if (!m_taken[pt]) return Mark(pt);
        return -1;
    }

private:
    int Mark(int pt) {
        m_taken[pt] = true;
        return pt;
    }

    std::bitset<kLast + 1> m_taken;
};

}  // namespace korvane::telephony
