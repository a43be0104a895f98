#include "engine/runtime/StringPool.h"

#include <cstring>

namespace Sorn_Engine_ns {

const char* StringPool::Intern(const char* text, unsigned length) noexcept {
    if (!text || !*text) return nullptr;
    // strnlen: a given length never reads past a NUL inside it.
    std::size_t n = length == 0 ? std::strlen(text) : strnlen(text, length);
    std::string_view key(text, n);
    try {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(key);
        if (it != entries_.end()) {
            ++it->second;
        } else {
            it = entries_.emplace(Text(key), 0).first;
        }
        return it->first.c_str();
    } catch (...) {
        return nullptr;
    }
}

void StringPool::Release(const char* pooled) noexcept {
    if (!pooled) return;
    try {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(std::string_view(pooled));
        // Only the pooled copy itself counts: a caller's own buffer with the
        // same text must not take a reference away from the real holders.
        if (it == entries_.end() || it->first.c_str() != pooled) return;
        if (it->second == 0) entries_.erase(it);
        else --it->second;
    } catch (...) {
    }
}

std::size_t StringPool::Size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::int32_t StringPool::Extra(std::string_view text) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(text);
    return it == entries_.end() ? -1 : it->second;
}

}  // namespace Sorn_Engine_ns
