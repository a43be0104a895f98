// "<repeat>" of an object: a count, gap times, actions at each gap and an
// "<until>" condition.
#pragma once

#include "engine/script/internal/WhenHandler.h"

namespace Sorn_Engine_ns {

// Parses a repeat in two nested sequences: one number tracks which part is open, a second tracks
// the words of the until condition. Times reach it directly through OnTime, or through AddTime
// from a child value handler that a keyword started.
class RepeatHandler final : public ElementHandler, private TimeTarget {
public:
    RepeatHandler(ScriptParserImpl& parser, std::unique_ptr<RepeatRecord>& slot);

    void Finish() override;
    bool OnText(const char* text, int kind) override;
    bool HandleToken(std::uint32_t token) override;
    bool OnTime(const ScriptTime& t) override;
    bool OnNumber(std::uint16_t n) override;

private:
    enum State {
        kStart = 0,
        kInCount = 1,
        kInGap = 2,
        kAfterGap = 3,
        kInAtGap = 4,
        kAfterAtGap = 5,
        kAfterCount = 6,
        kInUntil = 7,
        kAfterUntil = 8,
        kError = 9,
    };

    // Called through the TimeTarget base; because that base is private, only this class can pass
    // itself to a TimeValueHandler as the target.
    void AddTime(const ScriptTime& t) override;
    void Error();
    bool HandleInError(std::uint32_t token);
    bool HandleUntilWord(std::uint32_t token);
    RepeatRecord& Record();
    TimingRecord& Pending();
    void MovePending();

    // Refers to a pointer owned elsewhere, which must outlive this handler.
    std::unique_ptr<RepeatRecord>& slot_;
    std::unique_ptr<RepeatRecord> record_;
    bool countSeen_ = false;
    bool gapSeen_ = false;
    bool gapActionSeen_ = false;
    bool untilSeen_ = false;
    std::int16_t count_ = -1;
    std::unique_ptr<TimingRecord> pending_;
    int state_ = kStart;
    // Holds ConditionState values, whereas state_ holds State values. Both are plain ints, so the
    // compiler won't catch a mix-up: 6 is kCondComplete here but kAfterCount there.
    int sequence_ = kCondStart;
};

}  // namespace Sorn_Engine_ns
