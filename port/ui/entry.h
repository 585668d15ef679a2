// The program's entry as the framework runs it, and the services that must
// stop once the application is done but before the window system goes.
#pragma once

#include <functional>

namespace korvane::ui {

// Runs the one application object: InitInstance, then (if it asks for one) a
// loop until its main window is gone, then ExitInstance. The exit status.
int RunApplication();

// Registers work for ShutdownServices; the latest registered runs first.
void AtShutdown(std::function<void()> fn);

// Runs after the application object is done and while the QApplication still
// exists: the telephony service ends its calls and threads here.
void ShutdownServices();

}  // namespace korvane::ui
