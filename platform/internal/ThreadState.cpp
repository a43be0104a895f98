#include "platform/internal/ThreadState.h"

#include <atomic>

namespace Sorn_Sys::internal {

constinit thread_local ThreadState t_threadState __attribute__((tls_model("initial-exec"))) = {0, false, nullptr};

namespace {

struct ExitHook {
    bool armed = false;
    ~ExitHook() {
        // Abandon every lock the thread still holds; each is unlinked first,
        // so take the head afresh each time.
        while (HeldLock* lock = t_threadState.held) {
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

std::uint32_t AssignCurrentThreadId() {
    const std::uint32_t id = NextJobId();
    t_threadState.id = id;
    return id;
}

void ArmExitHook() {
    t_exitHook.armed = true;  // first use constructs it and registers its destructor
    t_threadState.exitHookArmed = true;
}

}  // namespace Sorn_Sys::internal
