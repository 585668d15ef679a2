// The numbers the program's code relies on: its three window messages and the telephony
// contract's values. A change to any of them would pass every behavioural test that
// uses the names on both sides, and break the program against the real platform.
#include <gtest/gtest.h>

#include <cstring>

#include "com.h"
#include "shared.h"
#include "tapi.h"
#include "video_window.h"
#include "win32.h"

namespace {

TEST(ContractValues, AreTheContractsNumbers) {
    struct Value {
        const char* name;
        long long actual;
        long long expected;
    };
    const Value values[] = {
        {"WM_TAPI_EVENT", WM_TAPI_EVENT, 1125},
        {"WM_CALL_OFFERED", WM_CALL_OFFERED, 1126},
        {"WM_CALL_ENDED", WM_CALL_ENDED, 1127},
        {"TE_CALLNOTIFICATION", TE_CALLNOTIFICATION, 4},
        {"TE_CALLSTATE", TE_CALLSTATE, 8},
        {"TE_CALLMEDIA", TE_CALLMEDIA, 0x10},
        {"the event filter", TE_CALLNOTIFICATION | TE_CALLSTATE | TE_CALLMEDIA, 0x1C},
        {"CS_DISCONNECTED", CS_DISCONNECTED, 3},
        {"CS_OFFERING", CS_OFFERING, 4},
        {"CME_STREAM_ACTIVE", CME_STREAM_ACTIVE, 4},
        {"CP_OWNER", CP_OWNER, 0},
        {"TAPIMEDIATYPE_AUDIO", TAPIMEDIATYPE_AUDIO, 8},
        {"TAPIMEDIATYPE_VIDEO", TAPIMEDIATYPE_VIDEO, 0x8000},
        {"TD_CAPTURE", TD_CAPTURE, 0},
        {"TD_RENDER", TD_RENDER, 1},
        {"DC_NORMAL", DC_NORMAL, 0},
        {"DC_REJECTED", DC_REJECTED, 2},
        {"AC_ADDRESSTYPES", AC_ADDRESSTYPES, 0},
        {"LINEADDRESSTYPE_EMAILNAME", LINEADDRESSTYPE_EMAILNAME, 4},
        {"VARIANT_TRUE", VARIANT_TRUE, -1},
        {"VARIANT_FALSE", VARIANT_FALSE, 0},
        {"OATRUE", OATRUE, -1},
        {"WS_CHILD | WS_BORDER", WS_CHILD | WS_BORDER, 0x40800000},
        {"CLSCTX_INPROC_SERVER", CLSCTX_INPROC_SERVER, 1},
    };
    for (const Value& v : values) EXPECT_EQ(v.actual, v.expected) << v.name;
}

TEST(ContractValues, TheTwoClassIdsAreFixed) {
    const CLSID tapi = {0x21D6D48E, 0xA88B, 0x11D0, {0x83, 0xDD, 0x00, 0xAA, 0x00, 0x3C, 0xCA, 0xBD}};
    const CLSID videoWindow = {0xF7438990, 0xD6EB, 0x11D0, {0x82, 0xA6, 0x00, 0xAA, 0x00, 0xB5, 0xCA, 0x1B}};
    EXPECT_EQ(0, std::memcmp(&CLSID_TAPI, &tapi, sizeof tapi));
    EXPECT_EQ(0, std::memcmp(&CLSID_VideoWindowTerm, &videoWindow, sizeof videoWindow));
}

}  // namespace
