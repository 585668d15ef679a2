/*
 * Checks the per-thread count behind CoInitialize and CoUninitialize, including nested, surplus
 * and refused calls. The tests may share one thread, so each must bring its count back to zero or
 * the next one starts wrong.
 */
#include <gtest/gtest.h>

#include <thread>

#include "port/com/class_registry.h"

using korvane::com::ApartmentInitCount;

TEST(Apartment, CountsNestedCallsForEachThreadOnItsOwn) {
    ASSERT_EQ(ApartmentInitCount(), 0);
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
    EXPECT_EQ(ApartmentInitCount(), 2);

    int seenAtStart = -1, seenAfter = -1;
    HRESULT first = E_FAIL, second = E_FAIL;
    // Joined at once, so the captured results can be read without locking. This thread's count
    // stays at 2 meanwhile, which the new thread must not see.
    std::thread([&] {
        seenAtStart = ApartmentInitCount();
        first = CoInitialize(nullptr);
        second = CoInitialize(nullptr);
        CoUninitialize();
        CoUninitialize();
        seenAfter = ApartmentInitCount();
    }).join();
    EXPECT_EQ(seenAtStart, 0);
    EXPECT_EQ(first, S_OK);
    EXPECT_EQ(second, S_FALSE);
    EXPECT_EQ(seenAfter, 0);
    EXPECT_EQ(ApartmentInitCount(), 2) << "another thread's calls changed this thread's count";

    CoUninitialize();
    CoUninitialize();
    EXPECT_EQ(ApartmentInitCount(), 0);
}

TEST(Apartment, UnbalancedUninitializeIsHarmless) {
    CoUninitialize();
    CoUninitialize();
    EXPECT_EQ(ApartmentInitCount(), 0);
    // Had the two surplus calls taken the count to -2, this would not be a first initialisation.
    EXPECT_EQ(CoInitialize(nullptr), S_OK) << "the count went below zero";
    CoUninitialize();
    EXPECT_EQ(ApartmentInitCount(), 0);
}

TEST(Apartment, RefusesReservedArgumentWithoutCounting) {
    int reserved = 0;
    EXPECT_EQ(CoInitialize(&reserved), E_INVALIDARG);
    EXPECT_EQ(ApartmentInitCount(), 0);
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    EXPECT_EQ(CoInitialize(&reserved), E_INVALIDARG);
    EXPECT_EQ(ApartmentInitCount(), 1);
    CoUninitialize();
}
