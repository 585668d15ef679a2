// A clock that stands still until the test moves it, and tells the test when it has
// been read, for code that takes its time from a base::Clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "port/base/clock.h"

namespace korvane::test_doubles {

class ManualClock final : public base::Clock {
public:
    // Far from 0, which callers take for "never".
    static constexpr std::int64_t kStartNs = 1'000'000'000'000;

    std::int64_t NowNs() const override {
        std::lock_guard lock(m_mutex);
        ++m_reads;
        m_read.notify_all();
        return m_nowNs;
    }

    void Advance(std::chrono::nanoseconds by) {
        std::lock_guard lock(m_mutex);
        m_nowNs += by.count();
    }

    // Waits until the clock has been read `count` more times; false on timeout.
    bool WaitForReads(int count, std::chrono::milliseconds timeout) const {
        std::unique_lock lock(m_mutex);
        const std::uint64_t until = m_reads + static_cast<std::uint64_t>(count);
        return m_read.wait_for(lock, timeout, [&] { return m_reads >= until; });
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_read;
    mutable std::uint64_t m_reads = 0;
    std::int64_t m_nowNs = kStartNs;
};

}  // namespace korvane::test_doubles
