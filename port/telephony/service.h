// The telephony service's start-up and shut-down hooks for the port's main.
#pragma once

#include "port/base/clock.h"

namespace korvane::telephony {

// Registers the TAPI class behind CoCreateInstance. The service itself starts with the
// first TAPI object's Initialize.
void RegisterTapiClass();

// Ends every call (BYE when connected, CANCEL when dialling, 480 when ringing in),
// waits about 2 s at most for the responses, stops the media and joins the service's
// threads. Idempotent; does nothing when the service never started. TAPI objects
// still held fail their operations afterwards.
void ShutdownService();

// The clock the calls' ring and media timeouts read, for a service that has not started
// yet; the monotonic clock otherwise. Tests hand one they move, so that a timeout passes
// without waiting for it. It must outlive the service.
void UseServiceClock(const base::Clock& clock);

}  // namespace korvane::telephony
