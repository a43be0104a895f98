#include "platform/internal/ThreadState.h"

#include <atomic>

namespace Sorn_Sys::internal {
namespace {

struct State {
    std::uint32_t id;
    bool hookArmed;
    HeldLock* held;
};

// Trivial, so reading it costs no guard check; the exit hook lives apart.
__attribute__((tls_model("initial-exec"))) thread_local State t_state{0, false, nullptr};

struct ExitHook {
    bool armed = false;
    ~ExitHook() {
        // Abandon every lock the thread still holds. Each abandon unlinks
        // its lock, so take the head afresh each time.
        while (HeldLock* lock = t_state.held) {
            UnlinkHeld(lock);
            lock->abandon(lock);
        }
    }
};
thread_local ExitHook t_exitHook;

std::atomic<std::uint32_t> g_nextId{1};

}  // namespace

std::uint32_t NextJobId() {
    std::uint32_t id = g_nextId.fetch_add(1, std::memory_order_relaxed);
    while (id == 0) id = g_nextId.fetch_add(1, std::memory_order_relaxed);
    return id;
}

std::uint32_t CurrentThreadId() {
    std::uint32_t id = t_state.id;
    if (__builtin_expect(id == 0, 0)) {
        id = NextJobId();
        t_state.id = id;
    }
    return id;
}

void SetCurrentThreadId(std::uint32_t id) { t_state.id = id; }

void LinkHeld(HeldLock* lock) {
    if (__builtin_expect(!t_state.hookArmed, 0)) {
        t_exitHook.armed = true;  // first use constructs it and registers its destructor
        t_state.hookArmed = true;
    }
    lock->prev = nullptr;
    lock->next = t_state.held;
    if (t_state.held) t_state.held->prev = lock;
    t_state.held = lock;
}

void UnlinkHeld(HeldLock* lock) {
    if (lock->prev) lock->prev->next = lock->next;
    else if (t_state.held == lock) t_state.held = lock->next;
    if (lock->next) lock->next->prev = lock->prev;
    lock->prev = lock->next = nullptr;
}

}  // namespace Sorn_Sys::internal
