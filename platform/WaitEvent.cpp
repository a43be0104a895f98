/*
 * Builds events and the handle-level waits on WaitCore, which holds the state and does the
 * waiting. Each WaitEvent owns one core and hands out its address as the handle, so a handle is
 * good only while its event lives.
 */
#include "platform/WaitEvent.h"

#include "platform/internal/WaitCore.h"

#include <cerrno>
#include <new>

namespace Sorn_Sys {

using internal::WaitCore;

WaitEvent::WaitEvent(const char* name, bool initialState, bool manualReset) {
    if (name != nullptr) throw static_cast<unsigned>(ENOTSUP);
    try {
        m_core = std::make_unique<WaitCore>(WaitCore::Kind::Event, manualReset, initialState);
    } catch (const std::bad_alloc&) {
        throw static_cast<unsigned>(ENOMEM);  // creation failures are error numbers
    }
}

WaitEvent::~WaitEvent() = default;

WaitEvent::WE_ReturnType WaitEvent::Wait(unsigned ms) {
    switch (m_core->Wait(ms)) {
        case internal::kWaitObject0: return WE_SIGNALLED;
        case internal::kWaitTimeout: return WE_TIMEOUT;
        default: return WE_FAILED;
    }
}

void WaitEvent::Signal() { m_core->Set(); }
void WaitEvent::Reset() { m_core->Reset(); }
void* WaitEvent::GetObjectID() const { return m_core.get(); }

namespace {

constexpr unsigned kMaxHandles = 64;

std::uint32_t WaitHandles(unsigned count, void** handles, unsigned ms) {
    // Must come before the copy, since the array below has room for 64: a count of 65 fails here
    // without a handle being read.
    if (handles == nullptr || count == 0 || count > kMaxHandles) return internal::kWaitFailed;
    WaitCore* cores[kMaxHandles];
    // Null entries are passed on to WaitMany as they are.
    for (unsigned i = 0; i < count; ++i) cores[i] = static_cast<WaitCore*>(handles[i]);
    return WaitCore::WaitMany(cores, count, false, ms);
}

}  // namespace

void WaitForSingleEvent(void* handle) {
    if (handle != nullptr) static_cast<WaitCore*>(handle)->Wait(internal::kInfinite);
}

unsigned WaitForMultipleEvent(unsigned count, void** handles) {
    return WaitHandles(count, handles, internal::kInfinite);
}

int TimedWaitForMultipleEvent(unsigned count, void** handles, unsigned ms) {
    const std::uint32_t r = WaitHandles(count, handles, ms);
    // An index stays below 64 and so fits an int: a wait ended by the third handle returns 2.
    return r == internal::kWaitTimeout ? -1 : static_cast<int>(r);
}

}  // namespace Sorn_Sys
