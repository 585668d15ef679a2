/*
 * Reads the CPU and memory of processes before and after a stretch of work and stores the
 * differences as figures. CallUsage and ThreadWindow take their first sample in the constructor
 * and the second in Record or End, so the object has to exist before the work begins.
 * ThreadProfile runs a ThreadWindow on a thread of its own, and joining that thread is what hands
 * its results to the caller. RunCalls is the loop around the calls and gathers what its callback
 * filled in.
 */
#include "call_series.h"

#include <time.h>
#include <unistd.h>

namespace korvane::bench {

void TakeIdleFigures(RunFigures& run, pid_t caller, pid_t callee) {
    auto idleCaller = Sample(caller), idleCallee = Sample(callee);
    if (idleCaller) run.idleCaller = idleCaller->rssMb;
    if (idleCallee) run.idleCallee = idleCallee->rssMb;
    // True when both resets worked; a failure on the caller's side leaves the callee's peak as it
    // was, since the second reset is then not tried.
    run.peakPerCall = ResetPeak(caller) && ResetPeak(callee);
}

CallUsage::CallUsage(pid_t caller, pid_t callee) : m_caller(caller), m_callee(callee) {
    ResetPeak(caller);
    ResetPeak(callee);
    m_callerBefore = Sample(caller);
    m_calleeBefore = Sample(callee);
}

void CallUsage::Record(CallFigures& call) const {
    auto callerAfter = Sample(m_caller), calleeAfter = Sample(m_callee);
    if (m_callerBefore && callerAfter) {
        call.cpuCaller = callerAfter->cpuSeconds - m_callerBefore->cpuSeconds;
        call.peakCaller = callerAfter->peakRssMb;
        call.rssCaller = callerAfter->rssMb;
        call.anonCaller = callerAfter->anonMb;
    }
    if (m_calleeBefore && calleeAfter) {
        call.cpuCallee = calleeAfter->cpuSeconds - m_calleeBefore->cpuSeconds;
        call.peakCallee = calleeAfter->peakRssMb;
        call.rssCallee = calleeAfter->rssMb;
        call.anonCallee = calleeAfter->anonMb;
    }
}

ThreadWindow::ThreadWindow(std::vector<pid_t> pids, pid_t skip, bool mainPaints)
    : m_pids(std::move(pids)), m_skip(skip), m_mainPaints(mainPaints), m_start(std::chrono::steady_clock::now()) {
    for (pid_t pid : m_pids) m_before.push_back(SampleThreads(pid));
}

std::optional<ThreadCpu> ThreadWindow::End() const {
    ThreadCpu cpu;
    cpu.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
    for (std::size_t i = 0; i < m_pids.size(); ++i) {
        // Samples carry real thread ids, so pid 0 has to be resolved before the main thread, whose
        // tid equals the pid, can be told by comparison.
        const pid_t main = m_pids[i] == 0 ? getpid() : m_pids[i];
        const std::vector<ThreadSample> after = SampleThreads(m_pids[i]);
        if (after.empty()) return std::nullopt;
        for (const ThreadSample& t : after) {
            if (m_pids[i] == 0 && t.tid == m_skip) continue;
            double before = 0;
            for (const ThreadSample& b : m_before[i])
                if (b.tid == t.tid) before = b.cpuSeconds;
            const auto role = static_cast<std::size_t>(RoleOf(t.name, m_mainPaints && t.tid == main));
            cpu.byRole[role] += t.cpuSeconds - before;
            cpu.seen[role] = true;
        }
    }
    return cpu;
}

// m_thread is declared after m_figures and m_own, so both are initialised before the new thread
// can write to them.
ThreadProfile::ThreadProfile(std::vector<pid_t> pids, TimePoint from, TimePoint to)
    : m_thread([this, pids = std::move(pids), from, to] {
          std::this_thread::sleep_until(from);
          timespec start{};
          clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
          ThreadWindow window(pids, static_cast<pid_t>(gettid()));
          std::this_thread::sleep_until(to);
          m_figures = window.End();
          timespec end{};
          clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
          m_own = static_cast<double>(end.tv_sec - start.tv_sec) + static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
      }) {}

ThreadProfile::~ThreadProfile() {
    if (m_thread.joinable()) m_thread.join();
}

std::optional<ThreadCpu> ThreadProfile::Take() {
    if (m_thread.joinable()) m_thread.join();
    return m_figures;
}

void RunCalls(const Options& options, RunFigures& run, const std::function<bool(CallFigures&)>& oneCall,
              const std::function<std::string()>& failureDetail) {
    run.ran = true;
    for (int i = 0; i < options.calls; ++i) {
        CallFigures call;
        if (oneCall(call)) run.calls.push_back(call);
        else ++run.failedCalls;
        // Failures are counted over the whole series but end it while there is no success at all:
        // after one good call, later failures no longer stop it.
        if (run.failedCalls >= 3 && run.calls.empty()) {
            std::string detail = failureDetail();
            run.notes.push_back("giving up after 3 failed calls" + (detail.empty() ? "" : ":\n" + detail));
            break;
        }
    }
}

}  // namespace korvane::bench
