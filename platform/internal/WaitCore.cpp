#include "platform/internal/WaitCore.h"

#include "platform/internal/Futex.h"

#include <algorithm>

namespace Sorn_Sys::internal {
namespace {

Clock::time_point DeadlineAfter(unsigned ms) { return Clock::now() + std::chrono::milliseconds(ms); }

void Unregister(std::vector<Waiter*>& waiters, Waiter* w) {
    auto it = std::find(waiters.begin(), waiters.end(), w);
    if (it != waiters.end()) waiters.erase(it);
}

// Blocks until the waiter is woken or the deadline passes; false on time-out.
bool Sleep(Waiter& w, unsigned ms, Clock::time_point deadline) {
    std::unique_lock<std::mutex> l(w.m);
    bool woken;
    if (ms == kInfinite) {
        w.cv.wait(l, [&] { return w.woken; });
        woken = true;
    } else {
        woken = w.cv.wait_until(l, deadline, [&] { return w.woken; });
    }
    w.woken = false;
    return woken;
}

}  // namespace

WaitCore::WaitCore(Kind kind, bool manualReset, bool initialState)
    : m_kind(kind), m_manualReset(manualReset), m_signalled(kind == Kind::Event && initialState) {
    m_held.abandon = &WaitCore::AbandonHeld;
    m_held.object = this;
}

WaitCore::~WaitCore() {
    std::unique_lock<std::mutex> l(m_lock);
    m_destroyed = true;
    if (m_kind == Kind::Event) m_signalled = true;
    m_wakeSeq.fetch_add(1, std::memory_order_relaxed);
    // Single waits count themselves in m_inside under m_lock before they
    // sleep on the word: with none inside, nobody sleeps on it.
    if (m_inside != 0) FutexWake(&m_wakeSeq, kWakeAll);  // still ours: the drain below keeps it alive
    for (Grant* g : m_queue) {
        // Their owners cannot leave before they take m_lock: the words live.
        g->granted = true;
        if (!g->multi) {
            g->word.store(1, std::memory_order_relaxed);
            FutexWake(&g->word, 1);
        }
    }
    m_queue.clear();
    for (Waiter* w : m_waiters) {
        std::lock_guard<std::mutex> wl(w->m);
        w->woken = true;
        w->cv.notify_one();
    }
    m_drained.wait(l, [&] { return m_inside == 0 && m_waiters.empty(); });
    if (m_kind == Kind::Mutex && m_owner != 0 && m_owner == CurrentThreadId()) UnlinkHeld(&m_held);
}

bool WaitCore::ReadyLocked(std::uint32_t self) const {
    if (m_kind == Kind::Event) return m_signalled;
    return m_owner == 0 || m_owner == self;
}

WaitCore::Take WaitCore::TryTakeLocked(std::uint32_t self) {
    if (m_kind == Kind::Event) {
        if (!m_signalled) return Take::No;
        if (!m_manualReset) m_signalled = false;
        return Take::Yes;
    }
    if (m_owner == self) {
        ++m_count;
        return Take::Yes;
    }
    if (m_owner != 0) return Take::No;
    m_owner = self;
    m_count = 1;
    LinkHeld(&m_held);
    if (m_abandoned) {
        m_abandoned = false;
        return Take::Abandoned;
    }
    return Take::Yes;
}

int WaitCore::WakeLocked() {
    // Multi-waiters unregister under m_lock, so they are woken while it is held.
    for (Waiter* w : m_waiters) {
        std::lock_guard<std::mutex> wl(w->m);
        w->woken = true;
        w->cv.notify_one();
    }
    if (m_inside == 0) return 0;
    m_wakeSeq.fetch_add(1, std::memory_order_relaxed);
    return m_kind == Kind::Event && m_manualReset ? kWakeAll : 1;
}

std::atomic<std::uint32_t>* WaitCore::HandOnLocked() {
    if (m_queue.empty()) {
        m_signalled = true;
        // Only a wait for all objects can be left to see it (it takes no place).
        for (Waiter* w : m_waiters) {
            std::lock_guard<std::mutex> wl(w->m);
            w->woken = true;
            w->cv.notify_one();
        }
        return nullptr;
    }
    Grant* g = m_queue.front();
    m_queue.pop_front();
    g->granted = true;
    if (g->multi) {
        std::lock_guard<std::mutex> wl(g->multi->m);
        g->multi->woken = true;
        g->multi->cv.notify_one();
        return nullptr;
    }
    g->word.store(1, std::memory_order_release);
    return &g->word;
}

std::atomic<std::uint32_t>* WaitCore::LeavePlaceLocked(Grant& g) {
    Unregister(m_waiters, g.multi);
    if (!AutoReset()) return nullptr;
    Dequeue(&g);
    if (!g.granted) return nullptr;
    g.granted = false;
    return HandOnLocked();
}

void WaitCore::Dequeue(Grant* g) {
    auto it = std::find(m_queue.begin(), m_queue.end(), g);
    if (it != m_queue.end()) m_queue.erase(it);
}

void WaitCore::LeaveLocked() {
    if (m_destroyed && m_inside == 0 && m_waiters.empty()) m_drained.notify_all();
}

std::uint32_t WaitCore::Wait(unsigned ms) {
    const std::uint32_t self = CurrentThreadId();
    std::unique_lock<std::mutex> l(m_lock);
    auto taken = [&](Take t) { return t == Take::Abandoned ? kWaitAbandoned0 : kWaitObject0; };
    if (m_destroyed) return m_kind == Kind::Event ? kWaitObject0 : kWaitFailed;
    Take t = TryTakeLocked(self);
    if (t != Take::No) return taken(t);
    if (ms == 0) return kWaitTimeout;

    const timespec deadline = MonotonicDeadline(ms == kInfinite ? 0 : ms);
    if (AutoReset()) return WaitForGrant(l, ms, deadline);
    const std::uint32_t setCount = m_setCount;
    ++m_inside;
    for (;;) {
        // Read under m_lock: a wake after the unlock changes the word, so the
        // futex wait returns at once instead of missing it.
        const std::uint32_t seq = m_wakeSeq.load(std::memory_order_relaxed);
        l.unlock();
        const bool inTime = FutexWait(&m_wakeSeq, seq, ms == kInfinite ? nullptr : &deadline);
        l.lock();
        if (m_destroyed) {
            --m_inside;
            LeaveLocked();
            return m_kind == Kind::Event ? kWaitObject0 : kWaitFailed;
        }
        t = TryTakeLocked(self);
        if (t == Take::No && SetSinceLocked(setCount)) t = Take::Yes;
        if (t != Take::No || !inTime) {
            --m_inside;
            return t == Take::No ? kWaitTimeout : taken(t);
        }
    }
}

// Takes a place in the queue and sleeps until a Set gives it the signal. The
// signal, once given, is this wait's: a Reset or a new Wait that comes
// before the woken thread runs cannot take it away.
std::uint32_t WaitCore::WaitForGrant(std::unique_lock<std::mutex>& l, unsigned ms, const timespec& deadline) {
    Grant g;
    m_queue.push_back(&g);
    ++m_inside;
    for (;;) {
        l.unlock();
        // A word set after the unlock makes the sleep return at once.
        const bool inTime = FutexWait(&g.word, 0, ms == kInfinite ? nullptr : &deadline);
        l.lock();
        if (g.granted || m_destroyed) {
            --m_inside;
            LeaveLocked();
            return kWaitObject0;
        }
        if (!inTime) {
            Dequeue(&g);
            --m_inside;
            return kWaitTimeout;
        }
    }
}

void WaitCore::Set() {
    int wake = 0;
    std::atomic<std::uint32_t>* granted = nullptr;
    {
        std::lock_guard<std::mutex> l(m_lock);
        ++m_setCount;
        if (AutoReset()) {
            granted = HandOnLocked();
        } else {
            m_signalled = true;
            wake = WakeLocked();
        }
    }
    // After the unlock, so the woken thread does not run into a held lock. A
    // granted wait may have returned already (woken early, it saw its grant
    // under the lock): a private futex wake only hashes the address.
    if (wake != 0) FutexWake(&m_wakeSeq, wake);
    if (granted) FutexWake(granted, 1);
}

void WaitCore::Reset() {
    std::lock_guard<std::mutex> l(m_lock);
    m_signalled = false;
}

bool WaitCore::Release() {
    const std::uint32_t self = CurrentThreadId();
    int wake = 0;
    {
        std::lock_guard<std::mutex> l(m_lock);
        if (m_kind != Kind::Mutex || m_owner != self) return false;
        if (--m_count == 0) {
            m_owner = 0;
            UnlinkHeld(&m_held);
            wake = WakeLocked();
        }
    }
    if (wake != 0) FutexWake(&m_wakeSeq, wake);
    return true;
}

void WaitCore::AbandonHeld(HeldLock* lock) {
    auto* core = static_cast<WaitCore*>(lock->object);
    int wake;
    {
        std::lock_guard<std::mutex> l(core->m_lock);
        core->m_owner = 0;
        core->m_count = 0;
        core->m_abandoned = true;
        wake = core->WakeLocked();
    }
    if (wake != 0) FutexWake(&core->m_wakeSeq, wake);
}

std::uint32_t WaitCore::WaitMany(WaitCore* const* cores, unsigned count, bool all, unsigned ms) {
    if (cores == nullptr || count == 0) return kWaitFailed;
    for (unsigned i = 0; i < count; ++i)
        if (cores[i] == nullptr) return kWaitFailed;

    const std::uint32_t self = CurrentThreadId();
    const Clock::time_point deadline = ms == kInfinite ? Clock::time_point::max() : DeadlineAfter(ms);
    Waiter w;

    if (!all) {
        // Each object's Set count when this wait first looked at it: a
        // manual-reset event set after that releases the wait even if it is
        // reset again before the wait gets to look.
        std::vector<std::uint32_t> setCounts(count);
        // Places in the queues of auto-reset events.
        std::vector<Grant> places(count);
        for (Grant& g : places) g.multi = &w;
        unsigned looked = 0;
        // Result of taking object i, or kWaitTimeout when it is not ready.
        auto take = [&](unsigned i) -> std::uint32_t {
            WaitCore& c = *cores[i];
            if (c.m_destroyed) return c.m_kind == Kind::Event ? kWaitObject0 + i : kWaitFailed;
            if (i >= looked) {
                setCounts[i] = c.m_setCount;
                looked = i + 1;
            }
            if (places[i].granted) {
                places[i].granted = false;
                return kWaitObject0 + i;
            }
            Take t = c.TryTakeLocked(self);
            if (t == Take::No && c.SetSinceLocked(setCounts[i])) t = Take::Yes;
            if (t == Take::No) return kWaitTimeout;
            return (t == Take::Abandoned ? kWaitAbandoned0 : kWaitObject0) + i;
        };
        // Leaves object i (under its lock); a signal it handed us that we do
        // not take goes on to its next waiter, woken once the lock is let go.
        auto leave = [&](unsigned i, std::unique_lock<std::mutex>& l) {
            std::atomic<std::uint32_t>* wake = cores[i]->LeavePlaceLocked(places[i]);
            cores[i]->LeaveLocked();
            l.unlock();
            if (wake) FutexWake(wake, 1);
        };
        auto unregisterFirst = [&](unsigned n) {
            for (unsigned j = 0; j < n; ++j) {
                std::unique_lock<std::mutex> l(cores[j]->m_lock);
                leave(j, l);
            }
        };
        for (;;) {
            // Try each object; register with those not ready, in the same
            // critical section so that no wake is missed.
            for (unsigned i = 0; i < count; ++i) {
                std::unique_lock<std::mutex> l(cores[i]->m_lock);
                std::uint32_t r = take(i);
                if (r != kWaitTimeout) {
                    l.unlock();
                    unregisterFirst(i);
                    return r;
                }
                if (ms != 0) {
                    cores[i]->m_waiters.push_back(&w);
                    if (cores[i]->AutoReset()) cores[i]->m_queue.push_back(&places[i]);
                }
            }
            if (ms == 0) return kWaitTimeout;
            const bool woken = Sleep(w, ms, deadline);
            // Take what became ready and leave every object in one pass: once
            // left, an object may be destroyed, so it is not touched again.
            std::uint32_t result = kWaitTimeout;
            for (unsigned i = 0; i < count; ++i) {
                std::unique_lock<std::mutex> l(cores[i]->m_lock);
                if (result == kWaitTimeout) result = take(i);
                leave(i, l);
            }
            if (result != kWaitTimeout || !woken) return result;
        }
    }

    // Wait for all: every object is locked at once, in address order, so the
    // objects are taken together or not at all.
    std::vector<WaitCore*> order(cores, cores + count);
    std::sort(order.begin(), order.end());
    if (std::adjacent_find(order.begin(), order.end()) != order.end()) return kWaitFailed;
    bool registered = false;
    bool woken = true;
    for (;;) {
        for (WaitCore* c : order) c->m_lock.lock();
        auto unlockAll = [&] {
            for (auto it = order.rbegin(); it != order.rend(); ++it) (*it)->m_lock.unlock();
        };
        if (registered) {
            for (WaitCore* c : order) {
                Unregister(c->m_waiters, &w);
                c->LeaveLocked();
            }
            registered = false;
        }
        bool ready = true;
        bool failed = false;
        for (WaitCore* c : order) {
            if (c->m_destroyed) failed = true;
            else if (!c->ReadyLocked(self)) ready = false;
        }
        if (failed) {
            unlockAll();
            return kWaitFailed;
        }
        if (ready) {
            std::uint32_t result = kWaitObject0;
            for (unsigned i = 0; i < count; ++i)
                if (cores[i]->TryTakeLocked(self) == Take::Abandoned && result == kWaitObject0)
                    result = kWaitAbandoned0 + i;
            unlockAll();
            return result;
        }
        if (ms == 0 || !woken) {
            unlockAll();
            return kWaitTimeout;
        }
        for (WaitCore* c : order) c->m_waiters.push_back(&w);
        registered = true;
        unlockAll();
        woken = Sleep(w, ms, deadline);
    }
}

}  // namespace Sorn_Sys::internal
