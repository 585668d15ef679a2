// Writes one line at each level, so that a test can see which ones a process's
// KORVANE_LOG_LEVEL lets through.
#include "port/base/log.h"

int main() {
    using korvane::base::Level;
    korvane::base::Log(Level::Debug, "t", "debug");
    korvane::base::Log(Level::Info, "t", "info");
    korvane::base::Log(Level::Warning, "t", "warning");
    korvane::base::Log(Level::Error, "t", "error");
    return 0;
}
