#include "engine/runtime/NameHandle.h"

#include "engine/runtime/Singleton.h"
#include "engine/runtime/StringPool.h"

#include <cstring>

namespace Sorn_Engine_ns {

namespace {

// The pool, created on first use, and one reference on its holder for the
// handle being built; the destructor drops that reference.
StringPool& PoolWithReference() {
    StringPool& pool = Singleton<StringPool>::Instance();
    Singleton<StringPool>::Acquire();
    return pool;
}

StringPool& Pool() { return Singleton<StringPool>::Instance(); }

}  // namespace

NameHandle::NameHandle() { PoolWithReference(); }

NameHandle::NameHandle(const char* text) : NameHandle(text, 0) {}

NameHandle::NameHandle(const char* text, unsigned length) {
    text_ = PoolWithReference().Intern(text, length);
}

NameHandle::NameHandle(const NameHandle& other) {
    StringPool& pool = PoolWithReference();
    // The other handle holds its text, so one more holder needs no search.
    text_ = pool.Hold(other.text_);
}

NameHandle::NameHandle(NameHandle&& other) noexcept : text_(other.text_) {
    // The holder exists (the other handle keeps it), so this cannot throw.
    Singleton<StringPool>::Acquire();
    other.text_ = nullptr;
}

NameHandle& NameHandle::operator=(const NameHandle& other) {
    if (other.text_ != text_) {
        const char* old = text_;
        text_ = Pool().Hold(other.text_);
        if (old) Pool().Drop(old);
    }
    return *this;
}

NameHandle& NameHandle::operator=(NameHandle&& other) noexcept {
    if (this != &other) {
        const char* old = text_;
        text_ = other.text_;
        other.text_ = nullptr;
        if (old) Pool().Drop(old);
    }
    return *this;
}

NameHandle::~NameHandle() {
    if (text_) {
        if (StringPool* pool = Singleton<StringPool>::Peek()) pool->Drop(text_);
        text_ = nullptr;
    }
    Singleton<StringPool>::Release();
}

void NameHandle::Assign(const char* text, unsigned length) {
    // Giving a handle its own pooled text changes nothing.
    if (text && text == text_ && (length == 0 || strnlen(text, length) == std::strlen(text_))) return;
    const char* fresh = Pool().Intern(text, length);
    const char* old = text_;
    text_ = fresh;
    if (old) Pool().Drop(old);
}

unsigned NameHandle::Length() const noexcept {
    return text_ ? static_cast<unsigned>(std::strlen(text_)) : 0;
}

}  // namespace Sorn_Engine_ns
