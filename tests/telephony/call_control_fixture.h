// Set-up shared by the listener and dialer suites: the double's TAPI class
// installed behind CoCreateInstance, a main window, helpers to read the message
// boxes and the thread's COM count, and the address and media types they use.
#pragma once

#include <optional>

#include "event_path_fixture.h"
#include "port/com/class_registry.h"

namespace tapi_double {

constexpr LONG kEmail = LINEADDRESSTYPE_EMAILNAME;
constexpr LONG kAudio = TAPIMEDIATYPE_AUDIO;
constexpr LONG kVideo = TAPIMEDIATYPE_VIDEO;

struct Script {
    std::string where;  // object.op
    HRESULT hr;
    int nth = 0;
    std::optional<bool> writes = {};  // whether a getter still writes; by default only on success
};

inline void Apply(World& w, const std::vector<Script>& scripts) {
    for (const auto& s : scripts) {
        auto dot = s.where.rfind('.');
        w.Return(s.where.substr(0, dot), s.where.substr(dot + 1), s.hr, s.writes.value_or(SUCCEEDED(s.hr)), s.nth);
    }
}

// The texts of the boxes shown so far, each checked for owner, caption and flags.
inline std::vector<std::string> TakeBoxTexts() {
    std::vector<std::string> out;
    for (const auto& b : boxes::Take()) {
        EXPECT_EQ(b.owner, kMainWnd);
        EXPECT_EQ(b.caption, "gszTapi30");
        EXPECT_EQ(b.type, MB_OK);
        out.push_back(b.text);
    }
    return out;
}

class CallControlTest : public DoubleTest {
protected:
    void SetUp() override {
        world.InstallTapiClass();
        comBase = korvane::com::ApartmentInitCount();
    }
    int ComCount() const { return korvane::com::ApartmentInitCount() - comBase; }
    // Gives back whatever COM counts a test left raised on purpose.
    void TearDown() override {
        while (korvane::com::ApartmentInitCount() > comBase) CoUninitialize();
        DoubleTest::TearDown();
    }

    // The next TAPI object CoCreateInstance hands out.
    FakeTapi* NextTapi(const std::string& name, std::vector<FakeAddress*> addresses) {
        auto* tapi = world.NewTapi(name);
        tapi->addresses = std::move(addresses);
        world.QueueTapi(tapi);
        return tapi;
    }

    int comBase = 0;
};

template <class Param>
class CallControlTestWithParam : public CallControlTest, public ::testing::WithParamInterface<Param> {};

}  // namespace tapi_double
