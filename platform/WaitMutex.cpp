#include "platform/WaitMutex.h"

#include "platform/internal/ThreadState.h"

#include <cerrno>
#include <climits>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Sorn_Sys {
namespace {

// Waits while *word == expected, until the absolute monotonic deadline (or
// for ever when it is null). False only when the deadline has passed.
bool FutexWait(std::atomic<std::uint32_t>* word, std::uint32_t expected, const timespec* deadline) {
    long r = syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG,
                     expected, deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
    return !(r == -1 && errno == ETIMEDOUT);
}

void FutexWakeOne(std::atomic<std::uint32_t>* word) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1, nullptr, nullptr,
            0);
}

}  // namespace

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
    timespec deadline{};
    const timespec* until = nullptr;
    if (ms != WE_INFINITE) {
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += ms / 1000;
        deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_nsec -= 1000000000L;
            ++deadline.tv_sec;
        }
        until = &deadline;
    }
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
    if (m_word.exchange(0, std::memory_order_release) == 2) FutexWakeOne(&m_word);
}

void WaitMutex::Abandon(internal::HeldLock* lock) {
    // Runs on the owning thread as it ends (already unlinked): free the
    // mutex so the next waiter gets it.
    auto* self = static_cast<WaitMutex*>(lock->object);
    self->m_count = 0;
    self->m_owner.store(0, std::memory_order_relaxed);
    if (self->m_word.exchange(0, std::memory_order_release) == 2) FutexWakeOne(&self->m_word);
}

}  // namespace Sorn_Sys
