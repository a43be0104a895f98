// The system's clock: milliseconds since local midnight of the day the
// platform library was loaded, advanced by the monotonic clock, so it never
// falls and ignores later changes of the wall clock.
#pragma once

#include "platform/Export.h"

#include <atomic>
#include <cstdint>

namespace Sorn_Sys {

SORN_PLATFORM_API void TimeInMilliseconds(std::uint64_t& out);
SORN_PLATFORM_API std::uint64_t TimeInMilliseconds();

// Replacement of the time source, for tests: while one is installed,
// TimeInMilliseconds returns its NowMs() as it stands.
class SORN_PLATFORM_API TimeSource {
public:
    virtual std::uint64_t NowMs() = 0;

protected:
    ~TimeSource() = default;
};

// Installs `source` (nullptr: the real clock again) and returns the one it
// replaces. The source must stay alive while installed.
SORN_PLATFORM_API TimeSource* SetTimeSource(TimeSource* source);

// A hand-driven clock for tests, installed for its lifetime:
//   Sorn_Sys::ManualClock clock(1000);
//   clock.Advance(5001);   // TimeInMilliseconds() == 6001
class ManualClock final : public TimeSource {
public:
    explicit ManualClock(std::uint64_t startMs = 0) : m_now(startMs) { m_previous = SetTimeSource(this); }
    ~ManualClock() { SetTimeSource(m_previous); }
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    std::uint64_t NowMs() override { return m_now.load(std::memory_order_acquire); }
    void Advance(std::uint64_t ms) { m_now.fetch_add(ms, std::memory_order_acq_rel); }
    void Set(std::uint64_t ms) { m_now.store(ms, std::memory_order_release); }

private:
    std::atomic<std::uint64_t> m_now;
    TimeSource* m_previous = nullptr;
};

}  // namespace Sorn_Sys
