// Response codes and disconnect codes to causes.
#include "port/telephony/call_causes.h"

#include <cerrno>

namespace korvane::telephony {

// Codes not listed count as a plain failure, 500 and 503 for example. 487 is what a cancelled
// INVITE is answered with.
CALL_STATE_EVENT_CAUSE CauseOfResponse(std::uint16_t code) {
    switch (code) {
        case 486:
        case 600:
            return CEC_DISCONNECT_BUSY;
        case 603:
        case 403:
            return CEC_DISCONNECT_REJECTED;
        case 408:
        case 480:
            return CEC_DISCONNECT_NOANSWER;
        case 404:
        case 410:
        case 416:
        case 484:
        case 604:
            return CEC_DISCONNECT_BADADDRESS;
        case 487:
            return CEC_DISCONNECT_CANCELLED;
        default:
            return CEC_DISCONNECT_FAILED;
    }
}

// The order of the tests matters. A response of 300 or more decides even for a connected call,
// while 0 or 200 falls through to the state. An incoming call that closes with ETIMEDOUT counts as
// cancelled, because its side is tested before the error.
CALL_STATE_EVENT_CAUSE CauseOfClose(std::uint16_t responseCode, CALL_STATE state, bool incoming, int err) {
    if (responseCode >= 300) return CauseOfResponse(responseCode);
    if (state == CS_CONNECTED) return CEC_DISCONNECT_NORMAL;
    if (incoming) return CEC_DISCONNECT_CANCELLED;  // the caller gave up
    if (err == ETIMEDOUT) return CEC_DISCONNECT_NOANSWER;
    return CEC_DISCONNECT_FAILED;
}

LocalHangUp HangUpFor(DISCONNECT_CODE code, bool busy) {
    // A call turned away while another one is up is a busy callee, as TAPI has no code to
    // say: 486 leaves the caller free to try the callee elsewhere, where 603 would tell it
    // that nowhere will do (RFC 3261 21.4.24, 21.6.2).
    if (code == DC_REJECTED && busy) return {CEC_DISCONNECT_REJECTED, 486, "Busy Here"};
    if (code == DC_REJECTED) return {CEC_DISCONNECT_REJECTED, 603, "Decline"};
    if (code == DC_NOANSWER) return {CEC_DISCONNECT_NOANSWER, 480, "Temporarily Unavailable"};
    return {CEC_DISCONNECT_NORMAL, 480, "Temporarily Unavailable"};
}

}  // namespace korvane::telephony
