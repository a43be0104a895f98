/*
 * Checks the clock's arithmetic against hand-computed values on a manual system clock. Each test
 * creates the manual clock before any EngineClock, since the constructor already reads the time,
 * then advances it and calls Update, without which Local keeps its old reading. The cases cover
 * exactness at many speeds, conversions both ways, clamping at both ends and chains of parents.
 */
#include "engine/runtime/EngineClock.h"

#include "platform/Clock.h"

#include <gtest/gtest.h>

namespace Sorn_Engine_ns {
namespace {

constexpr std::uint64_t kInf = EngineClock::kInfinite;

TEST(EngineClock, InitFollowsTheSystemClockAndConvertsAsIdentity) {
    Sorn_Sys::ManualClock clock(50000);
    EngineClock c;
    EXPECT_EQ(c.Local(), 50000u);
    clock.Advance(1234);
    c.Update();
    EXPECT_EQ(c.Local(), 51234u);
    for (std::uint64_t t : {0ull, 1ull, 50000ull, 99999999ull}) {
        EXPECT_EQ(c.ToLocal(t), t);
        EXPECT_EQ(c.ToParent(t), t);
    }
}

// Local time after `elapsed` ms of parent time, updated every `step` ms.
TEST(EngineClock, ExactOverManyUpdatesAtAnySpeed) {
    // Each row's result is elapsed * num / den, truncated toward zero once for the whole span.
    // With 1/3 and steps of 7 ms, truncating each step would give 100 * 2 = 200, while the anchor
    // gives 700 / 3 = 233.
    struct Case {
        std::int16_t num;
        std::uint16_t den;
        std::uint64_t step, elapsed;
        std::int64_t advance;  // expected change of local time
    } cases[] = {
        {1, 1, 10, 1000, 1000},
        {1, 2, 1, 1000, 500},
        {2, 1, 10, 1000, 2000},
        {2, 3, 10, 1000, 666},  // a truncated step per update would gain time
        {2, 3, 1, 999, 666},
        {1, 3, 7, 700, 233},
        {7, 10, 3, 3000, 2100},
        {32767, 1, 10, 1000, 32767000},
        {1, 65535, 10, 655350, 10},
        {0, 1, 10, 1000, 0},       // speed 0 freezes the clock
        {-1, 1, 10, 1000, -1000},  // runs backwards
        {-1, 2, 1, 999, -499},
    };
    for (const Case& c : cases) {
        // The start lies far enough above 0 that the backward rows are not clamped: the lowest
        // reading is 99000.
        Sorn_Sys::ManualClock clock(100000);
        EngineClock e;
        ASSERT_TRUE(e.SetSpeed(c.num, c.den));
        std::uint64_t start = e.Local();
        for (std::uint64_t t = 0; t < c.elapsed; t += c.step) {
            clock.Advance(std::min(c.step, c.elapsed - t));
            e.Update();
        }
        // The unsigned difference wraps when the clock runs backwards; the cast to a signed type
        // turns it into the negative advance.
        EXPECT_EQ(std::int64_t(e.Local() - start), c.advance) << c.num << "/" << c.den << " step " << c.step;
    }
}

TEST(EngineClock, HalfSpeedAdvancesZeroOneZeroOne) {
    Sorn_Sys::ManualClock clock(0);
    EngineClock e;
    e.SetSpeed(1, 2);
    std::uint64_t previous = e.Local();
    for (int i = 0; i < 10; ++i) {
        clock.Advance(1);
        e.Update();
        // After n ms the clock has gained n / 2 truncated, that is 0, 1, 1, 2, 2, so only every
        // second update moves it.
        EXPECT_EQ(e.Local() - previous, static_cast<std::uint64_t>(i % 2));
        previous = e.Local();
    }
}

TEST(EngineClock, ConversionsAtSpeedAndInfiniteInputs) {
    Sorn_Sys::ManualClock clock(1000);
    EngineClock e;
    e.SetSpeed(2, 1);
    clock.Advance(100);
    e.Update();
    EXPECT_EQ(e.Local(), 1200u);
    // At double speed 10 ms of local time take 5 ms of parent time: 1000 + (1210 - 1000) / 2 =
    // 1105, and Base is 1100.
    EXPECT_EQ(e.ToParent(e.Local() + 10), e.Base() + 5);
    EXPECT_EQ(e.ToLocal(e.Base() + 5), e.Local() + 10);
    EXPECT_EQ(e.ToLocal(kInf), kInf);
    EXPECT_EQ(e.ToParent(kInf), kInf);
    // Values above kInfinite count as infinite too, not just kInfinite itself.
    EXPECT_EQ(e.ToLocal(~0ull), kInf);
    // The anchor is 1000 on both scales, so local 0 gives 1000 - 1000 / 2 = 500.
    EXPECT_EQ(e.ToParent(0), 500u);  // before the anchor on the parent's scale
    e.SetSpeed(-2, 1);
    // SetSpeed moved the anchor to local 1200 at parent 1100. Parent time 0 lies 1100 ms before
    // it, and going back in a clock that runs backwards at double speed adds 2200.
    EXPECT_EQ(e.ToLocal(0), 1200u + 2 * 1100u);
    EXPECT_EQ(e.ToLocal(5000), 0u);  // clamped at 0
    e.SetSpeed(0, 1);
    EXPECT_EQ(e.ToParent(1234), kInf);  // no parent time reaches another local time
    EXPECT_EQ(e.ToLocal(999999), e.Local());
}

TEST(EngineClock, ZeroDenominatorIsRefused) {
    Sorn_Sys::ManualClock clock(0);
    EngineClock e;
    e.SetSpeed(3, 4);
    EXPECT_FALSE(e.SetSpeed(1, 0));
    EXPECT_EQ(e.Numerator(), 3);
    EXPECT_EQ(e.Denominator(), 4u);
    clock.Advance(400);
    e.Update();
    // 400 * 3 / 4 = 300 shows that the refused call left the running speed alone, not just the
    // values reported.
    EXPECT_EQ(e.Local(), 300u);
}

TEST(EngineClock, SetTimeAndLargeValuesClampToInfinite) {
    Sorn_Sys::ManualClock clock(10);
    EngineClock e;
    // Only 5 ms below the limit, so the 32767000 ms gained next must saturate instead of wrapping.
    e.SetTime(kInf - 5);
    e.SetSpeed(32767, 1);
    clock.Advance(1000);
    e.Update();
    EXPECT_EQ(e.Local(), kInf);
    e.SetTime(~0ull);
    EXPECT_EQ(e.Local(), kInf);
    e.SetTime(7);
    EXPECT_EQ(e.Local(), 7u);
    // The base is the system time at the moment of setting, 10 + 1000, whatever local time was
    // asked for.
    EXPECT_EQ(e.Base(), 1010u);
}

TEST(EngineClock, ChildFollowsParentChain) {
    Sorn_Sys::ManualClock clock(5000);
    EngineClock root, space, source;
    // Linking from the top down lets each clock copy a reading already taken from its parent.
    space.SetParent(&root);
    source.SetParent(&space);
    EXPECT_EQ(source.Local(), 5000u);
    space.SetSpeed(1, 2);
    source.SetTime(0);
    source.SetSpeed(3, 1);
    // 1000 ms of real time in 10 ms ticks: space gains 500, source 1500.
    for (int i = 0; i < 100; ++i) {
        clock.Advance(10);
        source.Update();  // updates the whole chain
    }
    EXPECT_EQ(root.Local(), 6000u);
    EXPECT_EQ(space.Local(), 5500u);
    EXPECT_EQ(source.Local(), 1500u);
    // The source's anchor is local 0 at space time 5000, so 1500 maps to 5000 + 1500 / 3 = 5500.
    // The next check goes the other way: (5600 - 5000) * 3 = 1800.
    EXPECT_EQ(source.ToParent(1500), space.Local());
    EXPECT_EQ(source.ToLocal(space.Local() + 100), 1800u);
    // Freezing the middle clock stops the child as well.
    space.SetSpeed(0, 1);
    // The root goes on running, but the space stays at 5500, so the source sees no parent time
    // pass despite its speed of 3.
    clock.Advance(1000);
    source.Update();
    EXPECT_EQ(source.Local(), 1500u);
    // Unlinking keeps the reading; the clock no longer follows the parent.
    source.SetParent(nullptr);
    EXPECT_EQ(source.Parent(), nullptr);
    // No update follows the unlinking, so this is the stored reading.
    EXPECT_EQ(source.Local(), 1500u);
}

}  // namespace
}  // namespace Sorn_Engine_ns
