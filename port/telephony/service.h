// The telephony service's start-up and shut-down hooks for the port's main.
#pragma once

namespace korvane::telephony {

// Registers the TAPI class behind CoCreateInstance. The service itself starts with the
// first TAPI object's Initialize.
void RegisterTapiClass();

// Ends every call (BYE when connected, CANCEL when dialling, 480 when ringing in),
// waits about 2 s at most for the responses, stops the media and joins the service's
// threads. Idempotent; does nothing when the service never started. TAPI objects
// still held fail their operations afterwards.
void ShutdownService();

}  // namespace korvane::telephony
