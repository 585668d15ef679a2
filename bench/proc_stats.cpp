#include "proc_stats.h"

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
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

// User and system time from a stat file, in seconds of clock ticks.
std::optional<double> StatCpuSeconds(const std::string& path) {
    std::ifstream stat(path);
    std::string line;
    if (!std::getline(stat, line)) return std::nullopt;
    // The command name may hold spaces and parentheses: fields count from the last ')'.
    size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 > line.size()) return std::nullopt;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {  // field 3 is the state
        if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
        if (i == 15) {
            stime = std::strtoull(field.c_str(), nullptr, 10);
            return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
        }
    }
    return std::nullopt;
}

// The number after the colon of a "key: number" line that starts with key.
std::optional<double> NumberAfter(const std::string& line, const std::string& key) {
    if (line.rfind(key, 0) != 0) return std::nullopt;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return std::nullopt;
    const char* number = line.c_str() + colon + 1;
    char* end = nullptr;
    const double value = std::strtod(number, &end);
    if (end == number) return std::nullopt;
    return value;
}

// The scheduler's own count of the time a thread ran, in milliseconds to the
// nanosecond; kernels built without scheduler debugging have no such file.
std::optional<double> SchedCpuSeconds(const std::string& path) {
    std::ifstream sched(path);
    std::string line;
    while (std::getline(sched, line))
        if (auto ms = NumberAfter(line, "se.sum_exec_runtime")) return *ms / 1000.0;
    return std::nullopt;
}

}  // namespace

std::vector<ThreadSample> SampleThreads(pid_t pid) {
    std::vector<ThreadSample> threads;
    const std::string task = ProcPath(pid, "task");
    DIR* dir = opendir(task.c_str());
    if (dir == nullptr) return threads;
    while (dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long tid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0') continue;
        const std::string base = task + "/" + entry->d_name + "/";
        auto cpu = SchedCpuSeconds(base + "sched");
        if (!cpu) cpu = StatCpuSeconds(base + "stat");
        std::ifstream comm(base + "comm");
        std::string name;
        if (!cpu || !std::getline(comm, name)) continue;  // ended meanwhile
        threads.push_back({static_cast<pid_t>(tid), name, *cpu});
    }
    closedir(dir);
    return threads;
}

std::optional<ProcSample> Sample(pid_t pid) {
    auto ticks = StatCpuSeconds(ProcPath(pid, "stat"));
    if (!ticks) return std::nullopt;
    std::string line;
    ProcSample sample;
    sample.cpuSeconds = *ticks;
    if (auto precise = CpuClockSeconds(pid)) sample.cpuSeconds = *precise;
    std::ifstream status(ProcPath(pid, "status"));
    while (std::getline(status, line)) {
        if (auto kb = NumberAfter(line, "VmRSS:")) sample.rssMb = *kb / 1024.0;
        if (auto kb = NumberAfter(line, "VmHWM:")) sample.peakRssMb = *kb / 1024.0;
        if (auto kb = NumberAfter(line, "RssAnon:")) sample.anonMb = *kb / 1024.0;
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
