// The descriptors this process has open, as /proc/self/fd lists them: taken before and
// after a piece of work, they show what it left open.
#pragma once

#include <dirent.h>

#include <cstdlib>
#include <vector>

namespace korvane::test_support {

// Every open descriptor but the one used to read the list; empty when /proc cannot
// be read.
inline std::vector<int> OpenDescriptors() {
    std::vector<int> fds;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return fds;
    const int own = dirfd(dir);
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != own) fds.push_back(fd);
    }
    closedir(dir);
    return fds;
}

}  // namespace korvane::test_support
