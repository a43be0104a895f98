/*
 * Builds the Platform events and mutexes on WaitCore, one embedded in each object. GetHandle gives
 * out the address of that core, and WaitObjects gathers these addresses so that WaitAny and
 * WaitAll become one WaitMany call differing only in a flag.
 */
#include "platform/Waitables.h"

#include "platform/internal/WaitCore.h"

#include <new>

namespace Platform {
namespace {

using Sorn_Sys::internal::WaitCore;
namespace in = Sorn_Sys::internal;

class Event final : public IEvent {
public:
    explicit Event(bool manualReset) : m_core(WaitCore::Kind::Event, manualReset, false) {}
    void* GetHandle() override { return &m_core; }
    void Destroy() override { delete this; }
    void Set() override { m_core.Set(); }
    void Reset() override { m_core.Reset(); }
    bool Wait(unsigned ms) override { return m_core.Wait(ms) == in::kWaitObject0; }

private:
    WaitCore m_core;
};

class Mutex final : public IMutex {
public:
    Mutex() : m_core(WaitCore::Kind::Mutex, false, false) {}
    void* GetHandle() override { return &m_core; }
    void Destroy() override { delete this; }
    bool Wait(unsigned ms) override {
        const std::uint32_t r = m_core.Wait(ms);
        // An abandoned mutex counts as success: the caller now owns it and must release it.
        return r == in::kWaitObject0 || r == in::kWaitAbandoned0;
    }
    void Release() override { m_core.Release(); }

private:
    WaitCore m_core;
};

bool WaitObjects(IWaitable** objects, unsigned count, unsigned* index, unsigned ms, bool all) {
    if (index == nullptr) return false;
    *index = kWaitIndexNone;
    // The count is checked before the loop because cores has room for only kMaxWaitObjects
    // pointers.
    if (objects == nullptr || count == 0 || count > kMaxWaitObjects) return false;
    WaitCore* cores[kMaxWaitObjects];
    for (unsigned i = 0; i < count; ++i) {
        if (objects[i] == nullptr) return false;
        // The cast holds only for objects whose GetHandle returns a WaitCore address, as Event and
        // Mutex do.
        cores[i] = static_cast<WaitCore*>(objects[i]->GetHandle());
    }
    const std::uint32_t r = WaitCore::WaitMany(cores, count, all, ms);
    // Other results pass through unchanged, so an abandoned mutex at position 1 is reported as
    // 0x81.
    if (r == in::kWaitTimeout || r == in::kWaitFailed) return false;
    *index = r;
    return true;
}

}  // namespace

IEvent* IEvent::Create(bool manualReset) { return new Event(manualReset); }
IMutex* IMutex::Create() { return new Mutex(); }

bool WaitAny(IWaitable** objects, unsigned count, unsigned* index, unsigned ms) {
    return WaitObjects(objects, count, index, ms, false);
}

bool WaitAll(IWaitable** objects, unsigned count, unsigned* index, unsigned ms) {
    return WaitObjects(objects, count, index, ms, true);
}

}  // namespace Platform
