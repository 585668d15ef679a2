// The thread on which media pipelines are built, started and torn down, so that
// neither the SIP loop nor GStreamer's streaming threads ever wait for a state change.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace korvane::media {

// Every call starts a dozen streaming threads and ends them; glibc would give many of
// them a malloc arena of their own, never returned, and resident memory grew call
// after call. Limits the process to one arena. glibc fixes its limit once the process
// has more than a few arenas, so this is called early: when the telephony class is
// registered, and again before the worker's thread starts.
void ShareOneMallocArena();

class MediaWorker {
public:
    MediaWorker();
    MediaWorker(const MediaWorker&) = delete;
    MediaWorker& operator=(const MediaWorker&) = delete;
    // Runs what is queued, then joins.
    ~MediaWorker();

    // False once Stop has begun: the task is dropped.
    bool Post(std::function<void()> task);

    // Runs every task queued so far and joins the thread; later posts are dropped.
    void Stop();

    // Whether the caller is the worker's thread.
    bool OnWorker() const { return std::this_thread::get_id() == m_id; }

private:
    void Run();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_tasks;
    bool m_stopping = false;
    std::thread m_thread;
    std::thread::id m_id;  // set before the first task can be posted
};

}  // namespace korvane::media
