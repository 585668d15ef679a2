// Events handed from the thread that delivers them to the one that handles them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace korvane::test_support {

template <typename Event>
class EventQueue {
public:
    void Push(Event event) {
        {
            std::lock_guard lock(m_mutex);
            m_events.push_back(std::move(event));
        }
        m_changed.notify_all();
    }

    // The oldest event, waiting as long as it takes.
    Event Pop() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return !m_events.empty(); });
        return Take();
    }

    // The oldest event, or nullopt if none came within timeout.
    std::optional<Event> Pop(std::chrono::milliseconds timeout) {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, timeout, [this] { return !m_events.empty(); })) return std::nullopt;
        return Take();
    }

private:
    Event Take() {
        Event event = std::move(m_events.front());
        m_events.pop_front();
        return event;
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Event> m_events;
};

}  // namespace korvane::test_support
