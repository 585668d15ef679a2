#include "port/media/media_worker.h"

#include <gst/gst.h>
#include <malloc.h>

#include <mutex>

#include "port/media/thread_check.h"

namespace korvane::media {

// One arena keeps what a call frees for the next one; the media threads allocate
// little enough that they do not queue on its lock.
void ShareOneMallocArena() {
    static std::once_flag once;
    std::call_once(once, [] { mallopt(M_ARENA_MAX, 1); });
}

MediaWorker::MediaWorker() {
    ShareOneMallocArena();
    m_thread = std::thread([this] { Run(); });
    m_id = m_thread.get_id();
}

MediaWorker::~MediaWorker() { Stop(); }

bool MediaWorker::Post(std::function<void()> task) {
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping) return false;
        m_tasks.push_back(std::move(task));
    }
    m_wake.notify_one();
    return true;
}

void MediaWorker::Stop() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    if (m_thread.joinable()) m_thread.join();
}

void MediaWorker::Run() {
    base::SetThreadRole(base::ThreadRole::MediaWorker);
    gst_init(nullptr, nullptr);
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
            if (m_tasks.empty()) return;  // stopping and drained
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        task();
    }
}

}  // namespace korvane::media
