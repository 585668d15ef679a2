// The COM runtime as the code under test sees it in the telephony suites: the
// real runtime behind a linker wrap that records each call in the World's
// journal (object "COM"), can fail it on script, and tracks every BSTR and
// task-memory block it hands out so that a test can see one left unfreed.
#pragma once

#include "com.h"

namespace tapi_double {

// A BSTR the double hands out (an address name, say): counted as outstanding
// until the code under test frees it, but never failed by a script.
BSTR AllocTrackedBstr(const OLECHAR* text);

}  // namespace tapi_double
