/*
 * Checks the time left against a hand-driven clock, so expected values are exact, and once against
 * the real clock, where just an upper bound can be stated.
 */
#include "general/TimeOutManager.h"
#include "platform/Clock.h"

#include <gtest/gtest.h>

namespace {

using General::TimeOutManager;
using Sorn_Sys::ManualClock;

struct Case {
    std::uint32_t timeout;
    std::uint64_t advance;
    std::uint32_t expected;
};

TEST(TimeOutManager, TimeLeftAfterAdvancingTheClock) {
    const Case cases[] = {
        {0, 0, 64},        // raised to the minimum
        {10, 0, 64},
        {10, 63, 1},
        {10, 64, 0},
        {64, 0, 64},
        {5000, 1200, 3800},
        {5000, 4999, 1},
        {5000, 5000, 0},
        {0xFFFFFFFF, 0, 0xFFFFFFFF},
        {0xFFFFFFFF, 10'000'000'000ull, 0xFFFFFFFF},
    };
    for (const auto& c : cases) {
        // The clock is never handed to the time-out, yet advancing it changes the time left, so it
        // must exist before the time-out is built.
        ManualClock clock(1'000'000);
        TimeOutManager t(c.timeout);
        clock.Advance(c.advance);
        EXPECT_EQ(t.GetTimeLeft(), c.expected) << c.timeout << " after " << c.advance;
    }
}

TEST(TimeOutManager, ExpiryIsForGoodAndCopiesShareTheDeadline) {
    ManualClock clock(1'000'000);
    TimeOutManager t(1000);
    clock.Advance(400);
    TimeOutManager copy = t;
    EXPECT_EQ(copy.GetTimeLeft(), 600u);
    clock.Advance(600);
    EXPECT_EQ(t.GetTimeLeft(), 0u);
    // By plain subtraction 900 ms would be left again; expiry already seen must win.
    clock.Set(1'000'100);  // earlier than when it expired
    EXPECT_EQ(t.GetTimeLeft(), 0u);
    clock.Set(999'000);  // earlier than the start: counts as expired
    EXPECT_EQ(copy.GetTimeLeft(), 0u);
}

TEST(TimeOutManager, RealClockGivesAtMostTheTimeOut) {
    // 10 is raised to 64, hence the bound below.
    TimeOutManager t(10);
    const std::uint32_t left = t.GetTimeLeft();
    EXPECT_LE(left, 64u);
}

}  // namespace
