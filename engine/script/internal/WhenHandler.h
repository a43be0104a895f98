// "<when>" of an object: conditions joined by "and", "or", "not", "before"
// and "after", then the states and locations the object takes while the
// condition holds. The until part of a repeat reads its condition with the
// same sequence of states.
#pragma once

#include "engine/script/internal/TimeValueHandler.h"

namespace Sorn_Engine_ns {

// Where a condition stands in its sequence of words.
enum ConditionState : int {
    kCondStart = 0,
    kCondBefore = 1,  // after "before" or a bare time
    kCondAfter = 2,   // after "after"
    kCondNot = 3,
    kCondAnd = 4,
    kCondOr = 5,
    kCondComplete = 6,
    kCondError = 7,
};

// Adds a "before" (state kCondBefore) or "after" (kCondAfter) bound: the
// earliest before and the latest after bound of each kind stay.
void AddConditionTime(TimingRecord& alternative, int state, const ScriptTime& t);
// Adds an event name: negated after "not".
void AddConditionName(TimingRecord& alternative, int state, const char* text);

class WhenHandler final : public ElementHandler, private TimeTarget {
public:
    WhenHandler(ScriptParserImpl& parser, WhenList& destination);

    void Finish() override;
    bool OnText(const char* text, int kind) override;
    bool HandleToken(std::uint32_t token) override;
    bool OnTime(const ScriptTime& t) override;
    bool OnNumber(std::uint16_t n) override { return OnTime(SecondsTime(n)); }

private:
    void AddTime(const ScriptTime& t) override;
    WhenClause& Clause();
    TimingRecord& Pending();
    void MovePending();

    WhenList& destination_;
    std::unique_ptr<WhenClause> clause_;
    std::unique_ptr<TimingRecord> pending_;
    bool action_ = false;
    int state_ = kCondStart;
};

}  // namespace Sorn_Engine_ns
