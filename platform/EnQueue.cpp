#include "platform/EnQueue.h"

#include "platform/WaitMutex.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace Sorn_Sys {
namespace {

constexpr const char* kLockFailed = "Sorn_Sys::EnQueue - lock failed.";
constexpr const char* kUnlockFailed = "Sorn_Sys::EnQueue - unlock failed.";

struct Registry {
    std::mutex lock;  // held for look-ups only, never while waiting for a name
    std::map<std::string, std::unique_ptr<WaitMutex>, std::less<>> names;
};

// Made on first use and kept until the process ends, so that locks taken
// from static destructors still find it.
Registry& TheRegistry() {
    static Registry* registry = new Registry;
    return *registry;
}

WaitMutex* Lookup(const char* name) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> l(r.lock);
    auto it = r.names.find(std::string_view(name));
    if (it == r.names.end()) it = r.names.emplace(std::string(name), std::make_unique<WaitMutex>()).first;
    return it->second.get();
}

}  // namespace

EnQueue::EnQueue(const char* name) {
    if (name == nullptr) throw kLockFailed;
    try {
        m_lock = Lookup(name);
    } catch (...) {
        throw kLockFailed;
    }
    if (!m_lock->Wait(WaitMutex::WE_INFINITE)) throw kLockFailed;
    m_held = true;
}

EnQueue::~EnQueue() {
    if (!m_held) return;
    try {
        m_lock->Release();
    } catch (...) {
        // Destroyed on another thread than the holder: nothing sound to do.
    }
}

void EnQueue::Release() {
    if (!m_held) return;
    try {
        m_lock->Release();
    } catch (...) {
        throw kUnlockFailed;
    }
    m_held = false;
}

}  // namespace Sorn_Sys
