// An interned engine name: a pointer to the one pooled copy of its text.
//
// Equal texts give equal pointers, so names compare and order by that pointer
// alone (one pointer comparison). The order is the order of the pooled texts in
// memory, not the alphabet: a walk over a map keyed by names visits its entries
// in that order. A null pointer is the empty name and sorts lowest.
//
// A handle may be used by one thread at a time; different handles of the same
// text may be made and dropped on any threads.
#pragma once

#include <compare>
#include <functional>
#include <string_view>

namespace Sorn_Engine_ns {

class NameHandle {
public:
    // The empty name.
    NameHandle();
    // Interns `text` (null or "" give the empty name).
    NameHandle(const char* text);  // NOLINT: names are built from literals everywhere
    // Interns the first `length` characters of `text` (0: up to the NUL; a NUL
    // inside the first `length` characters ends the name there).
    NameHandle(const char* text, unsigned length);
    NameHandle(const NameHandle& other);
    NameHandle(NameHandle&& other) noexcept;
    NameHandle& operator=(const NameHandle& other);
    NameHandle& operator=(NameHandle&& other) noexcept;
    ~NameHandle();

    // Takes a new text (same rules as the constructor).
    void Assign(const char* text, unsigned length = 0);

    // The text; "" for the empty name. Valid while this handle holds it.
    const char* Text() const noexcept { return text_ ? text_ : ""; }
    unsigned Length() const noexcept;
    bool Empty() const noexcept { return text_ == nullptr; }
    std::string_view View() const noexcept { return text_ ? std::string_view(text_) : std::string_view(); }

    // The pooled pointer (null for the empty name): identity of the name.
    const void* Identity() const noexcept { return text_; }

    friend bool operator==(const NameHandle& a, const NameHandle& b) noexcept {
        return a.text_ == b.text_;
    }
    friend bool operator<(const NameHandle& a, const NameHandle& b) noexcept {
        return std::less<const char*>()(a.text_, b.text_);
    }
    friend bool operator>(const NameHandle& a, const NameHandle& b) noexcept { return b < a; }
    friend bool operator<=(const NameHandle& a, const NameHandle& b) noexcept { return !(b < a); }
    friend bool operator>=(const NameHandle& a, const NameHandle& b) noexcept { return !(a < b); }

private:
    const char* text_ = nullptr;
};

}  // namespace Sorn_Engine_ns

template <>
struct std::hash<Sorn_Engine_ns::NameHandle> {
    std::size_t operator()(const Sorn_Engine_ns::NameHandle& n) const noexcept {
        return std::hash<const void*>()(n.Identity());
    }
};
