// The in-process class registry behind CoCreateInstance. Classes are registered
// by explicit calls at start-up (the telephony service, a test's double), never by
// static initialisers, which a linker may drop from a static library.
#pragma once

#include <functional>

#include "com.h"

namespace korvane::com {

// Creates an object and queries it for riid: on success *ppv carries exactly one
// reference; on failure *ppv stays null.
using ClassFactory = std::function<HRESULT(REFIID riid, void** ppv)>;

// Registers the factory behind CoCreateInstance for clsid, replacing an earlier one.
// An empty factory leaves clsid unregistered.
void RegisterClassFactory(REFCLSID clsid, ClassFactory factory);

// Removes it; false when none was registered.
bool RevokeClassFactory(REFCLSID clsid);

// The calling thread's CoInitialize count (for diagnostics and tests).
int ApartmentInitCount();

}  // namespace korvane::com
