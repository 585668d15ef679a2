// Where a call stands on the service thread, the moves the table allows between
// phases, and the contract's call state each phase shows the program.
#pragma once

#include <cstdint>

#include "tapi.h"

namespace korvane::telephony {

enum class CallPhase : std::uint8_t {
    Idle,         // made, not yet dialled or rung
    Inviting,     // outgoing: our INVITE is out, no 2xx yet
    Ringing,      // incoming: offered to the program, the line holds the INVITE
    Answering,    // incoming: our 200 is out, its ACK not yet in
    Established,  // the dialog is up and the media run
    Ending,       // libre closed the dialog; the end runs once libre is out of it
    Ended,        // the program has been told; nothing is held
};

// Whether the table has the move.
bool MayMove(CallPhase from, CallPhase to);

// The move, when the table has it. One outside the table is a bug: debug and sanitizer
// builds report it and abort, as the thread checks do; release builds report it and
// refuse it.
bool CheckMove(CallPhase from, CallPhase to, const char* file, int line);

// What get_CallState answers in the phase. Ending already reads as disconnected: the
// dialog is over, and the event that says so is on its way.
CALL_STATE StateOf(CallPhase phase);

const char* NameOf(CallPhase phase);

}  // namespace korvane::telephony
