// One time value in any notation of the language: a time literal, a number of
// seconds, "forever", "now", or "random" / "normal_random" with two bounds.
// Opened by "<start_time>", "<end_time>" and "<duration>" (writing a field of
// the parent), or by a keyword inside "<when>", "<gap>" and "<until>"
// (handing the time to the condition or repeat that started it).
#pragma once

#include "engine/script/internal/ElementHandler.h"

namespace Sorn_Engine_ns {

// Takes the time a keyword-started value yields when it closes.
class TimeTarget {
public:
    virtual void AddTime(const ScriptTime& t) = 0;

protected:
    ~TimeTarget() = default;
};

class TimeValueHandler final : public ElementHandler {
public:
    // A time element writing `field`: the first element that yields a time
    // sets it.
    TimeValueHandler(ScriptParserImpl& parser, std::uint32_t openToken, std::uint32_t closeToken, ScriptTime* field);
    // A value started by `keyword` inside a condition (inRepeat false) or a
    // repeat's gap or until part (inRepeat true).
    TimeValueHandler(ScriptParserImpl& parser, std::uint32_t keyword, TimeTarget& target, bool inRepeat);

    void Finish() override;
    bool OnText(const char*, int) override { return false; }
    bool HandleToken(std::uint32_t token) override;
    bool OnTime(const ScriptTime& t) override;
    bool OnNumber(std::uint16_t n) override;

private:
    void Start(std::uint32_t keyword) noexcept;
    bool ClosesWhenComplete(std::uint32_t token) const noexcept;

    std::uint32_t open_ = kTokenNotGiven;
    std::uint32_t close_ = kTokenNotGiven;
    ScriptTime* field_ = nullptr;
    TimeTarget* target_ = nullptr;
    bool inRepeat_ = false;
    bool forever_ = false;
    bool random_ = false;
    bool normal_ = false;
    ScriptTime first_;
    ScriptTime second_;
    bool complete_ = false;
};

// n seconds of the plain kind: what a bare number means as a time.
inline ScriptTime SecondsTime(std::uint16_t n) noexcept {
    return ScriptTime(std::uint64_t{n} * 1000, ScriptTime::kAbsolute);
}

}  // namespace Sorn_Engine_ns
