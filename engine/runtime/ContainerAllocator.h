// The allocator of every engine container and string: nodes and buffers live in
// the process's memory pool. Instances carry no state and compare equal, so
// containers may swap, splice and move freely between each other.
#pragma once

#include "engine/runtime/MemServer.h"

#include <cstddef>
#include <new>
#include <type_traits>

namespace Sorn_Engine_ns {

template <class T>
class ContainerAllocator {
public:
    using value_type = T;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using propagate_on_container_move_assignment = std::true_type;
    using is_always_equal = std::true_type;

    static_assert(alignof(T) <= MemServer::kCellBytes, "the pool aligns payloads to 16 bytes");

    ContainerAllocator() noexcept { MemServerHolder::Acquire(); }
    ContainerAllocator(const ContainerAllocator&) noexcept { MemServerHolder::Acquire(); }
    template <class U>
    ContainerAllocator(const ContainerAllocator<U>&) noexcept {
        MemServerHolder::Acquire();
    }
    ContainerAllocator& operator=(const ContainerAllocator&) noexcept = default;
    ~ContainerAllocator() { MemServerHolder::Release(); }

    static constexpr size_type max_size() noexcept { return MemServer::kMaxRequest / sizeof(T); }

    // Never returns null: a standard container cannot cope with it.
    T* allocate(size_type n) {
        if (n > max_size()) throw std::bad_array_new_length();
        MemServer* pool = GetMemServer();
        void* p = pool ? pool->Allocate(n * sizeof(T)) : nullptr;
        if (!p) throw std::bad_alloc();
        return static_cast<T*>(p);
    }

    void deallocate(T* p, size_type) noexcept {
        // A pool fault here cannot be reported through a container; the block
        // stays unusable rather than corrupting anything.
        try {
            if (MemServer* pool = GetMemServer()) pool->Release(p);
        } catch (...) {
        }
    }

    template <class U>
    friend bool operator==(const ContainerAllocator&, const ContainerAllocator<U>&) noexcept {
        return true;
    }
};

}  // namespace Sorn_Engine_ns
