// What both sides of the call benchmark do around their calls: the idle figures, the
// CPU and memory of caller and callee over each call, and the run of calls itself.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "figures.h"
#include "proc_stats.h"

namespace korvane::bench {

// Resident memory of both sides before the first call, and whether their peaks can
// be taken per call (pid 0 is this process).
void TakeIdleFigures(RunFigures& run, pid_t caller, pid_t callee);

// Both sides' CPU and memory over one call: their peaks restart and a sample is taken
// when it is made; Record takes the second sample once the call has ended.
class CallUsage {
public:
    CallUsage(pid_t caller, pid_t callee);
    void Record(CallFigures& call) const;

private:
    pid_t m_caller, m_callee;
    std::optional<ProcSample> m_callerBefore, m_calleeBefore;
};

// The CPU of some processes' threads by role over a stretch: a thread started within it
// counts from nothing, one that ended within it is not counted (a call's threads live as
// long as it does). pid 0 is this process; `skip` is a thread of it left out. A main
// thread counts as the UI thread unless `mainPaints` is false, when its name tells.
class ThreadWindow {
public:
    explicit ThreadWindow(std::vector<pid_t> pids, pid_t skip = 0, bool mainPaints = true);
    // Nullopt when a process is gone.
    std::optional<ThreadCpu> End() const;

private:
    std::vector<pid_t> m_pids;
    pid_t m_skip;
    bool m_mainPaints;
    std::vector<std::vector<ThreadSample>> m_before;
    std::chrono::steady_clock::time_point m_start;
};

// A ThreadWindow from `from` to `to`, taken on a thread of its own so that the UI thread
// goes on painting and the hold keeps its length. Reading /proc is charged to that
// thread, which is left out of the figures and whose CPU is told apart, to be taken off
// the process's own.
class ThreadProfile {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    ThreadProfile(std::vector<pid_t> pids, TimePoint from, TimePoint to);
    ~ThreadProfile();
    ThreadProfile(const ThreadProfile&) = delete;
    ThreadProfile& operator=(const ThreadProfile&) = delete;

    // Waits for the stretch's end; nullopt when a process went away.
    std::optional<ThreadCpu> Take();
    // CPU seconds the sampling used, once Take has returned.
    double OwnCpuSeconds() const { return m_own; }

private:
    std::optional<ThreadCpu> m_figures;
    double m_own = 0;
    std::thread m_thread;
};

// Makes options.calls calls one after another with oneCall, which fills in a call's
// figures and tells whether it went through; gives up after three failures without
// a success, noting why with what failureDetail adds (when it adds anything).
void RunCalls(const Options& options, RunFigures& run, const std::function<bool(CallFigures&)>& oneCall,
              const std::function<std::string()>& failureDetail);

}  // namespace korvane::bench
