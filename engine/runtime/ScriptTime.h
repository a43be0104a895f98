// The time value of the effect markup language and of the engine's timed
// state: a 62-bit count of milliseconds and a 2-bit kind recording how the
// script wrote it. Stored as one 64-bit word, kind in the top two bits.
#pragma once

#include <cstdint>
#include <string>

namespace Sorn_Engine_ns {

class ScriptTime {
public:
    enum Kind : std::uint32_t {
        kForever = 0,    // no end: "Forever"
        kAbsolute = 1,   // a plain time: hh:mm:ss.cc
        kRelative = 2,   // written with a leading "+": +hh:mm:ss.cc
        kUndefined = 3,  // not given: "**:**:**.**"
    };
    static constexpr std::uint64_t kValueMask = (std::uint64_t{1} << 62) - 1;

    // Undefined, value 0.
    constexpr ScriptTime() noexcept : word_(std::uint64_t{kUndefined} << 62) {}
    // A value (reduced to 62 bits) of the given kind.
    constexpr explicit ScriptTime(std::uint64_t value, Kind kind = kAbsolute) noexcept
        : word_((value & kValueMask) | (std::uint64_t{kind} << 62)) {}

    // The stored word, low 32 bits being the value's low half.
    constexpr std::uint64_t Word() const noexcept { return word_; }
    static constexpr ScriptTime FromWord(std::uint64_t word) noexcept {
        ScriptTime t;
        t.word_ = word;
        return t;
    }

    constexpr Kind GetKind() const noexcept { return static_cast<Kind>(word_ >> 62); }
    constexpr bool IsDefined() const noexcept { return GetKind() != kUndefined; }
    constexpr bool IsForever() const noexcept { return GetKind() == kForever; }
    constexpr bool IsAbsolute() const noexcept { return GetKind() == kAbsolute; }
    constexpr bool IsRelative() const noexcept { return GetKind() == kRelative; }

    // Kind setters keep the value.
    constexpr void SetKind(Kind kind) noexcept { word_ = Value() | (std::uint64_t{kind} << 62); }
    constexpr void SetForever() noexcept { SetKind(kForever); }
    constexpr void SetAbsolute() noexcept { SetKind(kAbsolute); }
    constexpr void SetRelative() noexcept { SetKind(kRelative); }
    constexpr void SetUndefined() noexcept { SetKind(kUndefined); }

    constexpr std::uint64_t Value() const noexcept { return word_ & kValueMask; }
    // Value setters keep the own kind.
    constexpr void SetValue(std::uint64_t value) noexcept {
        word_ = (word_ & ~kValueMask) | (value & kValueMask);
    }
    constexpr void SetValue(const ScriptTime& other) noexcept { SetValue(other.Value()); }

    // Value from clock notation, in 64 bits and reduced to 62; the kind stays.
    constexpr void FromClock(std::uint32_t hours, std::uint32_t minutes, std::uint32_t seconds,
                             std::uint32_t hundredths) noexcept {
        SetValue((((std::uint64_t{hours} * 60 + minutes) * 60 + seconds) * 100 + hundredths) * 10);
    }

    // Comparisons look at the values only; kinds play no part.
    constexpr bool IsLess(const ScriptTime& other) const noexcept { return Value() < other.Value(); }
    friend constexpr bool operator==(const ScriptTime& a, const ScriptTime& b) noexcept {
        return a.Value() == b.Value();
    }
    friend constexpr bool operator<(const ScriptTime& a, const ScriptTime& b) noexcept { return a.IsLess(b); }
    friend constexpr bool operator>(const ScriptTime& a, const ScriptTime& b) noexcept { return b.IsLess(a); }
    friend constexpr bool operator<=(const ScriptTime& a, const ScriptTime& b) noexcept { return !b.IsLess(a); }
    friend constexpr bool operator>=(const ScriptTime& a, const ScriptTime& b) noexcept { return !a.IsLess(b); }

    // Arithmetic wraps modulo 2^62 and keeps the own kind.
    constexpr ScriptTime& operator+=(const ScriptTime& other) noexcept {
        SetValue(Value() + other.Value());
        return *this;
    }
    constexpr ScriptTime& operator-=(const ScriptTime& other) noexcept {
        SetValue(Value() - other.Value());
        return *this;
    }
    friend constexpr ScriptTime operator+(ScriptTime a, const ScriptTime& b) noexcept { return a += b; }
    friend constexpr ScriptTime operator-(ScriptTime a, const ScriptTime& b) noexcept { return a -= b; }

    // "**:**:**.**", "Forever", or [+]hh:mm:ss.cc with the hours in full.
    std::string ToText() const;

    // A time in [lo, hi) of the two values, with first's kind. First unchanged
    // when a bound is undefined or exactly one bound is a plain time; the lower
    // value when both values are equal. Draws from the C library's rand().
    static ScriptTime Random(const ScriptTime& first, const ScriptTime& second);
    // A time around the middle of the two values, nearer the middle more often,
    // with first's kind; the middle when the values are less than 2 ms apart.
    static ScriptTime NormalRandom(const ScriptTime& first, const ScriptTime& second);

private:
    std::uint64_t word_;
};

static_assert(sizeof(ScriptTime) == 8);

}  // namespace Sorn_Engine_ns
