#include "platform/Clock.h"
#include "platform/Deadline.h"

#include <gtest/gtest.h>

#include <ctime>
#include <thread>
#include <vector>

namespace {

using Sorn_Sys::Deadline;
using Sorn_Sys::ManualClock;
using Sorn_Sys::TimeInMilliseconds;

std::int64_t LocalMsOfDay() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    const time_t secs = now.tv_sec;
    localtime_r(&secs, &local);
    return (local.tm_hour * 3600LL + local.tm_min * 60LL + local.tm_sec) * 1000LL + now.tv_nsec / 1000000LL;
}

TEST(Clock, FollowsTheLocalTimeOfDayAndNeverFalls) {
    std::uint64_t first = 0;
    TimeInMilliseconds(first);
    // The same time of day as the wall clock, give or take a few seconds; a
    // midnight since the library was loaded adds a whole day (the clock does
    // not fall back), a change of the wall clock or of summer time an hour.
    constexpr std::int64_t kHour = 3'600'000;
    const std::int64_t diff = static_cast<std::int64_t>(first) - LocalMsOfDay();
    const std::int64_t offHour = ((diff % kHour) + kHour) % kHour;  // whole days are whole hours too
    EXPECT_TRUE(offHour < 5000 || offHour > kHour - 5000) << first;
    std::uint64_t previous = first;
    for (int i = 0; i < 10000; ++i) {
        const std::uint64_t now = TimeInMilliseconds();
        ASSERT_GE(now, previous);
        previous = now;
    }
}

TEST(Clock, ManualClockReplacesTheSourceAndRestoresIt) {
    {
        ManualClock clock(1000);
        EXPECT_EQ(TimeInMilliseconds(), 1000u);
        clock.Advance(5001);
        std::uint64_t out = 0;
        TimeInMilliseconds(out);
        EXPECT_EQ(out, 6001u);
        {
            ManualClock inner(7);  // nests: the outer one comes back afterwards
            EXPECT_EQ(TimeInMilliseconds(), 7u);
        }
        EXPECT_EQ(TimeInMilliseconds(), 6001u);
    }
    // The real clock again: far from the fake readings' tiny values is not
    // guaranteed just after midnight, but it must not be the fake one.
    EXPECT_EQ(Sorn_Sys::SetTimeSource(nullptr), nullptr);
}

struct DeadlineCase {
    const char* what;
    std::uint32_t timeout;
    std::uint64_t advance;
    std::uint32_t expected;
};

TEST(Deadline, RemainingFollowsTheClock) {
    const DeadlineCase cases[] = {
        {"fresh", 5000, 0, 5000},
        {"part spent", 5000, 1200, 3800},
        {"one left", 5000, 4999, 1},
        {"exactly spent", 5000, 5000, 0},
        {"overspent", 5000, 9000, 0},
        {"zero", 0, 0, 0},
        {"never", Deadline::kNever, 1'000'000'000, Deadline::kNever},
    };
    for (const auto& c : cases) {
        ManualClock clock(100'000);
        Deadline d(c.timeout);
        clock.Advance(c.advance);
        EXPECT_EQ(d.Remaining(), c.expected) << c.what;
    }
}

TEST(Deadline, OncePassedStaysPassedAndCopiesShareTheStart) {
    ManualClock clock(50'000);
    Deadline d(100);
    Deadline copy = d;
    clock.Advance(40);
    EXPECT_EQ(copy.Remaining(), 60u);
    clock.Set(10'000);  // the clock reports an earlier time than the start
    EXPECT_EQ(d.Remaining(), 0u);
    clock.Set(50'010);
    EXPECT_EQ(d.Remaining(), 0u);
    EXPECT_TRUE(d.Passed());
    EXPECT_EQ(copy.Remaining(), 90u);  // copied before it passed: its own state
}

TEST(Clock, ConcurrentReadersNeverSeeTimeFall) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            std::uint64_t previous = 0;
            for (int i = 0; i < 20000; ++i) {
                const std::uint64_t now = TimeInMilliseconds();
                ASSERT_GE(now, previous);
                previous = now;
            }
        });
    for (auto& t : threads) t.join();
}

}  // namespace
