// Reference-counted factory of pooled objects of one class (sources, engine
// commands, command-stream blocks).
//
// The holder exists while somebody holds a reference; objects are built in the
// memory pool and destroyed back into it. After the last reference has gone,
// Destroy does nothing: an object outliving its factory at exit is left in the
// pool untouched.
#pragma once

#include "engine/runtime/ContainerAllocator.h"
#include "engine/runtime/internal/HolderCount.h"

#include <atomic>
#include <cstdint>
#include <new>
#include <utility>

namespace Sorn_Engine_ns {

template <class T>
class Factory {
public:
    // Throws the C string "Factory Allocation Error" when the holder cannot be made.
    static void Acquire() {
        if (count_.TryAddFast()) return;
        std::lock_guard lock(count_.Mutex());
        if (!holder_.load(std::memory_order_relaxed)) {
            Holder* h = new (std::nothrow) Holder;
            if (!h) throw "Factory Allocation Error";
            holder_.store(h, std::memory_order_release);
        }
        count_.AddLocked();
    }

    static void Release() noexcept {
        if (count_.TryDropFast()) return;
        std::lock_guard lock(count_.Mutex());
        if (!count_.DropLocked()) return;
        delete holder_.exchange(nullptr, std::memory_order_acq_rel);
    }

    // A new T in the pool, or null when the pool has no room. A constructor
    // that throws gives its block back; the exception goes on to the caller.
    template <class... Args>
    static T* Create(Args&&... args) {
        static_assert(alignof(T) <= MemServer::kCellBytes);
        MemServer* pool = GetMemServer();
        void* block = pool ? pool->Allocate(sizeof(T)) : nullptr;
        if (!block) return nullptr;
        try {
            return new (block) T(std::forward<Args>(args)...);
        } catch (...) {
            pool->Release(block);
            throw;
        }
    }

    // Destroys `object` and gives its block back, only while the holder exists.
    static void Destroy(T* object) noexcept {
        if (!holder_.load(std::memory_order_acquire)) return;
        try {
            if (object) object->~T();
        } catch (...) {
        }
        try {
            if (MemServer* pool = GetMemServer()) pool->Release(object);
        } catch (...) {
        }
    }

    static bool Exists() noexcept { return holder_.load(std::memory_order_acquire) != nullptr; }
    static std::uint32_t UseCount() noexcept { return count_.Load(); }

private:
    // The holder's allocator keeps the pool referenced while the factory lives.
    struct Holder {
        ContainerAllocator<T> allocator;
    };

    static constinit inline holder_detail::HolderCount count_{};
    static constinit inline std::atomic<Holder*> holder_{nullptr};
};

}  // namespace Sorn_Engine_ns
