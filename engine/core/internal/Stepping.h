// The walk that the engine state, a space and a source share: advance to a
// target on the parent's scale through every event time in between.
#pragma once

#include "engine/core/internal/Pooled.h"
#include "engine/runtime/EngineClock.h"

#include <cstdint>

namespace Sorn_Engine_ns {

// Every loop here makes progress or stops: the times stepped to strictly
// increase (forwards) or decrease (backwards), so an event time that a step
// does not move past (truncation at speeds like 2/1 or 2/3, an event exactly
// at the time just reached) ends the loop instead of repeating it.
template <class Level>
void AdvanceLevel(Level& level, std::uint64_t target, std::uint64_t cur) {
    if (cur < target) {
        std::uint64_t last = cur;
        while (Defined(level.nextEvent) && last < level.nextEvent && level.nextEvent < target) {
            std::uint64_t next = level.nextEvent;
            level.StepTo(next);
            last = next;
        }
    } else if (cur > target) {
        std::uint64_t last = cur;
        while (Defined(level.previousEvent) && target < level.previousEvent && level.previousEvent < last) {
            std::uint64_t previous = level.previousEvent;
            level.StepTo(previous);
            last = previous;
        }
    }
}

// The event times ahead and behind a level (on its own scale, kNever: none),
// on its parent's scale. Ahead is rounded so that stepping the parent to it
// brings the level at or past the event; behind so that it lands at or
// before. At a negative speed the parent's ahead is the level's behind.
inline void EventBounds(const EngineClock& clock, std::uint64_t behind, std::uint64_t ahead, std::uint64_t& next,
                        std::uint64_t& previous) {
    const bool forwards = clock.Numerator() > 0;
    auto convert = [&](std::uint64_t t, bool up) -> std::uint64_t {
        if (!Defined(t)) return kNever;
        std::uint64_t p = clock.ToParent(t);
        if (!Defined(p) || !forwards) return p;
        if (up) {
            while (p < kNever && clock.ToLocal(p) < t) ++p;
        } else {
            while (p > 0 && clock.ToLocal(p) > t) --p;
        }
        return p;
    };
    if (clock.Numerator() >= 0) {
        next = convert(ahead, true);
        previous = convert(behind, false);
    } else {
        next = convert(behind, false);
        previous = convert(ahead, true);
    }
}

inline void NoteBehind(std::uint64_t& behind, std::uint64_t t) {
    if (!Defined(behind) || t > behind) behind = t;
}
inline void NoteAhead(std::uint64_t& ahead, std::uint64_t t) {
    if (t < ahead) ahead = t;
}

}  // namespace Sorn_Engine_ns
