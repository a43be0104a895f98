// Per-thread state of the platform library: the thread's job id and the
// mutexes it holds, so that a thread that ends while holding one leaves it
// abandoned (free, and the next owner is told) instead of locked for ever.
// The accessors are inline: they sit on the mutexes' uncontended path.
#pragma once

#include "platform/internal/HeldLock.h"

#include <cstdint>

namespace Sorn_Sys::internal {

struct ThreadState {
    std::uint32_t id;
    bool exitHookArmed;
    HeldLock* held;
};

// Trivial and constant-initialised, so reading it is a plain TLS access.
extern constinit thread_local ThreadState t_threadState __attribute__((tls_model("initial-exec")));

// Next id of the process-wide counter, never 0 (job ids come from it too).
std::uint32_t NextJobId();
std::uint32_t AssignCurrentThreadId();
void ArmExitHook();

// Nonzero id of the calling thread, unique for the life of the process.
inline std::uint32_t CurrentThreadId() {
    const std::uint32_t id = t_threadState.id;
    return __builtin_expect(id != 0, 1) ? id : AssignCurrentThreadId();
}

// A job gives its thread the job's id as it starts.
inline void SetCurrentThreadId(std::uint32_t id) { t_threadState.id = id; }

inline void LinkHeld(HeldLock* lock) {
    ThreadState& s = t_threadState;
    if (__builtin_expect(!s.exitHookArmed, 0)) ArmExitHook();
    lock->prev = nullptr;
    lock->next = s.held;
    if (s.held) s.held->prev = lock;
    s.held = lock;
}

inline void UnlinkHeld(HeldLock* lock) {
    ThreadState& s = t_threadState;
    if (lock->prev) lock->prev->next = lock->next;
    else if (s.held == lock) s.held = lock->next;
    if (lock->next) lock->next->prev = lock->prev;
    lock->prev = lock->next = nullptr;
}

}  // namespace Sorn_Sys::internal
