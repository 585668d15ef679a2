// Points standard error at a file for the capture's lifetime and reads back what
// reached it.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

namespace korvane::test_support {

class StderrCapture {
public:
    StderrCapture() : m_file(std::tmpfile()), m_saved(dup(STDERR_FILENO)) { dup2(fileno(m_file), STDERR_FILENO); }
    ~StderrCapture() {
        Restore();
        std::fclose(m_file);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // What reached it; standard error is given back first.
    std::string Text() {
        Restore();
        std::string text;
        std::rewind(m_file);
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, m_file)) > 0;) text.append(buf, n);
        return text;
    }

private:
    void Restore() {
        if (m_saved < 0) return;
        std::fflush(stderr);
        dup2(m_saved, STDERR_FILENO);
        close(m_saved);
        m_saved = -1;
    }
    std::FILE* m_file;
    int m_saved;
};

}  // namespace korvane::test_support
