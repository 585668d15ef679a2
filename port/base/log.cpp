/*
 * Formats log messages and writes them to standard error, dropping those below the current level.
 * Log checks the level, builds the whole line in a string and hands it to WriteLine, which writes
 * under a lock. The level sits in g_level, where kUnset means it has not been chosen; a LogLevel
 * call that finds it so reads the environment once, and SetLogLevel stores a level directly.
 */
#include "port/base/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace korvane::base {
namespace {

constexpr int kUnset = -1;
std::atomic<int> g_level{kUnset};

void WriteLine(const std::string& line) {
    // One write per line; the lock keeps a line whole even if the write is split.
    static std::mutex m;
    std::lock_guard lock(m);
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // nowhere to tell it
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

Level LevelFromEnvironment() {
    const char* text = std::getenv("KORVANE_LOG_LEVEL");
    if (text == nullptr || *text == '\0') return Level::Info;
    if (auto level = ParseLevel(text)) return *level;
    std::string line = "korvane: KORVANE_LOG_LEVEL is not debug, info, warning or error; using info\n";
    // Goes straight to WriteLine: Log would call LogLevel and enter the same call_once again while
    // it is still running.
    WriteLine(line);
    return Level::Info;
}

}  // namespace

std::optional<Level> ParseLevel(std::string_view text) {
    auto is = [text](std::string_view name) {
        if (text.size() != name.size()) return false;
        for (std::size_t i = 0; i < text.size(); ++i)
            if ((text[i] | 0x20) != name[i]) return false;
        return true;
    };
    if (is("debug")) return Level::Debug;
    if (is("info")) return Level::Info;
    if (is("warning")) return Level::Warning;
    if (is("error")) return Level::Error;
    return std::nullopt;
}

Level LogLevel() {
    int level = g_level.load(std::memory_order_relaxed);
    if (level != kUnset) return static_cast<Level>(level);
    // Threads racing here read the same environment and agree.
    int expected = kUnset;
    static std::once_flag once;
    // Stores only over kUnset, so a level set by SetLogLevel while the environment is being read
    // is kept.
    std::call_once(once, [&] { g_level.compare_exchange_strong(expected, static_cast<int>(LevelFromEnvironment())); });
    return static_cast<Level>(g_level.load());
}

void SetLogLevel(Level level) { g_level.store(static_cast<int>(level)); }

void Log(Level level, const char* component, const char* format, ...) {
    if (level < LogLevel()) return;
    std::string line = "korvane: ";
    if (component != nullptr && *component != '\0') {
        line += component;
        line += ' ';
    }
    const std::size_t start = line.size();
    va_list args;
    va_start(args, format);
    va_list again;
    // The measuring pass uses up args, so the second pass needs its own copy.
    va_copy(again, args);
    int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (n > 0) {
        // vsnprintf also writes a terminator: for n = 5 the line grows by 6 and is then cut back
        // by 1.
        line.resize(start + static_cast<std::size_t>(n) + 1);
        std::vsnprintf(line.data() + start, static_cast<std::size_t>(n) + 1, format, again);
        line.resize(start + static_cast<std::size_t>(n));
    }
    va_end(again);
    for (std::size_t i = start; i < line.size(); ++i)
        if (line[i] == '\n' || line[i] == '\r') line[i] = ' ';
    line += '\n';
    WriteLine(line);
}

}  // namespace korvane::base
