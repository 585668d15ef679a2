// How a call's end is reported: the far end's final response, a dialog that closed on
// its own, and the program's own disconnect.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "port/telephony/call_causes.h"

namespace korvane::telephony::testing {
namespace {

// Pins how endings translate to CEC_DISCONNECT_* causes, using tables of inputs and expected
// results with no line or call running. The first table goes through both CauseOfResponse and
// CauseOfClose, so the two must agree on each failure code listed. The second holds closes with
// code 0 or a 2xx, where state, direction and error have to decide. The third starts from the
// program's own DISCONNECT_CODE and expects a cause plus the SIP status for turning a call away.
TEST(CallCauses, FinalResponsesMapToCauses) {
    struct Case {
        std::uint16_t code;
        CALL_STATE_EVENT_CAUSE cause;
    };
    // The first digit of a code does not settle its cause: 404 and 604 are both a bad address,
    // while 400 and 699 are plain failures.
    const Case cases[] = {
        {486, CEC_DISCONNECT_BUSY},       {600, CEC_DISCONNECT_BUSY},       {403, CEC_DISCONNECT_REJECTED},
        {603, CEC_DISCONNECT_REJECTED},   {408, CEC_DISCONNECT_NOANSWER},   {480, CEC_DISCONNECT_NOANSWER},
        {404, CEC_DISCONNECT_BADADDRESS}, {410, CEC_DISCONNECT_BADADDRESS}, {416, CEC_DISCONNECT_BADADDRESS},
        {484, CEC_DISCONNECT_BADADDRESS}, {604, CEC_DISCONNECT_BADADDRESS}, {487, CEC_DISCONNECT_CANCELLED},
        {400, CEC_DISCONNECT_FAILED},     {488, CEC_DISCONNECT_FAILED},     {500, CEC_DISCONNECT_FAILED},
        {503, CEC_DISCONNECT_FAILED},     {302, CEC_DISCONNECT_FAILED},     {699, CEC_DISCONNECT_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(c.cause, CauseOfResponse(c.code));
        // However the call stood, a final failure response names the cause.
        EXPECT_EQ(c.cause, CauseOfClose(c.code, CS_INPROGRESS, false, 0));
    }
}

TEST(CallCauses, ADialogClosedWithoutAFailureResponse) {
    struct Case {
        const char* name;
        std::uint16_t code;
        CALL_STATE state;
        bool incoming;
        int err;
        CALL_STATE_EVENT_CAUSE cause;
    };
    // A connected call closes as normal in either direction, and an offered incoming one as
    // cancelled. For our unanswered INVITE the error decides: ETIMEDOUT gives the same cause as a
    // 408, ECONNREFUSED a plain failure.
    const Case cases[] = {
        {"BYE on a connected call", 0, CS_CONNECTED, false, 0, CEC_DISCONNECT_NORMAL},
        {"BYE on a connected incoming call", 0, CS_CONNECTED, true, 0, CEC_DISCONNECT_NORMAL},
        {"the caller gave up (CANCEL)", 0, CS_OFFERING, true, 0, CEC_DISCONNECT_CANCELLED},
        {"our INVITE timed out", 0, CS_INPROGRESS, false, ETIMEDOUT, CEC_DISCONNECT_NOANSWER},
        {"our INVITE failed otherwise", 0, CS_INPROGRESS, false, ECONNREFUSED, CEC_DISCONNECT_FAILED},
        {"a 2xx is no failure response", 200, CS_CONNECTED, false, 0, CEC_DISCONNECT_NORMAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.cause, CauseOfClose(c.code, c.state, c.incoming, c.err));
    }
}

TEST(CallCauses, TheProgramsDisconnectCodes) {
    struct Case {
        DISCONNECT_CODE code;
        CALL_STATE_EVENT_CAUSE cause;
        std::uint16_t reject;
        bool busy = false;  // another call is up or ringing
    };
    // Being busy changes only the status of a rejection, 603 to 486; its cause stays the same, and
    // DC_NORMAL keeps 480 either way.
    const Case cases[] = {
        {DC_NORMAL, CEC_DISCONNECT_NORMAL, 480},
        {DC_NOANSWER, CEC_DISCONNECT_NOANSWER, 480},
        {DC_REJECTED, CEC_DISCONNECT_REJECTED, 603},
        {DC_REJECTED, CEC_DISCONNECT_REJECTED, 486, true},
        {DC_NORMAL, CEC_DISCONNECT_NORMAL, 480, true},
    };
    for (const Case& c : cases) {
        // Two codes appear twice in the table, so the trace needs the busy flag to tell their rows
        // apart.
        SCOPED_TRACE(std::to_string(c.code) + (c.busy ? ", busy" : ""));
        LocalHangUp hangUp = HangUpFor(c.code, c.busy);
        EXPECT_EQ(c.cause, hangUp.cause);
        EXPECT_EQ(c.reject, hangUp.rejectCode);
    }
}

}  // namespace
}  // namespace korvane::telephony::testing
