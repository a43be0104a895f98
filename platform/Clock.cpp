/*
 * Takes the local time of day once, at load, and from then on adds only elapsed monotonic time to
 * it. An installed TimeSource bypasses that sum. Readings and SetTimeSource meet in one atomic
 * pointer, so no lock is taken for it.
 */
#include "platform/Clock.h"

#include <ctime>

namespace Sorn_Sys {
namespace {

std::uint64_t MonotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

struct Base {
    std::uint64_t midnightOffsetMs;  // local time of day at load
    std::uint64_t monotonicAtLoadMs;
};

Base MakeBase() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const std::uint64_t mono = MonotonicMs();
    tm local{};
    const time_t secs = now.tv_sec;
    localtime_r(&secs, &local);
    const std::uint64_t ofDay = (static_cast<std::uint64_t>(local.tm_hour) * 3600u +
                                 static_cast<std::uint64_t>(local.tm_min) * 60u +
                                 static_cast<std::uint64_t>(local.tm_sec)) * 1000u +
                                static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
    return {ofDay, mono};
}

// A function-local static, so a caller that runs before g_loadBase is initialised still gets the
// same base, built once even with several threads.
const Base& TheBase() {
    static const Base base = MakeBase();
    return base;
}

// Taken when the library is loaded, so the day is the load day.
[[maybe_unused]] const Base& g_loadBase = TheBase();

std::atomic<TimeSource*> g_source{nullptr};

}  // namespace

std::uint64_t TimeInMilliseconds() {
    if (TimeSource* source = g_source.load(std::memory_order_acquire)) return source->NowMs();
    const Base& base = TheBase();
    // Loaded at 10:00:00.000 the offset is 36000000; 1500 ms later this gives 36001500, and past
    // midnight it runs on beyond 86400000.
    return base.midnightOffsetMs + (MonotonicMs() - base.monotonicAtLoadMs);
}

void TimeInMilliseconds(std::uint64_t& out) { out = TimeInMilliseconds(); }

TimeSource* SetTimeSource(TimeSource* source) { return g_source.exchange(source, std::memory_order_acq_rel); }

}  // namespace Sorn_Sys
