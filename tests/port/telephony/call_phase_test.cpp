// The call phases: the moves the table allows and those it refuses, what a move outside
// it does, and the state each phase shows the program.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "port/telephony/call_phase.h"

namespace korvane::telephony::testing {
namespace {

using enum CallPhase;

constexpr CallPhase kPhases[] = {Idle, Inviting, Ringing, Answering, Established, Ending, Ended};

TEST(CallPhase, MovesOnlyAlongTheTable) {
    // Dialled or rung, answered, up, closed by the far end; ended from anywhere by a
    // failure, a hang-up or the service's end; and nothing after the end.
    const std::set<std::pair<CallPhase, CallPhase>> allowed = {
        {Idle, Inviting},       {Idle, Ringing},       {Idle, Ended},
        {Inviting, Established}, {Inviting, Ending},    {Inviting, Ended},
        {Ringing, Answering},   {Ringing, Ended},
        {Answering, Established}, {Answering, Ending}, {Answering, Ended},
        {Established, Ending},  {Established, Ended},
        {Ending, Ended},
    };
    for (CallPhase from : kPhases)
        for (CallPhase to : kPhases) {
            SCOPED_TRACE(std::string(NameOf(from)) + " to " + NameOf(to));
            EXPECT_EQ(allowed.contains({from, to}), MayMove(from, to));
        }
}

TEST(CallPhase, AMoveOutsideTheTableIsReportedAndNeverMade) {
    EXPECT_TRUE(CheckMove(Ringing, Answering, "call_session.cpp", 7));
#if !defined(NDEBUG) || defined(KORVANE_THREAD_CHECKS)
    EXPECT_DEATH(CheckMove(Ringing, Inviting, "call_session.cpp", 7),
                 "call_session.cpp:7: a call cannot move from Ringing to Inviting");
#else
    EXPECT_FALSE(CheckMove(Ringing, Inviting, "call_session.cpp", 7));
#endif
}

TEST(CallPhase, EachShowsTheProgramItsCallState) {
    const std::pair<CallPhase, CALL_STATE> cases[] = {
        {Idle, CS_IDLE},
        {Inviting, CS_INPROGRESS},
        {Ringing, CS_OFFERING},
        {Answering, CS_OFFERING},  // until the ACK, Answer and its like still see the offer
        {Established, CS_CONNECTED},
        {Ending, CS_DISCONNECTED},  // a Disconnect then has nothing left to do
        {Ended, CS_DISCONNECTED},
    };
    for (const auto& [phase, state] : cases) {
        SCOPED_TRACE(NameOf(phase));
        EXPECT_EQ(state, StateOf(phase));
    }
}

}  // namespace
}  // namespace korvane::telephony::testing
