// What both sides of the call benchmark do around their calls: the idle figures, the
// CPU and memory of caller and callee over each call, and the run of calls itself.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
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
// long as it does). pid 0 is this process.
class ThreadWindow {
public:
    explicit ThreadWindow(std::vector<pid_t> pids);
    // Nullopt when a process is gone.
    std::optional<ThreadCpu> End() const;

private:
    std::vector<pid_t> m_pids;
    std::vector<std::vector<ThreadSample>> m_before;
    std::chrono::steady_clock::time_point m_start;
};

// Makes options.calls calls one after another with oneCall, which fills in a call's
// figures and tells whether it went through; gives up after three failures without
// a success, noting why with what failureDetail adds (when it adds anything).
void RunCalls(const Options& options, RunFigures& run, const std::function<bool(CallFigures&)>& oneCall,
              const std::function<std::string()>& failureDetail);

}  // namespace korvane::bench
