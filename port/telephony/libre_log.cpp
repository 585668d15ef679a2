// libre's diagnostics through base::Log.
//
// Its debug module takes a handler of ours. Other lines (the transport's "sip: msg
// decode err", "unhandeled request from ...") are written with re_fprintf(stderr, ...),
// which formats through re_vfprintf, called across libre's own PLT: the definition
// below, in the program, is the one the dynamic linker binds those calls to.
#include "port/telephony/libre_log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "port/telephony/libre.h"

// The debug header wants a module of its own; nothing here prints through its macros.
#define DEBUG_MODULE "korvane"
#define DEBUG_LEVEL 0
#include <re_dbg.h>
#undef DEBUG_MODULE
#undef DEBUG_LEVEL

namespace korvane::telephony {
namespace {

// A line that never ends is still told, in pieces of this size.
constexpr std::size_t kLongestPending = 4096;

void Emit(base::Level level, std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
    if (text.empty()) return;
    base::Log(level, base::kLibre, "%.*s", static_cast<int>(text.size()), text.data());
}

void OnDebugLine(int level, const char* p, size_t len, void*) { Emit(LevelOfLibre(level), {p, len}); }

int Collect(const char* p, size_t size, void* arg) {
    static_cast<std::string*>(arg)->append(p, size);
    return 0;
}

// libre writes some lines in pieces: each thread's are joined until their newline.
void EmitStandardError(std::string_view text) {
    thread_local std::string pending;
    pending += text;
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        Emit(base::Level::Warning, std::string_view(pending).substr(0, nl));
        pending.erase(0, nl + 1);
    }
    if (pending.size() >= kLongestPending) {
        Emit(base::Level::Warning, pending);
        pending.clear();
    }
}

}  // namespace

base::Level LevelOfLibre(int level) {
    if (level <= DBG_ERR) return base::Level::Error;
    if (level == DBG_WARNING) return base::Level::Warning;
    if (level <= DBG_INFO) return base::Level::Info;
    return base::Level::Debug;
}

void RouteLibreDiagnostics() {
    static std::once_flag once;
    std::call_once(once, [] {
        dbg_handler_set(OnDebugLine, nullptr);
        // Every level reaches the handler; the logger drops what its level leaves out.
        dbg_init(DBG_DEBUG, DBG_NONE);
    });
}

}  // namespace korvane::telephony

extern "C" int re_vfprintf(FILE* stream, const char* fmt, va_list ap) {
    if (stream == nullptr) return EINVAL;
    std::string text;
    if (re_vhprintf(fmt, ap, korvane::telephony::Collect, &text) != 0) return -1;
    if (stream != stderr)
        return std::fwrite(text.data(), 1, text.size(), stream) == text.size() ? static_cast<int>(text.size()) : -1;
    korvane::telephony::EmitStandardError(text);
    return static_cast<int>(text.size());
}
