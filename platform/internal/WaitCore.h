// The waitable object behind WaitEvent and the Platform family's events and
// mutexes. It stands in for a kernel object: one state under its own lock,
// waited for either alone (futex) or together with others
// (multi-waits register a Waiter with every object they wait on).
#pragma once

#include "platform/internal/ThreadState.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include <time.h>

namespace Sorn_Sys::internal {

// Raw results of a wait, in the numbering callers of the handle-level waits see.
constexpr std::uint32_t kWaitObject0 = 0;
constexpr std::uint32_t kWaitAbandoned0 = 0x80;
constexpr std::uint32_t kWaitTimeout = 0x102;
constexpr std::uint32_t kWaitFailed = 0xFFFFFFFF;
constexpr unsigned kInfinite = 0xFFFFFFFF;

using Clock = std::chrono::steady_clock;

// One multi-object wait in progress.
struct Waiter {
    std::mutex m;
    std::condition_variable cv;
    bool woken = false;
};

// A thread's place in the queue of an auto-reset event: a Set hands its
// signal to the first place, which then belongs to that wait whatever happens
// after it (a Reset, a new Wait). Single waits sleep on `word`; a multi-object
// wait is woken through `multi`.
struct Grant {
    bool granted = false;              // under the core's lock
    std::atomic<std::uint32_t> word{0};
    Waiter* multi = nullptr;
};

class WaitCore {
public:
    enum class Kind { Event, Mutex };
    enum class Take { No, Yes, Abandoned };

    // An event (auto or manual reset) or a mutex (recursive, never created owned).
    WaitCore(Kind kind, bool manualReset, bool initialState);
    // Releases every thread still waiting (as signalled) and returns only
    // when the last of them has left the object.
    ~WaitCore();  // a mutex must not be owned by another thread by then
    WaitCore(const WaitCore&) = delete;
    WaitCore& operator=(const WaitCore&) = delete;

    // Waits up to `ms` (kInfinite: for ever). kWaitObject0, kWaitAbandoned0
    // or kWaitTimeout.
    std::uint32_t Wait(unsigned ms);

    void Set();    // events
    void Reset();  // events
    // Mutexes: false when the calling thread does not own it.
    bool Release();

    // Raw result of a wait for any one (all == false) or all of `cores`.
    static std::uint32_t WaitMany(WaitCore* const* cores, unsigned count, bool all, unsigned ms);

private:
    // All under m_lock.
    Take TryTakeLocked(std::uint32_t self);
    bool ReadyLocked(std::uint32_t self) const;
    // A manual-reset event set since `setCount` was read: it releases the
    // thread that was waiting then, also if it has been reset since.
    bool SetSinceLocked(std::uint32_t setCount) const {
        return m_kind == Kind::Event && m_manualReset && m_setCount != setCount;
    }
    // Wakes the multi-waiters now and returns how many single waiters the
    // caller must wake (FutexWake) once it has let go of m_lock.
    int WakeLocked();
    bool AutoReset() const { return m_kind == Kind::Event && !m_manualReset; }
    // Auto-reset events: gives one signal to the first waiting place, or keeps
    // it pending when none waits. Returns the word to FutexWake once m_lock
    // is let go (null when there is none).
    std::atomic<std::uint32_t>* HandOnLocked();
    void Dequeue(Grant* g);
    std::uint32_t WaitForGrant(std::unique_lock<std::mutex>& l, unsigned ms, const timespec& deadline);
    // A multi-object wait leaves this object: its place goes, and a signal
    // given to it that it did not take goes on to the next. Returns what
    // HandOnLocked returns.
    std::atomic<std::uint32_t>* LeavePlaceLocked(Grant& g);
    void LeaveLocked();
    static void AbandonHeld(HeldLock* lock);

    std::mutex m_lock;
    std::atomic<std::uint32_t> m_wakeSeq{0};  // futex word single waits sleep on
    std::condition_variable m_drained;
    const Kind m_kind;
    const bool m_manualReset;
    bool m_signalled;
    std::uint32_t m_setCount = 0;  // events: Set calls so far (wraps)
    bool m_destroyed = false;
    bool m_abandoned = false;
    std::uint32_t m_owner = 0;  // mutexes: owning thread id, 0 = free
    std::uint32_t m_count = 0;  // mutexes: recursion depth
    unsigned m_inside = 0;      // threads inside Wait
    std::vector<Waiter*> m_waiters;
    std::deque<Grant*> m_queue;  // auto-reset events: waiting places, oldest first
    HeldLock m_held;            // link in the owner's held list (mutexes)
};

}  // namespace Sorn_Sys::internal
