// The Platform family: abstract waitable objects made by factories, and waits
// over several of them. Objects are freed only through Destroy().
#pragma once

#include "platform/Export.h"

namespace Platform {

class SORN_PLATFORM_API IWaitable {
public:
    virtual void* GetHandle() = 0;

protected:
    IWaitable() = default;
    virtual ~IWaitable() = default;
    IWaitable(const IWaitable&) = delete;
    IWaitable& operator=(const IWaitable&) = delete;
};

class SORN_PLATFORM_API IEvent : public IWaitable {
public:
    virtual void Destroy() = 0;
    virtual void Set() = 0;
    virtual void Reset() = 0;
    // True when the event was signalled within `ms` (0xFFFFFFFF: no time-out);
    // false on time-out and on a failed wait.
    virtual bool Wait(unsigned ms) = 0;

    // A new, not signalled event; throws std::bad_alloc when it cannot be made.
    static IEvent* Create(bool manualReset);
};

class SORN_PLATFORM_API IMutex : public IWaitable {
public:
    virtual void Destroy() = 0;
    // True when the calling thread owns the mutex within `ms`, also when its
    // previous owner ended without releasing it; false on time-out or failure.
    virtual bool Wait(unsigned ms) = 0;
    // Releases one hold; does nothing for a thread that does not own it.
    virtual void Release() = 0;

    // A new, unowned, recursive mutex; throws std::bad_alloc when it cannot be made.
    static IMutex* Create();
};

// A thread as a waitable object. No implementation exists.
class SORN_PLATFORM_API IThread : public IWaitable {
public:
    virtual void Destroy() = 0;
    virtual bool Start() = 0;
    virtual bool Wait(unsigned ms) = 0;
    virtual unsigned GetId() = 0;
};

constexpr unsigned kMaxWaitObjects = 10;
constexpr unsigned kWaitIndexNone = 0xFFFFFFFF;

// Wait for any one, or for all, of `count` (1 to kMaxWaitObjects) objects.
// *index is kWaitIndexNone first. True when the wait ended by the objects:
// *index is the index of the object (WaitAny; 0 for WaitAll), plus 0x80 when
// that object is a mutex whose owner ended without releasing it. False on
// time-out and on failure (bad arguments, an object going away under a
// WaitAll); *index then stays kWaitIndexNone.
SORN_PLATFORM_API bool WaitAny(IWaitable** objects, unsigned count, unsigned* index, unsigned ms);
SORN_PLATFORM_API bool WaitAll(IWaitable** objects, unsigned count, unsigned* index, unsigned ms);

}  // namespace Platform
