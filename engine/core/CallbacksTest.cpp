#include "engine/core/Callbacks.h"

#include <gtest/gtest.h>

using namespace Sorn_Engine_ns;

TEST(ScriptTimes, AcceptedOnlyFromTheEpochAndBelow2To62) {
    constexpr std::uint64_t kLimit = std::uint64_t{1} << 62;
    struct Case {
        std::uint64_t time;
        bool absolute;
        std::uint64_t epoch, local;
        bool ok;
        std::uint64_t expected;
    };
    const Case cases[] = {
        {5000, true, 1000, 0, true, 4000},
        {1000, true, 1000, 0, true, 0},               // at the epoch
        {999, true, 1000, 0, false, 0},               // a millisecond before it
        {kLimit + 1000, true, 1000, 0, false, 0},     // would spill into the kind bits
        {kLimit + 999, true, 1000, 0, true, kLimit - 1},
        {0, false, 1000, 250, true, 250},             // relative 0: the source's current time
        {100, false, 0, 250, true, 350},
        {kLimit - 251, false, 0, 250, true, kLimit - 1},
        {kLimit - 250, false, 0, 250, false, 0},      // reaches 2^62
        {~std::uint64_t{0}, false, 0, 1, false, 0},   // wraps
        {~std::uint64_t{0}, true, 0, 0, false, 0},    // negative as a signed time: before the epoch
    };
    for (const Case& c : cases) {
        std::uint64_t t = 12345;
        EXPECT_EQ(ScriptTimeOf(c.time, c.absolute, c.epoch, c.local, &t), c.ok) << c.time << " " << c.absolute;
        if (c.ok) {
            EXPECT_EQ(t, c.expected) << c.time;
        }
    }
}
