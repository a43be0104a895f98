// Thin wrappers of the futex calls that the mutex and the wait cores sleep in.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>

namespace Sorn_Sys::internal {

// The monotonic time `ms` milliseconds from now.
inline timespec MonotonicDeadline(unsigned ms) {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_nsec -= 1000000000L;
        ++t.tv_sec;
    }
    return t;
}

// Sleeps while *word == expected, until the absolute monotonic `deadline`
// (for ever when null). False only when the deadline has passed; every other
// return (woken, value changed, interrupted) is true and the caller re-checks.
inline bool FutexWait(std::atomic<std::uint32_t>* word, std::uint32_t expected, const timespec* deadline) {
    const long r = syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG,
                           expected, deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
    return !(r == -1 && errno == ETIMEDOUT);
}

// Wakes up to `count` sleepers. The word's memory may already be gone when
// this runs (a woken waiter may free it at once): a private wake only hashes
// the address, so at worst some other sleeper wakes spuriously and re-checks.
inline void FutexWake(std::atomic<std::uint32_t>* word, int count) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, count, nullptr,
            nullptr, 0);
}

constexpr int kWakeAll = INT_MAX;

}  // namespace Sorn_Sys::internal
