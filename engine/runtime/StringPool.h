// The process-wide pool of name texts behind NameHandle: one pooled copy per
// distinct text, counted by its holders.
#pragma once

#include "engine/runtime/ContainerAllocator.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace Sorn_Engine_ns {

class StringPool {
public:
    StringPool() = default;
    StringPool(const StringPool&) = delete;
    StringPool& operator=(const StringPool&) = delete;

    // The pooled copy of `text`: its first `length` characters (0: up to the
    // NUL), stopping early at a NUL. Null for a null or empty text, and when the
    // entry cannot be made.
    const char* Intern(const char* text, unsigned length) noexcept;

    // One holder of the pooled text `pooled` lets go. A pointer that is not the
    // pooled copy of its text is ignored.
    void Release(const char* pooled) noexcept;

    // Number of distinct texts, and the holders beyond the first for one text
    // (-1 when it is not pooled).
    std::size_t Size() const;
    std::int32_t Extra(std::string_view text) const;

private:
    using Text = std::basic_string<char, std::char_traits<char>, ContainerAllocator<char>>;
    struct ByContent {
        using is_transparent = void;
        bool operator()(std::string_view a, std::string_view b) const { return a < b; }
    };
    using Map = std::map<Text, std::int32_t, ByContent,
                         ContainerAllocator<std::pair<const Text, std::int32_t>>>;

    mutable std::mutex mutex_;
    Map entries_;
};

}  // namespace Sorn_Engine_ns
