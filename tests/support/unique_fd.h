// A file descriptor that is closed when let go of.
#pragma once

#include <unistd.h>

#include <utility>

namespace korvane::test_support {

// Owns one file descriptor, with -1 for none. A move leaves the source at -1, so the descriptor is
// closed once; Reset closes the old one before storing the new, and Get lends it without giving it
// up.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) Reset(std::exchange(other.m_fd, -1));
        return *this;
    }

    int Get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    void Reset(int fd = -1) {
        if (m_fd >= 0) close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd = -1;
};

}  // namespace korvane::test_support
