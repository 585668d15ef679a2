// CPU time and resident memory of a process (self or a child): its CPU clock and /proc.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace korvane::bench {

struct ProcSample {
    double cpuSeconds = 0;  // user + system, all threads (in ns where the process's CPU clock can be read)
    double rssMb = 0;       // VmRSS
    double peakRssMb = 0;   // VmHWM: since start, or since the last ResetPeak
    // RssAnon: what the process itself allocated and touched. The rest of VmRSS is mostly
    // file pages, the shared libraries' code as the calls come to use it. Nullopt on a
    // kernel that does not report it.
    std::optional<double> anonMb;
};

// pid 0 is this process. Nullopt when the process is gone.
std::optional<ProcSample> Sample(pid_t pid);

// One thread's name (GStreamer names a streaming thread after its element and pad) and
// the CPU time it ran: the scheduler's count where the kernel shows it, else user and
// system time in clock ticks of 10 ms.
struct ThreadSample {
    pid_t tid = 0;
    std::string name;
    double cpuSeconds = 0;
};

// Every thread of the process (pid 0: this one); empty when it is gone.
std::vector<ThreadSample> SampleThreads(pid_t pid);

// Restarts VmHWM from the current RSS (clear_refs "5"), so a peak can be taken per call.
// False when the kernel refuses it; VmHWM then covers the process's whole life.
bool ResetPeak(pid_t pid);

}  // namespace korvane::bench
