// Futex words that stand in for the communication system's events: the
// auto-reset slot events and the doorbells in shared memory (process-shared
// futexes, never FUTEX_PRIVATE_FLAG) and the cancel events in process memory.
#pragma once

#include "platform/Deadline.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>

namespace Sorn_Sys::internal {

inline void FutexWake(std::uint32_t* word, bool shared) {
    syscall(SYS_futex, word, shared ? FUTEX_WAKE : FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// Sleeps while *word == expected, at most `ms` (never when ms is 0). Returns
// on a wake, a signal, a changed word or the time-out alike: callers loop.
inline void FutexWait(std::uint32_t* word, std::uint32_t expected, std::uint32_t ms, bool shared) {
    if (ms == 0) return;
    timespec rel{};
    timespec* timeout = nullptr;
    if (ms != Deadline::kNever) {
        rel.tv_sec = ms / 1000;
        rel.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
        timeout = &rel;
    }
    syscall(SYS_futex, word, shared ? FUTEX_WAIT : FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
}

// The reading of `clock` `ms` from now, for the waits that take an absolute time.
inline timespec ClockAfter(clockid_t clock, std::uint32_t ms) {
    timespec abs{};
    clock_gettime(clock, &abs);
    abs.tv_sec += ms / 1000;
    abs.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (abs.tv_nsec >= 1000000000L) {
        abs.tv_sec += 1;
        abs.tv_nsec -= 1000000000L;
    }
    return abs;
}

inline std::uint64_t MonotonicNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(t.tv_nsec);
}

// How long a waiter looks again before it sleeps: a peer that answers within
// microseconds then costs no sleep and no wake.
inline constexpr std::uint64_t kSpinNs = 50000;

// An auto-reset event in one shared word: 0 not set, 1 set, 2 not set with a
// sleeper (so that setting an event nobody sleeps on costs no system call).
class SharedEventWord {
public:
    explicit SharedEventWord(std::uint32_t& word) : m_word(&word), m_ref(word) {}

    void Set() {
        if (m_ref.exchange(1, std::memory_order_acq_rel) == 2) FutexWake(m_word, true);
    }
    // A new event starts not set; a sleeper's mark is kept so its wake is not lost.
    void ClearStale() {
        std::uint32_t one = 1;
        m_ref.compare_exchange_strong(one, 0, std::memory_order_acq_rel);
    }
    // Takes the signal; false once the deadline has passed. A short spin first
    // catches a peer that answers within microseconds without a sleep.
    bool Wait(Deadline& deadline) {
        if (TryTake()) return true;
        if (kSpinNs > 0) {
            // Bounded by time, not by a count: under a hypervisor one pause
            // instruction can cost as much as a short sleep.
            const std::uint64_t until = MonotonicNs() + kSpinNs;
            do {
                for (int i = 0; i < 64; ++i)
                    if (m_ref.load(std::memory_order_relaxed) == 1 && TryTake()) return true;
            } while (MonotonicNs() < until);
        }
        for (;;) {
            std::uint32_t v = m_ref.load(std::memory_order_acquire);
            if (v == 1) {
                if (m_ref.compare_exchange_weak(v, 0, std::memory_order_acq_rel)) return true;
                continue;
            }
            if (v == 0 && !m_ref.compare_exchange_weak(v, 2, std::memory_order_acq_rel)) continue;
            const std::uint32_t left = deadline.Remaining();
            if (left == 0) return false;
            FutexWait(m_word, 2, left, true);
        }
    }

private:
    bool TryTake() {
        std::uint32_t one = 1;
        return m_ref.compare_exchange_strong(one, 0, std::memory_order_acq_rel);
    }
    std::uint32_t* m_word;
    std::atomic_ref<std::uint32_t> m_ref;
};

}  // namespace Sorn_Sys::internal
