#include "engine/runtime/StringPool.h"

#include <atomic>
#include <cstring>
#include <new>

namespace Sorn_Engine_ns {

// One pooled text, in one block of the memory pool: this header, then the
// characters and their NUL. The pooled pointer is the address of the
// characters, so a holder reaches its entry without searching.
struct StringPool::Entry {
    Set::iterator self;               // the entry's node in the set
    std::atomic<std::int32_t> extra;  // holders beyond the first
    std::uint32_t length;

    char* Text() { return reinterpret_cast<char*>(this + 1); }
    std::string_view View() { return {Text(), length}; }
    static Entry* Of(const char* pooled) {
        return reinterpret_cast<Entry*>(const_cast<char*>(pooled)) - 1;
    }
};

bool StringPool::ByContent::operator()(const Entry* a, const Entry* b) const {
    return const_cast<Entry*>(a)->View() < const_cast<Entry*>(b)->View();
}
bool StringPool::ByContent::operator()(const Entry* a, std::string_view b) const {
    return const_cast<Entry*>(a)->View() < b;
}
bool StringPool::ByContent::operator()(std::string_view a, const Entry* b) const {
    return a < const_cast<Entry*>(b)->View();
}

StringPool::~StringPool() {
    MemServer* pool = GetMemServer();
    for (Entry* e : entries_) {
        e->~Entry();
        try {
            if (pool) pool->Release(e);
        } catch (...) {
        }
    }
}

const char* StringPool::Intern(const char* text, unsigned length) noexcept {
    if (!text || !*text) return nullptr;
    // strnlen: a given length never reads past a NUL inside it.
    std::size_t n = length == 0 ? std::strlen(text) : strnlen(text, length);
    std::string_view key(text, n);
    static_assert(sizeof(Entry) == 16, "the characters follow a 16-byte header");
    std::lock_guard lock(mutex_);
    // One search: the place found is where a new entry goes.
    auto it = entries_.lower_bound(key);
    if (it != entries_.end() && (*it)->View() == key) {
        (*it)->extra.fetch_add(1, std::memory_order_relaxed);
        return (*it)->Text();
    }
    MemServer* pool = GetMemServer();
    void* block = pool ? pool->Allocate(sizeof(Entry) + n + 1) : nullptr;
    if (!block) return nullptr;
    Entry* e = new (block) Entry{};
    e->length = static_cast<std::uint32_t>(n);
    std::memcpy(e->Text(), text, n);
    e->Text()[n] = '\0';
    try {
        e->self = entries_.emplace_hint(it, e);
    } catch (...) {
        e->~Entry();
        try {
            pool->Release(block);
        } catch (...) {
        }
        return nullptr;
    }
    return e->Text();
}

// Under the mutex: one holder of `e` lets go; the last one erases it.
void StringPool::DropLocked(Entry* e) noexcept {
    std::int32_t c = e->extra.load(std::memory_order_acquire);
    while (c > 0) {
        if (e->extra.compare_exchange_weak(c, c - 1, std::memory_order_acq_rel)) return;
    }
    entries_.erase(e->self);
    e->~Entry();
    try {
        if (MemServer* pool = GetMemServer()) pool->Release(e);
    } catch (...) {
    }
}

void StringPool::Release(const char* pooled) noexcept {
    if (!pooled) return;
    std::lock_guard lock(mutex_);
    auto it = entries_.find(std::string_view(pooled));
    // Only the pooled copy itself counts: a caller's own buffer with the
    // same text must not take a reference away from the real holders.
    if (it == entries_.end() || (*it)->Text() != pooled) return;
    DropLocked(*it);
}

const char* StringPool::Hold(const char* pooled) noexcept {
    // The caller's own hold keeps the entry alive, so no lock is needed: only
    // the last holder's Drop erases, and that takes the mutex.
    if (pooled) Entry::Of(pooled)->extra.fetch_add(1, std::memory_order_relaxed);
    return pooled;
}

void StringPool::Drop(const char* pooled) noexcept {
    if (!pooled) return;
    Entry* e = Entry::Of(pooled);
    // While other holders remain, letting go is one atomic step. When this may
    // be the last holder, the mutex decides against a concurrent Intern of the
    // same text.
    std::int32_t c = e->extra.load(std::memory_order_relaxed);
    while (c > 0) {
        if (e->extra.compare_exchange_weak(c, c - 1, std::memory_order_acq_rel)) return;
    }
    std::lock_guard lock(mutex_);
    DropLocked(e);
}

std::size_t StringPool::Size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::int32_t StringPool::Extra(std::string_view text) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(text);
    return it == entries_.end() ? -1 : (*it)->extra.load(std::memory_order_relaxed);
}

}  // namespace Sorn_Engine_ns
