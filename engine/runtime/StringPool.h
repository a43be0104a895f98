// The process-wide pool of name texts behind NameHandle: one pooled copy per
// distinct text, counted by its holders.
#pragma once

#include "engine/runtime/ContainerAllocator.h"

#include <cstdint>
#include <mutex>
#include <set>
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
    struct Entry;  // count and length, then the characters (see StringPool.cpp)
    struct ByContent {
        using is_transparent = void;
        bool operator()(const Entry* a, const Entry* b) const;
        bool operator()(const Entry* a, std::string_view b) const;
        bool operator()(std::string_view a, const Entry* b) const;
    };
    using Set = std::set<Entry*, ByContent, ContainerAllocator<Entry*>>;

    void DropLocked(Entry* e) noexcept;

    mutable std::mutex mutex_;
    Set entries_;  // ordered by content, one per text
};

}  // namespace Sorn_Engine_ns
