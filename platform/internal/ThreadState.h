// Per-thread state of the platform library: the thread's job id and the
// mutexes it holds, so that a thread that ends while holding one leaves it
// abandoned (free, and the next owner is told) instead of locked for ever.
#pragma once

#include <cstdint>

namespace Sorn_Sys::internal {

// A lock that can be held by a thread. Owners link it into their held list
// on first acquisition and unlink it on final release.
struct HeldLock {
    HeldLock* prev = nullptr;
    HeldLock* next = nullptr;
    // Called on the owning thread as it ends, with the lock still held.
    void (*abandon)(HeldLock*) = nullptr;
    void* object = nullptr;  // the lock that owns this link
};

// Nonzero id of the calling thread, unique for the life of the process
// (job ids come from the same counter).
std::uint32_t CurrentThreadId();
// Gives the calling thread the id `id` (a job does this when it starts).
void SetCurrentThreadId(std::uint32_t id);
// Next id of the process-wide counter, never 0.
std::uint32_t NextJobId();

void LinkHeld(HeldLock* lock);
void UnlinkHeld(HeldLock* lock);

}  // namespace Sorn_Sys::internal
