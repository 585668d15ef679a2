// The call phases' table.
#include "port/telephony/call_phase.h"

#include <cstdlib>
#include <iterator>

#include "port/base/log.h"

namespace korvane::telephony {

namespace {

#if !defined(NDEBUG) || defined(KORVANE_THREAD_CHECKS)
constexpr bool kAbortOnBadMove = true;
#else
constexpr bool kAbortOnBadMove = false;
#endif

// One bit per phase, so a row of the table is a set of allowed targets: Ringing has the value 2
// and gives 4. The rows are indexed by the same values, so they must stay in the enum's order.
constexpr unsigned Bit(CallPhase phase) { return 1u << static_cast<unsigned>(phase); }

// Where each phase may go. Every phase but Ended may end at once: a failure, the
// program's Disconnect or the service's shutdown.
constexpr unsigned kNext[] = {
    /* Idle */ Bit(CallPhase::Inviting) | Bit(CallPhase::Ringing) | Bit(CallPhase::Ended),
    /* Inviting */ Bit(CallPhase::Established) | Bit(CallPhase::Ending) | Bit(CallPhase::Ended),
    /* Ringing */ Bit(CallPhase::Answering) | Bit(CallPhase::Ended),
    /* Answering */ Bit(CallPhase::Established) | Bit(CallPhase::Ending) | Bit(CallPhase::Ended),
    /* Established */ Bit(CallPhase::Ending) | Bit(CallPhase::Ended),
    /* Ending */ Bit(CallPhase::Ended),
    /* Ended */ 0,
};

}  // namespace

bool MayMove(CallPhase from, CallPhase to) {
    const auto index = static_cast<unsigned>(from);
    // The range test comes first, so a value past the last row is refused without reading the
    // table. Ringing to Established: the row holds 8 | 64 = 72, the target is 16, and 72 & 16 is
    // 0, so the move is refused. No row has its own bit, so entering the same phase twice is
    // refused too.
    return index < std::size(kNext) && (kNext[index] & Bit(to)) != 0;
}

bool CheckMove(CallPhase from, CallPhase to, const char* file, int line) {
    if (MayMove(from, to)) return true;
    base::Log(base::Level::Error, "telephony", "%s:%d: a call cannot move from %s to %s", file, line, NameOf(from), NameOf(to));
    // Logged first, so the caller's file and line are out before the process dies.
    if (kAbortOnBadMove) std::abort();
    return false;
}

CALL_STATE StateOf(CallPhase phase) {
    switch (phase) {
        case CallPhase::Idle:
            return CS_IDLE;
        case CallPhase::Inviting:
            return CS_INPROGRESS;
        case CallPhase::Ringing:
        // Still offering after our 200: the call reads as connected only from Established on.
        case CallPhase::Answering:
            return CS_OFFERING;
        case CallPhase::Established:
            return CS_CONNECTED;
        case CallPhase::Ending:
        case CallPhase::Ended:
            return CS_DISCONNECTED;
    }
    return CS_DISCONNECTED;
}

const char* NameOf(CallPhase phase) {
    switch (phase) {
        case CallPhase::Idle:
            return "Idle";
        case CallPhase::Inviting:
            return "Inviting";
        case CallPhase::Ringing:
            return "Ringing";
        case CallPhase::Answering:
            return "Answering";
        case CallPhase::Established:
            return "Established";
        case CallPhase::Ending:
            return "Ending";
        case CallPhase::Ended:
            return "Ended";
    }
    // Reached only by a value outside the enum; a string even then, as CheckMove prints the result
    // with %s.
    return "?";
}

}  // namespace korvane::telephony
