// The service thread and its queue.
#include "port/telephony/service_loop.h"

#include <condition_variable>
#include <memory>

#include "port/telephony/descriptor_limit.h"
#include "port/telephony/libre.h"
#include "port/telephony/libre_log.h"

namespace korvane::telephony {

ServiceLoop::~ServiceLoop() {
    if (m_thread.joinable()) m_thread.join();
}

base::Status ServiceLoop::Start(std::function<base::Status()> setup, std::function<void()> teardown) {
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    bool ok = false;
    std::string error;
    m_thread = std::thread([&, setup = std::move(setup), teardown = std::move(teardown)] {
        m_id = std::this_thread::get_id();
        base::SetThreadRole(base::ThreadRole::Service);
        std::string err;
        bool up = false;
        RouteLibreDiagnostics();
        // libre sizes its descriptor table (1,024 by default) at its first listener: a flood
        // of TCP connections must meet the process's limit, not that one.
        if (libre_init() == 0 && fd_setsize(RaiseDescriptorLimit()) == 0) {
            // The queue comes first: no other thread can push before it exists.
            if (mqueue_alloc(m_queue.Out(), &ServiceLoop::OnQueue, this) == 0) {
                base::Status set = setup();
                up = set.ok();
                err = set.error();
            }
            if (!up && err.empty()) err = "libre could not start";
        } else {
            err = "libre could not start";
        }
        {
            // Notified under the lock: the starter's m and cv go once it sees ready.
            std::lock_guard lock(m);
            ok = up;
            if (up) {
                std::lock_guard postLock(m_postMutex);
                m_accepting = true;
            }
            error = err;
            ready = true;
            cv.notify_one();
        }
        if (up) re_main(nullptr);
        {
            std::lock_guard lock(m_postMutex);
            m_accepting = false;
        }
        teardown();
        m_deadline.Cancel();
        // Tasks still queued never run; what they hold goes here, on the service thread,
        // while libre is still up.
        std::unordered_set<std::function<void()>*> orphans;
        {
            std::lock_guard lock(m_postMutex);
            orphans.swap(m_queued);
        }
        for (std::function<void()>* task : orphans) delete task;
        m_queue.reset();
        libre_close();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return ready; });
    bool started = ok;
    lock.unlock();
    if (!started) m_thread.join();
    if (!started) return base::Fail(error);
    return {};
}

bool ServiceLoop::Post(std::function<void()> task) {
    std::lock_guard lock(m_postMutex);
    if (!m_accepting || !m_queue) return false;
    auto boxed = std::make_unique<std::function<void()>>(std::move(task));
    m_queued.insert(boxed.get());
    if (mqueue_push(m_queue.get(), 0, boxed.get()) != 0) {
        m_queued.erase(boxed.get());
        return false;
    }
    boxed.release();  // the queue's, until OnQueue or the loop's end takes it
    return true;
}

void ServiceLoop::OnQueue(int, void* data, void* arg) {
    auto* loop = static_cast<ServiceLoop*>(arg);
    KORVANE_ON_SERVICE_THREAD(*loop);
    auto* boxed = static_cast<std::function<void()>*>(data);
    {
        std::lock_guard lock(loop->m_postMutex);
        if (loop->m_queued.erase(boxed) == 0) return;  // already let go
    }
    std::unique_ptr<std::function<void()>> task(boxed);
    (*task)();
}

void ServiceLoop::Cancel() {
    KORVANE_ON_SERVICE_THREAD(*this);
    re_cancel();
}

void ServiceLoop::CancelAfter(std::uint64_t ms) {
    KORVANE_ON_SERVICE_THREAD(*this);
    m_deadline.Start(ms, [] { re_cancel(); });
}

void ServiceLoop::Join() {
    KORVANE_CHECK_THREAD(!OnLoop(), "a thread other than the service thread");
    if (m_thread.joinable()) m_thread.join();
}

}  // namespace korvane::telephony
