// A millisecond clock of the engine's time hierarchy. A clock without a parent
// follows the system clock; a clock with a parent follows it at a speed num/den
// (num may be negative: the clock then runs backwards, never below 0).
//
// The relation to the parent is kept as an anchor (a local time and the parent
// time it corresponds to) that changes only when the time or the speed is set,
// so local time is exact over any number of updates at any speed. All results
// lie in [0, kInfinite].
//
// A clock has no lock: its owner's lock (the engine mutex) covers it.
#pragma once

#include <cstdint>

namespace Sorn_Engine_ns {

class EngineClock {
public:
    static constexpr std::uint64_t kInfinite = 0x7FFFFFFFFFFFFFFFull;

    EngineClock() { Init(); }

    // Speed 1/1, no parent, local time = the system clock now.
    void Init();
    // Brings local time up to the parent's (updated first) or the system clock.
    void Update();
    // Local time := t, corresponding to the parent's time now.
    void SetTime(std::uint64_t t);
    // Follows `parent` from now on, reading the same time as it at this moment;
    // null only clears the link.
    void SetParent(EngineClock* parent);

    // Sets the speed from the last update on. A zero denominator is refused
    // (false, speed unchanged); a zero numerator freezes the clock.
    bool SetSpeed(std::int16_t num, std::uint16_t den);
    std::int16_t Numerator() const { return num_; }
    std::uint16_t Denominator() const { return den_; }

    // A parent-scale time on this clock's scale, and back. Neither updates the
    // clock. Infinite stays infinite; at speed 0 ToParent is infinite.
    std::uint64_t ToLocal(std::uint64_t parentTime) const;
    std::uint64_t ToParent(std::uint64_t localTime) const;

    std::uint64_t Local() const { return local_; }  // as of the last update
    std::uint64_t Base() const { return base_; }    // parent time of the last update
    EngineClock* Parent() const { return parent_; }

private:
    std::uint64_t ParentNow();
    void Anchor(std::uint64_t local, std::uint64_t base);

    std::uint64_t local_ = 0;
    std::uint64_t base_ = 0;
    std::int16_t num_ = 1;
    std::uint16_t den_ = 1;
    EngineClock* parent_ = nullptr;
    std::uint64_t anchorLocal_ = 0;
    std::uint64_t anchorBase_ = 0;
};

}  // namespace Sorn_Engine_ns
