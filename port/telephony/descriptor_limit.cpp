/*
 * Raises the process's soft limit on descriptors, lengthens the backlog of a listening socket
 * found through /proc, and tests whether one more descriptor can be opened. The functions don't
 * call each other; what they have in common is the process's descriptor table. A failure doesn't
 * stop the caller: it comes back as a fallback number or as false.
 */
#include "port/telephony/descriptor_limit.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "port/base/log.h"
#include "port/media/far_end_filter.h"

namespace korvane::telephony {

int RaiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    // With a soft limit of 1024, a hard one of 4096 gives 4096 and one of 1048576 gives 65536. A
    // soft limit already above that is left alone.
    const rlim_t wanted = std::min<rlim_t>(limit.rlim_max, kMaxDescriptors);
    if (limit.rlim_cur < wanted) {
        rlimit raised = limit;
        raised.rlim_cur = wanted;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, kMaxDescriptors));
}

bool WidenBacklog(const sockaddr_storage& address, int backlog) {
    // libre keeps its listening socket to itself: it is found among ours by what it is.
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return false;
    bool found = false;
    while (dirent* entry = readdir(dir)) {
        char* end = nullptr;
        long fd = std::strtol(entry->d_name, &end, 10);
        // Passes over the . and .. entries and the descriptor that this directory scan itself
        // holds open.
        if (end == entry->d_name || *end != '\0' || fd == dirfd(dir)) continue;
        int value = 0;
        socklen_t len = sizeof value;
        if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_ACCEPTCONN, &value, &len) != 0 || value == 0) continue;
        // getsockopt writes the size it used back into len, so it is set afresh for each call.
        len = sizeof value;
        if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &value, &len) != 0 || value != SOCK_STREAM) continue;
        sockaddr_storage local{};
        socklen_t size = sizeof local;
        if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &size) != 0) continue;
        if (!media::SameEndpoint(local, address)) continue;
        // On Linux, listen on a socket that already listens just changes its backlog. A failure
        // here does not undo an earlier match's success.
        found = listen(static_cast<int>(fd), backlog) == 0 || found;
    }
    closedir(dir);
    return found;
}

bool CheckDescriptorsLeft() {
    static bool said = false;
    int probe = dup(STDERR_FILENO);
    if (probe >= 0) {
        close(probe);
        return true;
    }
    // EMFILE is the process's own limit, ENFILE the whole system's; any other error returns false
    // without a message.
    if ((errno == EMFILE || errno == ENFILE) && !said) {
        said = true;
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        base::Log(base::Level::Warning, base::kTelephony,
                  "out of file descriptors (limit %llu): new connections and calls are refused until some close",
                  static_cast<unsigned long long>(limit.rlim_cur));
    }
    return false;
}

}  // namespace korvane::telephony
