// An event: signalled and reset by hand or, in auto-reset mode, by the one
// wait that consumes the signal.
#pragma once

#include "platform/Export.h"

#include <memory>

namespace Sorn_Sys {

namespace internal { class WaitCore; }

class SORN_PLATFORM_API WaitEvent {
public:
    static constexpr unsigned WE_INFINITE = 0xFFFFFFFF;
    enum WE_ReturnType { WE_SIGNALLED = 0, WE_TIMEOUT = 1, WE_FAILED = 2 };

    // Note the order: the initial state comes before the reset mode. Events
    // live inside one process; a name (shared between processes) is refused
    // with a thrown unsigned error number (ENOTSUP).
    explicit WaitEvent(const char* name = nullptr, bool initialState = false, bool manualReset = false);
    // Releases every thread still waiting (with WE_SIGNALLED) before it goes.
    ~WaitEvent();
    WaitEvent(const WaitEvent&) = delete;
    WaitEvent& operator=(const WaitEvent&) = delete;

    WE_ReturnType Wait(unsigned ms);
    void Signal();
    void Reset();
    // Handle for the handle-level waits over several objects.
    void* GetObjectID() const;

private:
    std::unique_ptr<internal::WaitCore> m_core;
};

// Handle-level waits over GetObjectID() handles (at most 64 of them).
// WaitForMultipleEvent returns the index of the handle that ended the wait,
// 0xFFFFFFFF when the wait failed (bad arguments included);
// TimedWaitForMultipleEvent returns -1 on time-out, otherwise the same.
SORN_PLATFORM_API void WaitForSingleEvent(void* handle);
SORN_PLATFORM_API unsigned WaitForMultipleEvent(unsigned count, void** handles);
SORN_PLATFORM_API int TimedWaitForMultipleEvent(unsigned count, void** handles, unsigned ms);

}  // namespace Sorn_Sys
