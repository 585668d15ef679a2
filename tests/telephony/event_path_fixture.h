// Shared set-up of the telephony suites: a fresh double, a main window handle,
// no current call, empty recorders; every test ends back at baseline.
#pragma once

#include <gtest/gtest.h>

#include "fakes.h"
#include "shared.h"
#include "win32_recorder.h"
#include "world.h"

namespace tapi_double {

inline HWND const kMainWnd = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(0x5150));

// For tests that make a World per table row themselves.
struct MainWindowGuard {
    MainWindowGuard() { g_hMainWnd = kMainWnd; }
    ~MainWindowGuard() { g_hMainWnd = nullptr; }
};

class DoubleFixture {
protected:
    DoubleFixture() {
        posted::Reset();
        boxes::Reset();
        g_hMainWnd = kMainWnd;
        g_pCurrentCall = nullptr;
    }
    ~DoubleFixture() {
        g_pCurrentCall = nullptr;
        g_hMainWnd = nullptr;
        posted::Reset();
        boxes::Reset();
    }
    void ExpectBaseline() { EXPECT_TRUE(world.AtBaseline()); }

    World world;
};

class DoubleTest : public ::testing::Test, protected DoubleFixture {
protected:
    void TearDown() override { ExpectBaseline(); }
};

template <class Param>
class DoubleTestWithParam : public ::testing::TestWithParam<Param>, protected DoubleFixture {
protected:
    void TearDown() override { ExpectBaseline(); }
};

// Messages posted so far, as (message, wParam, lParam) for comparison.
struct Post {
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
    bool operator==(const Post&) const = default;
};

inline std::vector<Post> TakePosts(HWND expectedTarget = kMainWnd) {
    std::vector<Post> out;
    for (const auto& p : posted::Take()) {
        EXPECT_EQ(p.hwnd, expectedTarget);
        out.push_back({p.msg, p.wParam, p.lParam});
    }
    return out;
}

inline void PrintTo(const Post& p, std::ostream* os) {
    *os << "{msg " << p.msg << ", wParam " << p.wParam << ", lParam " << p.lParam << "}";
}

}  // namespace tapi_double
