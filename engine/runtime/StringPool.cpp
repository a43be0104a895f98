#include "engine/runtime/StringPool.h"

#include <atomic>
#include <cstring>
#include <new>

namespace Sorn_Engine_ns {

// One pooled text, in one block of the memory pool: this header (its links in
// the pool's tree, the count, the length), then the characters and their NUL.
// The pooled pointer is the address of the characters, so a holder reaches its
// entry without searching.
struct StringPool::Entry {
    Entry* higher = nullptr;
    Entry* lower = nullptr;
    Entry* parent = nullptr;
    std::atomic<std::int32_t> extra{0};  // holders beyond the first
    std::uint32_t length = 0;
    std::int8_t height = 0;

    char* Text() { return reinterpret_cast<char*>(this + 1); }
    std::string_view View() { return {Text(), length}; }
    static Entry* Of(const char* pooled) {
        return reinterpret_cast<Entry*>(const_cast<char*>(pooled)) - 1;
    }
};

namespace {

void GiveBack(void* block) noexcept {
    try {
        if (MemServer* pool = GetMemServer()) pool->Release(block);
    } catch (...) {
    }
}

}  // namespace

StringPool::~StringPool() {
    while (Entry* e = entries_.root) {
        entries_.Erase(e);
        e->~Entry();
        GiveBack(e);
    }
}

StringPool::Entry* StringPool::Find(std::string_view text) const {
    Entry* n = entries_.root;
    while (n) {
        int c = text.compare(n->View());
        if (c == 0) return n;
        n = c < 0 ? n->lower : n->higher;
    }
    return nullptr;
}

const char* StringPool::Intern(const char* text, unsigned length) noexcept {
    if (!text || !*text) return nullptr;
    // strnlen: a given length never reads past a NUL inside it.
    std::size_t n = length == 0 ? std::strlen(text) : strnlen(text, length);
    std::string_view key(text, n);
    std::lock_guard lock(mutex_);
    // One descent: where it ends without a match is where the new entry goes.
    Entry* parent = nullptr;
    Entry** link = &entries_.root;
    while (*link) {
        parent = *link;
        int c = key.compare(parent->View());
        if (c == 0) {
            parent->extra.fetch_add(1, std::memory_order_relaxed);
            return parent->Text();
        }
        link = c < 0 ? &parent->lower : &parent->higher;
    }
    MemServer* pool = GetMemServer();
    void* block = pool ? pool->Allocate(sizeof(Entry) + n + 1) : nullptr;
    if (!block) return nullptr;
    Entry* e = new (block) Entry;
    e->length = static_cast<std::uint32_t>(n);
    std::memcpy(e->Text(), text, n);
    e->Text()[n] = '\0';
    entries_.InsertAt(e, parent, link);
    ++size_;
    return e->Text();
}

// Under the mutex: one holder of `e` lets go; the last one erases it.
void StringPool::DropLocked(Entry* e) noexcept {
    std::int32_t c = e->extra.load(std::memory_order_acquire);
    while (c > 0) {
        if (e->extra.compare_exchange_weak(c, c - 1, std::memory_order_acq_rel)) return;
    }
    entries_.Erase(e);
    --size_;
    e->~Entry();
    GiveBack(e);
}

void StringPool::Release(const char* pooled) noexcept {
    if (!pooled) return;
    std::lock_guard lock(mutex_);
    Entry* e = Find(std::string_view(pooled));
    // Only the pooled copy itself counts: a caller's own buffer with the
    // same text must not take a reference away from the real holders.
    if (!e || e->Text() != pooled) return;
    DropLocked(e);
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
    return size_;
}

std::int32_t StringPool::Extra(std::string_view text) const {
    std::lock_guard lock(mutex_);
    Entry* e = Find(text);
    return e ? e->extra.load(std::memory_order_relaxed) : -1;
}

}  // namespace Sorn_Engine_ns
