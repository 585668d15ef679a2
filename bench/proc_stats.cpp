#include "proc_stats.h"

#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace korvane::bench {

namespace {

std::string ProcPath(pid_t pid, const char* file) {
    return (pid == 0 ? std::string("/proc/self/") : "/proc/" + std::to_string(pid) + "/") + file;
}

// The process's CPU clock counts nanoseconds, all threads (ended ones too); /proc counts
// clock ticks of 10 ms, and a call's fixed cost is only a few of them.
std::optional<double> CpuClockSeconds(pid_t pid) {
    clockid_t clock{};
    timespec t{};
    if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &t) != 0) return std::nullopt;
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

std::optional<ProcSample> Sample(pid_t pid) {
    std::ifstream stat(ProcPath(pid, "stat"));
    std::string line;
    if (!std::getline(stat, line)) return std::nullopt;
    // The command name may hold spaces and parentheses: fields count from the last ')'.
    size_t close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {  // field 3 is the state
        if (i == 14) utime = std::stoull(field);
        if (i == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    ProcSample sample;
    sample.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    if (auto precise = CpuClockSeconds(pid)) sample.cpuSeconds = *precise;
    std::ifstream status(ProcPath(pid, "status"));
    while (std::getline(status, line)) {
        auto kb = [&](const char* key) -> std::optional<double> {
            if (line.rfind(key, 0) != 0) return std::nullopt;
            const char* number = line.c_str() + std::strlen(key);
            char* end = nullptr;
            const double value = std::strtod(number, &end);
            if (end == number) return std::nullopt;
            return value / 1024.0;
        };
        if (auto v = kb("VmRSS:")) sample.rssMb = *v;
        if (auto v = kb("VmHWM:")) sample.peakRssMb = *v;
        if (auto v = kb("RssAnon:")) sample.anonMb = v;
    }
    return sample;
}

bool ResetPeak(pid_t pid) {
    std::ofstream refs(ProcPath(pid, "clear_refs"));
    refs << "5";
    refs.flush();
    return refs.good();
}

}  // namespace korvane::bench
