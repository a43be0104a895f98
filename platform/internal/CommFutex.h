// Futex words that stand in for the communication system's events: the
// auto-reset slot events and the doorbells in shared memory (process-shared
// futexes, never FUTEX_PRIVATE_FLAG) and the cancel events in process memory.
#pragma once

#include "platform/Deadline.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <array>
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

// How long a waiter looks again before it sleeps, when spinning can pay: a
// peer that answers within microseconds then costs no sleep and no wake
// (waking a sleeper on another CPU of a virtual machine can cost tens of
// microseconds).
inline constexpr std::uint64_t kSpinNs = 50000;

// 1 + the CPU the calling thread runs on (0 when unknown).
inline std::uint32_t CpuMark() {
    const int cpu = sched_getcpu();
    return cpu < 0 ? 0 : static_cast<std::uint32_t>(cpu) + 1;
}

// A cpu mark (CommLayout.h): bits 0 to 15 hold 1 + the CPU that the side's
// thread last worked on the stream from, bits 16 to 30 that thread's tag
// (ThreadTag), and bit 31 is set while that thread sleeps in a wait of ours;
// the CPU still says where it ran, since it is likely woken there. A waker
// that wakes it clears the bit. The tag lets a thread that handed its stream
// to another thread of its process (a receive thread to its worker) leave
// the new reader's mark alone when it goes to sleep itself.
inline constexpr std::uint32_t kMarkAsleep = 0x80000000u;
inline constexpr std::uint32_t kMarkCpu = 0xFFFFu;
inline constexpr std::uint32_t kMarkTag = 0x7FFF0000u;

// The calling thread's tag, in the bits of kMarkTag: distinct for the first
// 32767 threads of a process that set a mark, never 0.
inline std::uint32_t ThreadTag() {
    static std::atomic<std::uint32_t> next{0};
    thread_local const std::uint32_t tag = ((next.fetch_add(1, std::memory_order_relaxed) % 0x7FFFu) + 1u) << 16;
    return tag;
}

inline std::uint32_t LoadMark(const std::uint32_t& mark) {
    return std::atomic_ref<const std::uint32_t>(mark).load(std::memory_order_relaxed);
}

// The CPU of the last peer this thread looked at, for waits whose peer is
// not known yet (a new stream's writer).
inline std::uint32_t& LastPeerCpu() {
    thread_local std::uint32_t cpu = 0;
    return cpu;
}

// True when the peer whose mark this is runs, on another CPU: only then can
// a spin for it pay.
inline bool PeerElsewhere(const std::uint32_t& mark) {
    const std::uint32_t m = LoadMark(mark);
    const std::uint32_t cpu = m & kMarkCpu;
    if (cpu) LastPeerCpu() = cpu;
    return cpu != 0 && !(m & kMarkAsleep) && cpu != CpuMark();
}

// True when the peer whose mark this is is awake on the calling thread's CPU:
// it waits for that CPU (it was woken, or the kernel took the CPU from it).
inline bool PeerHere(const std::uint32_t& mark) {
    const std::uint32_t m = LoadMark(mark);
    const std::uint32_t cpu = m & kMarkCpu;
    return cpu != 0 && !(m & kMarkAsleep) && cpu == CpuMark();
}

// False on a thread that runs at a raised priority (a lower nice value than
// its process's). The kernel shares a CPU by weight: a raised thread that
// spins keeps the CPU from every normal thread there for the whole spin (the
// application thread it has just woken, say), and one that yields is given
// the CPU straight back. Such a thread sleeps at once, which hands the CPU
// over. Read once per thread: a job sets its priority before its first wait.
inline bool MayBusyWait() {
    thread_local const bool may = [] {
        errno = 0;
        const int own = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
        const bool ownKnown = !(own == -1 && errno != 0);
        errno = 0;
        const int process = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
        const bool processKnown = !(process == -1 && errno != 0);
        return !ownKnown || !processKnown || own >= process;
    }();
    return may;
}

// How often a spin gives the CPU away for a moment: a thread woken on the
// spinner's CPU would otherwise wait for the spin's end.
inline constexpr std::uint64_t kSpinYieldNs = 5000;

// Gives the CPU to the threads that wait for it, `ns` at most, while
// `ready()` is false and `worth()` stays true; true when ready() became true.
template <class Ready, class Worth>
bool YieldFor(std::uint64_t ns, Ready ready, Worth worth) {
    const std::uint64_t start = MonotonicNs();
    for (;;) {
        sched_yield();
        if (ready()) return true;
        if (!worth() || MonotonicNs() - start >= ns) return false;
    }
}

// Whether a thread's spins of one kind have paid lately. A spin only pays
// while the peer runs on another CPU; when the two share one CPU (pinned
// there, or placed so by the kernel) every spin burns the time the peer
// needs, so after two spins in a row that did not pay the thread sleeps at
// once and tries a spin again only every 64th wait.
class SpinGate {
public:
    bool Allow() {
        if (m_wasted < 2) return true;
        return (++m_skipped & 63) == 0;
    }
    void Paid() { m_wasted = 0; }
    void Wasted() {
        if (m_wasted < 2) ++m_wasted;
    }

private:
    unsigned m_wasted = 0;
    unsigned m_skipped = 0;
};

// The cpu marks this thread has set: it marks them asleep before it sleeps
// in any wait of ours, so that no peer spins for a sleeping thread. The list
// holds addresses in the sync area: once a mapping goes (Unmapped), every
// thread forgets its list before it writes through it again.
class ThreadMarks {
public:
    static void Unmapped() { Epoch().fetch_add(1, std::memory_order_acq_rel); }
    static void Set(std::uint32_t& mark) {
        const std::uint32_t own = ThreadTag() | CpuMark();
        if (LoadMark(mark) != own) std::atomic_ref<std::uint32_t>(mark).store(own, std::memory_order_relaxed);
        auto& list = Marks();
        for (std::uint32_t* m : list)
            if (m == &mark) return;
        list[Next()++ % list.size()] = &mark;
    }
    static void Clear(std::uint32_t& mark) { std::atomic_ref<std::uint32_t>(mark).store(0, std::memory_order_relaxed); }
    // The side ended: nobody waits for it any more, but where it ran still
    // tells the peer where this thread is likely to run.
    static void Ended(std::uint32_t& mark) {
        if (LoadMark(mark)) std::atomic_ref<std::uint32_t>(mark).fetch_or(kMarkAsleep, std::memory_order_relaxed);
    }
    static void Woken(std::uint32_t& mark) {
        if (LoadMark(mark) & kMarkAsleep)
            std::atomic_ref<std::uint32_t>(mark).fetch_and(~kMarkAsleep, std::memory_order_relaxed);
    }
    // Around a sleep; only the marks that still carry this thread's tag: a
    // side that another thread of ours works on now is not asleep.
    static void Asleep() {
        const std::uint32_t tag = ThreadTag();
        for (std::uint32_t* m : Marks()) {
            if (!m) continue;
            std::atomic_ref<std::uint32_t> ref(*m);
            std::uint32_t v = ref.load(std::memory_order_relaxed);
            while ((v & kMarkTag) == tag && !(v & kMarkAsleep) &&
                   !ref.compare_exchange_weak(v, v | kMarkAsleep, std::memory_order_relaxed)) {
            }
        }
    }
    static void Awake() {
        const std::uint32_t tag = ThreadTag();
        const std::uint32_t own = tag | CpuMark();
        for (std::uint32_t* m : Marks()) {
            if (!m) continue;
            std::atomic_ref<std::uint32_t> ref(*m);
            std::uint32_t v = ref.load(std::memory_order_relaxed);
            while ((v & kMarkTag) == tag && (v & kMarkAsleep) &&
                   !ref.compare_exchange_weak(v, own, std::memory_order_relaxed)) {
            }
        }
    }

private:
    static std::atomic<unsigned>& Epoch() {
        static std::atomic<unsigned> epoch{0};
        return epoch;
    }
    static std::array<std::uint32_t*, 4>& Marks() {
        thread_local std::array<std::uint32_t*, 4> marks{};
        thread_local unsigned seen = 0;
        const unsigned now = Epoch().load(std::memory_order_acquire);
        if (seen != now) {
            marks.fill(nullptr);
            seen = now;
        }
        return marks;
    }
    static unsigned& Next() {
        thread_local unsigned next = 0;
        return next;
    }
};

inline std::uint64_t ThreadCpuNs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(t.tv_nsec);
}

// Spins `ns` at most while `ready()` is false and `worth()` stays true
// (checked between bursts); true when ready() became true. Bounded by time,
// not by a count: under a hypervisor one pause instruction can cost as much
// as a short sleep.
template <class Ready, class Worth>
bool SpinFor(std::uint64_t ns, Ready ready, Worth worth) {
    const std::uint64_t start = MonotonicNs();
    std::uint64_t yieldAt = start + kSpinYieldNs;
    for (;;) {
        for (int i = 0; i < 64; ++i)
            if (ready()) return true;
        const std::uint64_t now = MonotonicNs();
        if (!worth() || now - start >= ns) return false;
        if (now >= yieldAt) {
            sched_yield();
            yieldAt = now + kSpinYieldNs;
        }
    }
}

// An auto-reset event in one shared word: 0 not set, 1 set, 2 not set with a
// sleeper (so that setting an event nobody sleeps on costs no system call,
// and a Set wakes only the side that sleeps on this word).
class SharedEventWord {
public:
    explicit SharedEventWord(std::uint32_t& word) : m_word(&word), m_ref(word) {}

    // True when it woke a sleeper.
    bool Set() {
        if (m_ref.exchange(1, std::memory_order_acq_rel) != 2) return false;
        FutexWake(m_word, true);
        return true;
    }
    // A new event starts not set; a sleeper's mark is kept so its wake is not lost.
    void ClearStale() {
        std::uint32_t one = 1;
        m_ref.compare_exchange_strong(one, 0, std::memory_order_acq_rel);
    }
    // Wakes the side that sleeps on this word, and only that: for a waiter
    // whose `seen` (below) looks at the change itself, a set while it is
    // awake would only move the word's cache line between the two CPUs. The
    // fence orders the caller's change before the look at the word; the
    // waiter announces its sleep before its last look at the change, so one
    // of the two sees the other.
    bool SetIfSleeping() {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        return m_ref.load(std::memory_order_relaxed) == 2 && Set();
    }
    // Takes the signal; false once the deadline has passed. `peerCpu` is the
    // cpu mark of the side that sets this word: the waiter spins first only
    // when that side runs on another CPU, otherwise it sleeps at once.
    bool Wait(Deadline& deadline, const std::uint32_t* peerCpu = nullptr) {
        return Wait(deadline, peerCpu, [] { return false; });
    }
    // The same, also ending as soon as `seen()` is true: the change the waiter
    // waits for, read where its peer makes it (a ring's index), so that a
    // peer that only calls SetIfSleeping still ends the wait. A wait that
    // ends so leaves a signal set meanwhile for the next one (which then
    // looks once more: callers loop).
    template <class Seen>
    bool Wait(Deadline& deadline, const std::uint32_t* peerCpu, Seen seen) {
        if (TryTake() || seen()) return true;
        auto ready = [&] { return seen() || (m_ref.load(std::memory_order_relaxed) == 1 && TryTake()); };
        // The peer's mark is looked at again between bursts: once it shows
        // our CPU (the kernel moved one of us) the spin ends.
        if (peerCpu && MayBusyWait() && PeerElsewhere(*peerCpu) &&
            SpinFor(kSpinNs, ready, [&] { return PeerElsewhere(*peerCpu); }))
            return true;
        // A peer that is awake on our CPU can only answer once we give it the
        // CPU: yielding does that without a sleep and a wake.
        if (peerCpu && MayBusyWait() && PeerHere(*peerCpu) &&
            YieldFor(kSpinNs, ready, [&] { return PeerHere(*peerCpu); }))
            return true;
        // A peer that has not worked on the stream yet (a reader that has not
        // read, the thread it handed the stream to still being woken) is
        // likely about to: look again between yields, wherever it will run,
        // until its mark says that it sleeps.
        if (peerCpu && MayBusyWait() && LoadMark(*peerCpu) == 0 &&
            YieldFor(kSpinNs, ready, [&] { return !(LoadMark(*peerCpu) & kMarkAsleep); }))
            return true;
        for (;;) {
            std::uint32_t v = m_ref.load(std::memory_order_acquire);
            if (v == 1) {
                if (m_ref.compare_exchange_weak(v, 0, std::memory_order_acq_rel)) return true;
                continue;
            }
            if (v == 0 && !m_ref.compare_exchange_weak(v, 2, std::memory_order_seq_cst)) continue;
            // The sleep is announced: a change made from now on is followed
            // by a wake; one made before is seen here.
            std::atomic_thread_fence(std::memory_order_seq_cst);
            if (seen()) {
                std::uint32_t two = 2;
                m_ref.compare_exchange_strong(two, 0, std::memory_order_acq_rel);
                return true;
            }
            const std::uint32_t left = deadline.Remaining();
            if (left == 0) return false;
            ThreadMarks::Asleep();
            FutexWait(m_word, 2, left, true);
            ThreadMarks::Awake();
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
