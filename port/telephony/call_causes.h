// Why a call ended, as TAPI's causes: from the far end's final response, from how the
// dialog closed, and from the program's own disconnect.
#pragma once

#include <cstdint>

#include "tapi.h"

namespace korvane::telephony {

// A final failure response to our INVITE.
CALL_STATE_EVENT_CAUSE CauseOfResponse(std::uint16_t code);

// A dialog that libre closed: with the response that closed it (0 for none), the state
// the call was in, its side, and libre's error.
CALL_STATE_EVENT_CAUSE CauseOfClose(std::uint16_t responseCode, CALL_STATE state, bool incoming, int err);

// The program's Disconnect: the cause reported, and the response an unanswered incoming
// call gets. `busy`: the line has another call up or ringing, the state in which the
// service itself turns callers away (486) once it holds as many as it takes.
struct LocalHangUp {
    CALL_STATE_EVENT_CAUSE cause;
    std::uint16_t rejectCode;
    const char* reason;
};
LocalHangUp HangUpFor(DISCONNECT_CODE code, bool busy = false);

}  // namespace korvane::telephony
