// The system's mutex: recursive, timed waits, owned by a thread. A thread
// that ends while holding it leaves it free, and the next wait acquires it.
#pragma once

#include "platform/Export.h"
#include "platform/internal/HeldLock.h"

#include <atomic>
#include <cstdint>

namespace Sorn_Sys {

class SORN_PLATFORM_API WaitMutex {
public:
    static constexpr unsigned WE_INFINITE = 0xFFFFFFFF;

    // Mutexes live inside one process; a name (shared between processes) is
    // refused with a thrown unsigned error number (ENOTSUP).
    explicit WaitMutex(const char* name = nullptr);
    // Must not be held by another thread any more.
    ~WaitMutex();
    WaitMutex(const WaitMutex&) = delete;
    WaitMutex& operator=(const WaitMutex&) = delete;

    // True when the calling thread owns the mutex (again) within `ms`
    // milliseconds, also when its previous owner ended without releasing it.
    bool Wait(unsigned ms) const;
    // Once per successful Wait; throws the unsigned error number EPERM when
    // the calling thread does not own the mutex.
    void Release();

private:
    bool LockSlow(unsigned ms) const;
    void Acquired(std::uint32_t self) const;
    static void Abandon(internal::HeldLock* lock);

    // 0 free, 1 held, 2 held and perhaps waited for.
    mutable std::atomic<std::uint32_t> m_word{0};
    mutable std::atomic<std::uint32_t> m_owner{0};
    mutable std::uint32_t m_count = 0;  // touched by the owner only
    mutable internal::HeldLock m_held;
};

}  // namespace Sorn_Sys
