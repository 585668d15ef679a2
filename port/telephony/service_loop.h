// The service thread: libre's loop, its start and end, and the queue other threads
// hand work to it through.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

#include "port/base/result.h"
#include "port/telephony/libre.h"
#include "port/telephony/thread_check.h"

namespace korvane::telephony {

class ServiceLoop {
public:
    ServiceLoop() = default;
    ServiceLoop(const ServiceLoop&) = delete;
    ServiceLoop& operator=(const ServiceLoop&) = delete;
    ~ServiceLoop();

    // Starts the thread with libre and the queue, then runs `setup` on it; returns with
    // its outcome. When setup fails the thread ends at once; otherwise the loop runs
    // until Cancel, then `teardown` runs on the thread before libre closes.
    base::Status Start(std::function<base::Status()> setup, std::function<void()> teardown);

    // Runs the task on the service thread; false when the loop does not (or no longer) take it.
    bool Post(std::function<void()> task);

    // Whether the caller is on the service thread.
    bool OnLoop() const { return std::this_thread::get_id() == m_id.load(); }
    bool Running() const { return m_thread.joinable(); }

    // Service thread: the loop returns once the current handler is done.
    void Cancel();
    // Service thread: the loop returns after `ms` at the latest.
    void CancelAfter(std::uint64_t ms);
    // Any other thread: waits for the loop to end.
    void Join();

private:
    static void OnQueue(int, void* data, void* arg);

    std::thread m_thread;
    std::atomic<std::thread::id> m_id{};

    std::mutex m_postMutex;
    bool m_accepting = false;
    libre::Handle<mqueue> m_queue;
    // Tasks pushed and not yet taken: those still queued when the loop ends are let go
    // there, since libre's queue drops what it holds without a word.
    std::unordered_set<std::function<void()>*> m_queued;

    libre::Timer m_deadline;  // service thread
};

#define KORVANE_ON_SERVICE_THREAD(loop) KORVANE_CHECK_THREAD((loop).OnLoop(), "the service thread")

}  // namespace korvane::telephony
