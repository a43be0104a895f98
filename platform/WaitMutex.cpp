#include "platform/WaitMutex.h"

#include "platform/internal/Futex.h"
#include "platform/internal/ThreadState.h"

#include <cerrno>

namespace Sorn_Sys {

using internal::FutexWait;
using internal::FutexWake;

WaitMutex::WaitMutex(const char* name) {
    if (name != nullptr) throw static_cast<unsigned>(ENOTSUP);
    m_held.abandon = &WaitMutex::Abandon;
    m_held.object = this;
}

WaitMutex::~WaitMutex() {
    if (m_owner.load(std::memory_order_relaxed) == internal::CurrentThreadId()) internal::UnlinkHeld(&m_held);
}

bool WaitMutex::Wait(unsigned ms) const {
    const std::uint32_t self = internal::CurrentThreadId();
    if (m_owner.load(std::memory_order_relaxed) == self) {
        ++m_count;
        return true;
    }
    std::uint32_t expected = 0;
    if (!m_word.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed) &&
        !LockSlow(ms))
        return false;
    Acquired(self);
    return true;
}

void WaitMutex::Acquired(std::uint32_t self) const {
    m_owner.store(self, std::memory_order_relaxed);
    m_count = 1;
    internal::LinkHeld(&m_held);
}

bool WaitMutex::LockSlow(unsigned ms) const {
    if (ms == 0) return false;
    const timespec deadline = internal::MonotonicDeadline(ms == WE_INFINITE ? 0 : ms);
    const timespec* until = ms == WE_INFINITE ? nullptr : &deadline;
    // Mark the word "waited for" before sleeping so the owner's release wakes us.
    while (m_word.exchange(2, std::memory_order_acquire) != 0) {
        if (!FutexWait(&m_word, 2, until)) {
            // One last try: the release may have come as the time ran out.
            std::uint32_t expected = 0;
            return m_word.compare_exchange_strong(expected, 2, std::memory_order_acquire,
                                                  std::memory_order_relaxed);
        }
    }
    return true;
}

void WaitMutex::Release() {
    if (m_owner.load(std::memory_order_relaxed) != internal::CurrentThreadId()) throw static_cast<unsigned>(EPERM);
    if (--m_count != 0) return;
    internal::UnlinkHeld(&m_held);
    m_owner.store(0, std::memory_order_relaxed);
    if (m_word.exchange(0, std::memory_order_release) == 2) FutexWake(&m_word, 1);
}

void WaitMutex::Abandon(internal::HeldLock* lock) {
    // Runs on the owning thread as it ends (already unlinked): free the
    // mutex so the next waiter gets it.
    auto* self = static_cast<WaitMutex*>(lock->object);
    self->m_count = 0;
    self->m_owner.store(0, std::memory_order_relaxed);
    if (self->m_word.exchange(0, std::memory_order_release) == 2) FutexWake(&self->m_word, 1);
}

}  // namespace Sorn_Sys
