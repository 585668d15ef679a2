// SIGTERM, SIGINT and SIGHUP (a desktop session's logout, Ctrl+C, a closed terminal)
// close the main dialog as its close box does, so that the program ends along its own
// path: the dialog's Cancel, then the shutdown of the services after InitInstance.
#pragma once

#include "port/base/result.h"

namespace korvane::ui {

// Catches the three signals from now on; UI thread, once the QApplication exists.
// The handler only writes to a pipe; the UI thread reads it and closes, innermost
// first, every modal box above the main dialog, then the main dialog (WM_CLOSE through
// its message map). Signals that come while the program is already closing change
// nothing. Calling it again installs the handler again; the pipe is made once.
base::Status CloseMainWindowOnSignals();

}  // namespace korvane::ui
