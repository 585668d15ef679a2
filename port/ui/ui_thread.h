// Work handed to the UI thread (the thread of the application object) from any thread.
// Widgets are made, changed and deleted there only.
#pragma once

#include <functional>

#include "com.h"

namespace korvane::ui {

// True on the thread that owns the application object.
bool OnUiThread();

// Queues fn on the UI thread without waiting; on the UI thread it runs at once. False,
// and fn dropped, when there is no application object to run it.
bool PostToUiThread(std::function<void()> fn);

// Runs fn on the UI thread and returns its result. A caller on another thread waits for
// it, so the UI thread must not be waiting for that caller; on the UI thread fn runs at
// once rather than queueing behind itself. E_UNEXPECTED, fn not run, when there is no
// application object or its thread cannot take the call.
HRESULT CallOnUiThread(const std::function<HRESULT()>& fn);

}  // namespace korvane::ui
