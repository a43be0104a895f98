// Reference-counted holder of the one pooled instance of a class (the string
// pool, the statistics registry, the root debug node, the connection manager,
// the command stream).
//
// Instance() creates the holder (with a reference that is never dropped) and
// the instance on first use; a singleton reached through Instance() therefore
// lives until the process ends. A holder made only through Acquire() goes, with
// its instance, when its last reference is released.
#pragma once

#include "engine/runtime/ContainerAllocator.h"
#include "engine/runtime/internal/HolderCount.h"

#include <atomic>
#include <cstdint>
#include <new>
#include <utility>

namespace Sorn_Engine_ns {

template <class T>
class Singleton {
public:
    // Throws the C string "Factory Allocation Error" when the holder cannot be made.
    static void Acquire() {
        if (count_.TryAddFast()) return;
        std::lock_guard lock(count_.Mutex());
        AcquireLocked();
    }

    static void Release() noexcept {
        if (count_.TryDropFast()) return;
        Holder* gone = nullptr;
        T* instance = nullptr;
        {
            std::lock_guard lock(count_.Mutex());
            if (!count_.DropLocked()) return;
            gone = holder_.exchange(nullptr, std::memory_order_acq_rel);
            if (gone) instance = gone->instance.exchange(nullptr, std::memory_order_acq_rel);
        }
        // The instance's destructor may itself use other holders (names, the
        // registry): it runs outside this holder's lock.
        if (instance) {
            try {
                instance->~T();
            } catch (...) {
            }
            try {
                if (MemServer* pool = GetMemServer()) pool->Release(instance);
            } catch (...) {
            }
        }
        delete gone;
    }

    // The instance, created on first use from `args` (ignored once it exists).
    // A caller must not race Instance() against the release of the holder's
    // last reference; the reference Instance() itself takes when it makes the
    // holder is never dropped, which is what keeps the program's singletons.
    // Throws the C string "Singleton Allocation Error" when the pool has no
    // room; a later call tries again.
    template <class... Args>
    static T& Instance(Args&&... args) {
        if (Holder* h = holder_.load(std::memory_order_acquire))
            if (T* t = h->instance.load(std::memory_order_acquire)) return *t;
        std::lock_guard lock(count_.Mutex());
        Holder* h = holder_.load(std::memory_order_relaxed);
        if (!h) h = AcquireLocked();
        if (T* t = h->instance.load(std::memory_order_relaxed)) return *t;
        static_assert(alignof(T) <= MemServer::kCellBytes);
        MemServer* pool = GetMemServer();
        void* block = pool ? pool->Allocate(sizeof(T)) : nullptr;
        if (!block) throw "Singleton Allocation Error";
        T* t;
        try {
            t = new (block) T(std::forward<Args>(args)...);
        } catch (...) {
            pool->Release(block);
            throw;
        }
        h->instance.store(t, std::memory_order_release);
        return *t;
    }

    // The instance if it has been created, else null.
    static T* Peek() noexcept {
        Holder* h = holder_.load(std::memory_order_acquire);
        return h ? h->instance.load(std::memory_order_acquire) : nullptr;
    }
    static bool Exists() noexcept { return holder_.load(std::memory_order_acquire) != nullptr; }
    static std::uint32_t UseCount() noexcept { return count_.Load(); }

private:
    struct Holder {
        ContainerAllocator<T> allocator;  // keeps the pool referenced
        std::atomic<T*> instance{nullptr};
    };

    static Holder* AcquireLocked() {
        Holder* h = holder_.load(std::memory_order_relaxed);
        if (!h) {
            h = new (std::nothrow) Holder;
            if (!h) throw "Factory Allocation Error";
            holder_.store(h, std::memory_order_release);
        }
        count_.AddLocked();
        return h;
    }

    static constinit inline holder_detail::HolderCount count_{};
    static constinit inline std::atomic<Holder*> holder_{nullptr};
};

}  // namespace Sorn_Engine_ns
