// Event timing: in which occurrence an object stands at its source's time,
// and what changes of phase do.
#include "engine/core/internal/EngineState.h"
#include "engine/core/internal/Source.h"
#include "engine/core/internal/Space.h"
#include "engine/core/internal/Tracks.h"

#include <algorithm>

namespace Sorn_Engine_ns {

namespace {

// Idle is the wait for a first occurrence, gap the wait between two, and finished the time after
// the last. What runs on a change depends on both the old and the new phase, as SetPhase shows.
enum Phase : std::uint32_t { kIdle = 0, kRunning = 1, kGap = 2, kFinished = 3 };

// Clamps rather than cutting off the high bits, so a huge occurrence count cannot come out small
// and seem to be below the repeat limit.
std::uint32_t SatCount(std::uint64_t n) { return n > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(n); }

std::uint64_t SatMul(std::uint64_t a, std::uint64_t b) {
    if (a == 0 || b == 0) return 0;
    // Dividing first tests for overflow without causing it. Too large a product becomes kNever,
    // which callers test with Defined.
    if (a >= kNever / b) return kNever;
    return a * b;
}

}  // namespace

ObjectTrack::ObjectTrack(Source* owner, ExperienceFragmentTrack* parent)
    : TimedContainer(owner, &owner->Engine()->objectSerials), parent_(parent) {}

ObjectTrack::~ObjectTrack() {
    Clear();
    ForgetPlacement();
}

// The phase stays as it is while the object is off, so TurnOn can tell from it whether to register
// again.
void ObjectTrack::TurnOff() {
    TimedContainer::TurnOff();
    if (phase == kRunning) Unregister();
}

void ObjectTrack::TurnOn() {
    TimedContainer::TurnOn();
    if (phase == kRunning) Register();
}

void ObjectTrack::SetCurrent(EngineCommand* command) {
    // The object leaves activeObjects and gives up its placement while the old command is still
    // current; it goes back into the set only when there is a new command.
    if (Owner()) Owner()->activeObjects.erase(this);
    ForgetPlacement();
    TimedContainer::SetCurrent(command);
    if (command && Owner()) Owner()->activeObjects.insert(this);
    count = 0;
    // Set directly and not through SetPhase, so that replacing a command runs none of its gap or
    // end actions.
    phase = kIdle;
    mode = 0;
    finishTime = occurrenceStart = occurrenceEnd = kNever;
    // A new command is evaluated at the next step even when the source's
    // time has not moved since the last evaluation.
    time = kNever;
    stableUntil = 0;
}

void ObjectTrack::AdvanceTo(std::uint64_t t) {
    if (time != t) Evaluate(t);
}

void ObjectTrack::Evaluate(std::uint64_t t) {
    // Inside the span that EventTiming found stable, neither phase nor occurrence can change, so
    // only the time moves on. A step backwards fails t >= time and is evaluated in full.
    if (Defined(time) && t >= time && t < stableUntil) {
        time = t;
        return;
    }
    time = t;
    // Cleared first, so that a path through EventTiming that does not call settle leads to a full
    // evaluation at the next step.
    stableUntil = 0;
    // When-rules are applied or dropped only while an occurrence is running; WhenHolds then
    // measures from the start of that occurrence.
    if (!EventTiming()) return;
    AddObjectCommand* command = Command();
    for (std::uint32_t i = 0; i < command->whenRules.size(); ++i) {
        const WhenRule& rule = command->whenRules[i];
        bool holds = std::any_of(rule.conditions.begin(), rule.conditions.end(),
                                 [&](const TimingCondition& c) { return WhenHolds(c); });
        if (holds)
            ApplyRule(i);
        else
            DropRule(i);
    }
}

namespace {

// The wall time of a source time; a source clock at speed 0 has no mapping,
// and then its space's time stands for it.
std::uint64_t WallOf(const Source& source, std::uint64_t t) {
    std::uint64_t w = source.clock.ToParent(t);
    if (!Defined(w) && Defined(t) && source.GetSpace()) w = source.GetSpace()->currentTime;
    return w;
}

}  // namespace

// Finds the occurrence for the current time, sets the phase to match and returns true only while
// an occurrence runs. It starts from the command's first window, jumps over whole periods where it
// can, and then walks on one occurrence at a time. Start and end are source times in mode (a),
// offsets from the midnight before the issue in mode (b), and in mode (c) a source time for the
// start but a wall time for the end.
bool ObjectTrack::EventTiming() {
    Source* source = Owner();
    AddObjectCommand* c = Command();
    if (!source || source->IsHeld() || !c) return false;
    const EngineClock& clock = source->clock;

    const std::uint64_t nowWall = WallOf(*source, time);
    std::uint64_t issueWall = WallOf(*source, c->issueTime);
    if (!Defined(c->issueTime) || time < c->issueTime || nowWall < issueWall) {
        SetPhase(kIdle);
        return false;
    }
    // A finished object stays finished from this time on. If the source goes back before
    // finishTime, the occurrences are worked out again.
    if (Defined(finishTime) && time >= finishTime) {
        SetPhase(kFinished);
        return false;
    }
    const std::uint64_t issueMidnight = Midnight(issueWall);
    // This is not reduced to one day: with an issue at 10:00, 09:00 on the next day is 33 hours.
    // Mode (b) windows of later days count on in the same way.
    const std::uint64_t dayNow = nowWall - issueMidnight;
    const std::uint32_t oldCount = count;
    count = 0;

    if (Defined(c->absoluteStart) && !Defined(c->dayEnd))
        mode = 'a';
    else if (!Defined(c->absoluteStart) && Defined(c->dayStart))
        mode = 'b';
    else if (Defined(c->absoluteStart) && Defined(c->dayEnd))
        mode = 'c';
    else {
        // Without a usable start there is nothing to wait for, so the object goes straight to
        // finished.
        mode = 0;
        SetPhase(kFinished);
        return false;
    }

    // Mode (a) without when-rules depends on the source time alone.
    const bool settles = mode == 'a' && c->whenRules.empty() && clock.Numerator() > 0;
    // Stores how long the result holds. In the other modes, or with when-rules or a clock that
    // does not run forward, it does nothing and each new time is evaluated.
    auto settle = [&](std::uint64_t until) {
        if (settles) stableUntil = until;
    };
    std::uint64_t start, end, now;
    // Mode (c): its end as a time of day after its start.
    auto dayEndAfter = [&](std::uint64_t localStart) {
        std::uint64_t sw = clock.ToParent(localStart);
        if (!Defined(sw)) return kNever;
        // The end falls on the day of the start, or one day later if that would lie before the
        // start. A start at 22:00 with dayEnd 02:00 first gives 02:00 of the same day, then 02:00
        // of the next.
        std::uint64_t e = SatAdd(Midnight(sw), c->dayEnd);
        return e < sw ? SatAdd(e, kDay) : e;
    };
    if (mode == 'a') {
        start = c->absoluteStart;
        end = c->absoluteEnd;
        now = time;
    } else if (mode == 'b') {
        start = c->dayStart;
        end = c->dayEnd;
        now = dayNow;
    } else {
        start = c->absoluteStart;
        end = dayEndAfter(start);
        now = time;
    }

    const std::size_t n = c->gaps.size();
    // Jumps over whole periods so that a late evaluation need not walk through each occurrence.
    // With start 100, end 110 and gaps 5 and 15, a period is 2 * 10 + 20 = 40. At now = 195, k is
    // 2, so start becomes 180, end 190 and count 4. The loop then steps over gap 5 to the
    // occurrence 195 to 205. Mode (c) is left out because its lengths vary, and 0xFFFFFFFF because
    // it allows one occurrence per start or day.
    if (mode != 'c' && now > start && Defined(end) && c->repeatCount != 0xFFFFFFFF) {
        const std::uint64_t dur = end - start;
        std::uint64_t period = n > 0 ? SatMul(n, dur) : dur;
        for (std::uint64_t g : c->gaps) period = SatAdd(period, g);
        if (period != 0 && Defined(period)) {
            const std::uint64_t k = (now - start) / period;
            start = SatAdd(start, SatMul(k, period));
            end = SatAdd(start, dur);
            count = SatCount(n > 1 ? SatMul(k, n) : k);
        }
    }

    // Zero is right after the jump too, since a period uses every gap once.
    std::size_t gapCursor = 0;
    std::uint64_t day = 0;  // mode (b): days after the issue day
    for (;;) {
        occurrenceStart = start;
        occurrenceEnd = end;
        if (c->repeatCount != 0 && count >= c->repeatCount) {
            SetPhase(kFinished);
            settle(kNever);
            return false;
        }
        if ((mode == 'c' ? time : now) < start) {
            // With no occurrence passed, the object still waits for its start. Moving to another
            // day in mode (b) resets count, so that wait is idle as well and the next window runs
            // the start actions again.
            SetPhase(count == 0 ? kIdle : kGap);
            settle(start);
            return false;
        }
        // Until conditions are tested here only when a later occurrence is reached than at the
        // last evaluation; they do not cut a running one short.
        if (count > oldCount && AnyUntilHolds()) {
            SetPhase(kFinished);
            settle(kNever);
            return false;
        }
        if (!Defined(end) || (mode == 'c' ? nowWall : now) < end) {
            // One step of time may leap right over a gap. Going through kGap still gives up the
            // old placement and runs the gap and resume actions.
            if (count != oldCount) SetPhase(kGap);
            SetPhase(kRunning);
            settle(end);
            return true;
        }
        // Stays at the maximum, as wrapping to 0 would start the count afresh.
        if (count != 0xFFFFFFFF) ++count;
        if (c->repeatCount != 0 && (count >= c->repeatCount || c->repeatCount == 0xFFFFFFFF)) {
            if (mode != 'b') {
                SetPhase(kFinished);
                return false;
            }
            // The day's occurrences are used up: the next day's window, the
            // first one that begins after this occurrence (counting days, not
            // dividing an end that may lie past midnight).
            count = 0;
            const std::uint64_t previousStart = start;
            // For a daily window from 8 to 10 hours and now = 35, day 1 gives 32 to 34, which is
            // also over, and day 2 gives 56 to 58, for which the object waits. A start that
            // saturates to kNever ends the search.
            do {
                ++day;
                start = SatAdd(c->dayStart, SatMul(day, kDay));
            } while (start <= previousStart && Defined(start));
            end = SatAdd(c->dayEnd, SatMul(day, kDay));
            if (!Defined(start)) {
                SetPhase(kFinished);
                return false;
            }
            continue;
        }
        const std::uint64_t gap = n ? c->gaps[gapCursor] : 0;
        // The gaps are used in turn and start over after the last one.
        if (n) gapCursor = (gapCursor + 1) % n;
        std::uint64_t nextStart, nextEnd;
        if (mode != 'c') {
            nextStart = SatAdd(end, gap);
            nextEnd = SatAdd(nextStart, end - start);
        } else {
            // The end is a wall time here, so it is turned back into source time before the gap is
            // added.
            nextStart = SatAdd(clock.ToLocal(end), gap);
            nextEnd = dayEndAfter(nextStart);
        }
        // An occurrence that does not begin later than the one before (no
        // length and no gap) can never run: the object is done.
        if (nextStart <= start) {
            SetPhase(kFinished);
            return false;
        }
        start = nextStart;
        end = nextEnd;
    }
}

// Makes one change of phase with its actions; a held object or an unchanged phase does nothing.
// Start actions belong to idle to running and resume actions to gap to running. Both run before
// the new states and locations are added.
void ObjectTrack::SetPhase(std::uint32_t next) {
    if (Held() || next == phase) return;
    AddObjectCommand* c = Command();
    // An occurrence that ends while an until condition holds is the last one, so the end actions
    // run in place of the gap actions.
    if (phase == kRunning && next == kGap && AnyUntilHolds()) next = kFinished;
    if (phase == kIdle && next == kRunning && c) RunActions(c->startActions);
    if (phase == kRunning) ForgetPlacement();
    if (phase == kGap && next == kRunning && c) RunActions(c->resumeActions);
    // Leaving finished, as when the source's time goes back, must clear the finish time, or
    // EventTiming would use the old one.
    if (phase == kFinished) finishTime = kNever;
    phase = next;
    if (!c) return;
    if (next == kRunning) {
        AddStates(c->states);
        AddLocations(c->locations);
    } else if (next == kGap) {
        RunActions(c->atGap);
    } else if (next == kFinished) {
        finishTime = time;
        RunActions(c->atEnd);
    }
}

// Retracts are scheduled with the source at the current time, even when it has no space. Events
// need the space and are skipped without one.
void ObjectTrack::RunActions(const ActionBlock& block) {
    Source* source = Owner();
    if (!source) return;
    for (const Ref& ref : block.retracts) source->ScheduleRetract(time, ref);
    Space* space = source->GetSpace();
    if (!space) return;
    for (const ActionEvent& e : block.events)
        if (EventState* state = space->GetEventState(e.name)) state->AddEnd(e.duration);
}

// Tests one condition against a start given both as source time (s) and as wall time (sw); all
// parts that are set must hold. Lower bounds are inclusive and upper bounds exclusive: minElapsed
// 5 with maxElapsed 10 holds for 5 to 9. An undefined start fails.
bool ObjectTrack::WindowHolds(const TimingCondition& c, std::uint64_t s, std::uint64_t sw) const {
    if (c.never) return false;
    const Source* source = Owner();
    if (!source || !Defined(s) || time < s) return false;
    const std::uint64_t elapsed = time - s;
    if (Defined(c.minElapsed) && elapsed < c.minElapsed) return false;
    if (Defined(c.maxElapsed) && elapsed >= c.maxElapsed) return false;
    const std::uint64_t nowWall = WallOf(*source, time);
    if (!Defined(sw) || nowWall < sw) return false;
    // The time of day, on every day (a window that crosses midnight reaches
    // past one day, so the same time is also tried one day later).
    if (Defined(c.dayFrom) || Defined(c.dayTo)) {
        const std::uint64_t d = nowWall % kDay;
        auto inside = [&](std::uint64_t x) {
            return (!Defined(c.dayFrom) || x >= c.dayFrom) && (!Defined(c.dayTo) || x < c.dayTo);
        };
        // For a window from 22 to 26 hours, 01:00 is first tried as 1, which is outside, and then
        // as 25, which is inside.
        const bool pastMidnight = Defined(c.dayTo) && c.dayTo > kDay;
        if (!inside(d) && !(pastMidnight && inside(d + kDay))) return false;
    }
    Space* space = source->GetSpace();
    auto on = [&](const NameHandle& name) {
        EventState* e = space ? space->FindEventState(name) : nullptr;
        // An event that is not found counts as off: it fails eventsOn but satisfies eventsOff.
        return e && e->IsOn();
    };
    for (const NameHandle& name : c.eventsOn)
        if (!on(name)) return false;
    for (const NameHandle& name : c.eventsOff)
        if (on(name)) return false;
    return true;
}

// Measures from the start written in the command, not from the current occurrence as WhenHolds
// does, so elapsed time goes on growing across repetitions. With neither start defined, s stays
// kNever and the condition fails.
bool ObjectTrack::UntilHolds(const TimingCondition& c) const {
    const AddObjectCommand* command = Command();
    const Source* source = Owner();
    if (!command || !source) return false;
    std::uint64_t s = kNever, sw = kNever;
    if (Defined(command->absoluteStart)) {
        s = command->absoluteStart;
        sw = WallOf(*source, s);
    } else if (Defined(command->dayStart)) {
        // A time of day counts from the midnight before the issue.
        sw = SatAdd(Midnight(WallOf(*source, command->issueTime)), command->dayStart);
        s = source->clock.ToLocal(sw);
    }
    return WindowHolds(c, s, sw);
}

bool ObjectTrack::AnyUntilHolds() const {
    const AddObjectCommand* command = Command();
    if (!command) return false;
    return std::any_of(command->untilConditions.begin(), command->untilConditions.end(),
                       [&](const TimingCondition& c) { return UntilHolds(c); });
}

bool ObjectTrack::WhenHolds(const TimingCondition& c) const {
    std::uint64_t sw, s;
    ReferenceStart(sw, s);
    return WindowHolds(c, s, sw);
}

void ObjectTrack::ReferenceStart(std::uint64_t& wall, std::uint64_t& local) const {
    wall = local = kNever;
    const Source* source = Owner();
    const AddObjectCommand* command = Command();
    if (!source || !command || !Defined(occurrenceStart)) return;
    if (mode == 'b') {
        // In mode (b) the occurrence start is an offset that may exceed a day: 32 hours means
        // 08:00 on the day after the issue.
        wall = SatAdd(Midnight(WallOf(*source, command->issueTime)), occurrenceStart);
        local = source->clock.ToLocal(wall);
    } else {
        local = occurrenceStart;
        wall = WallOf(*source, local);
    }
}

std::uint64_t ObjectTrack::StateAge(const NameHandle& state) const {
    auto it = states.find(state);
    const Space* space = OwnerSpace();
    if (it == states.end() || !space) return kNever;
    // An age is measured in the space's time, not the source's. A state added later than the
    // current time has age 0, while kNever means no such state or no space.
    return space->currentTime >= it->second.added ? space->currentTime - it->second.added : 0;
}

// Starts from the command's priority and adds the adjustment of each active when-rule; an index
// outside the current command's rules is ignored.
std::uint32_t ObjectTrack::EffectivePriority() const {
    const AddObjectCommand* command = Command();
    if (!command) return kNoPriority;
    std::uint32_t p = command->priority;
    for (std::uint32_t rule : activeRules)
        if (rule < command->whenRules.size()) p += command->whenRules[rule].priorityAdjust;
    return p;
}

}  // namespace Sorn_Engine_ns
