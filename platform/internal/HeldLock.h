// A lock that a thread can hold: owners link it into their held list on first
// acquisition and unlink it on final release (see ThreadState.h).
#pragma once

namespace Sorn_Sys::internal {

struct HeldLock {
    HeldLock* prev = nullptr;
    HeldLock* next = nullptr;
    // Called on the owning thread as it ends, with the lock still held and
    // already unlinked.
    void (*abandon)(HeldLock*) = nullptr;
    void* object = nullptr;  // the lock that owns this link
};

}  // namespace Sorn_Sys::internal
