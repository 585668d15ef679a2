// Makes the next non-throwing allocation fail, for code that must cope with
// "new (std::nothrow)" handing back null.
#pragma once

namespace tapi_double {
void FailNextNothrowNew();
}
