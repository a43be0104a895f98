// The process-wide pool of name texts behind NameHandle: one pooled copy per
// distinct text, counted by its holders.
#pragma once

#include "engine/runtime/ContainerAllocator.h"
#include "engine/runtime/internal/PoolTree.h"

#include <cstdint>
#include <mutex>
#include <string_view>

namespace Sorn_Engine_ns {

class StringPool {
public:
    StringPool() = default;
    StringPool(const StringPool&) = delete;
    StringPool& operator=(const StringPool&) = delete;
    ~StringPool();

    // The pooled copy of `text`: its first `length` characters (0: up to the
    // NUL), stopping early at a NUL. Null for a null or empty text, and when the
    // entry cannot be made.
    const char* Intern(const char* text, unsigned length) noexcept;

    // One holder of the pooled text `pooled` lets go. A pointer that is not the
    // pooled copy of its text is ignored.
    void Release(const char* pooled) noexcept;

    // For a caller that already holds `pooled` (a pointer Intern returned and
    // not yet released): one more holder of it, without a search by content.
    // Returns `pooled`.
    const char* Hold(const char* pooled) noexcept;
    // For a caller that holds `pooled`: lets go of it, like Release, without a
    // search by content. Never call it with a pointer of unknown origin.
    void Drop(const char* pooled) noexcept;

    // Number of distinct texts, and the holders beyond the first for one text
    // (-1 when it is not pooled).
    std::size_t Size() const;
    std::int32_t Extra(std::string_view text) const;

private:
    struct Entry;  // tree links, count and length, then the characters

    Entry* Find(std::string_view text) const;
    void DropLocked(Entry* e) noexcept;

    mutable std::mutex mutex_;
    // Ordered by content, one entry per text; each entry is one block of the
    // memory pool and is its own tree node.
    pool_detail::PoolTree<Entry> entries_;
    std::size_t size_ = 0;
};

}  // namespace Sorn_Engine_ns
