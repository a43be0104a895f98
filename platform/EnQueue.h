// A scoped lock by name. Equal texts name the same lock for every thread of
// the process; processes never share these locks. Holds are recursive per
// thread.
#pragma once

#include "platform/Export.h"

namespace Sorn_Sys {

class WaitMutex;

class SORN_PLATFORM_API EnQueue {
public:
    // Waits without a time-out for the lock named `name` (the text is
    // copied). Throws the C string "Sorn_Sys::EnQueue - lock failed." on
    // failure, a null name included.
    explicit EnQueue(const char* name);
    // Ends the hold unless Release already did; never throws.
    ~EnQueue();
    EnQueue(const EnQueue&) = delete;
    EnQueue& operator=(const EnQueue&) = delete;

    // Ends the hold early; later calls do nothing. Throws the C string
    // "Sorn_Sys::EnQueue - unlock failed." when the hold cannot be ended
    // (another thread than the holder calls it).
    void Release();

private:
    WaitMutex* m_lock = nullptr;  // owned by the registry, which never drops it
    bool m_held = false;
};

}  // namespace Sorn_Sys
