/*
 * Reads one time value, either for an element whose result goes into a ScriptTime field, or after
 * a keyword in a condition or repeat, whose result goes to a TimeTarget. Incoming tokens, times
 * and numbers fill first_, and second_ for a random range, until complete_ is set. Finish then
 * works out the value and delivers it.
 */
#include "engine/script/internal/TimeValueHandler.h"

#include "engine/script/internal/ScriptParserImpl.h"
#include "engine/script/internal/ValueHandler.h"

namespace Sorn_Engine_ns {

TimeValueHandler::TimeValueHandler(ScriptParserImpl& parser, std::uint32_t openToken, std::uint32_t closeToken,
                                   ScriptTime* field)
    : ElementHandler(parser), open_(openToken), close_(closeToken), field_(field) {}

TimeValueHandler::TimeValueHandler(ScriptParserImpl& parser, std::uint32_t keyword, TimeTarget& target,
                                   bool inRepeat)
    : ElementHandler(parser), target_(&target), inRepeat_(inRepeat) {
    Start(keyword);
}

void TimeValueHandler::Start(std::uint32_t keyword) noexcept {
    switch (keyword) {
        case WORD_FOREVER:
            forever_ = complete_ = true;
            break;
        case WORD_NOW:
            first_ = ScriptTime(0, ScriptTime::kRelative);
            complete_ = true;
            break;
        case WORD_RANDOM:
            random_ = true;
            break;
        case WORD_NORMAL_RANDOM:
            random_ = normal_ = true;
            break;
        default:  // "before", "after": wait for the time
            break;
    }
}

// In the keyword form a finished value is ended by whatever follows it, so HandleToken refuses
// these tokens instead of swallowing them. In a repeat the list also holds words that start
// another time value.
bool TimeValueHandler::ClosesWhenComplete(std::uint32_t token) const noexcept {
    if (inRepeat_) {
        return token == CLOSE_GAP || token == CLOSE_UNTIL || token == WORD_AND || token == WORD_OR ||
               token == WORD_NOT || token == WORD_FOREVER || token == WORD_NOW || token == WORD_RANDOM ||
               token == WORD_NORMAL_RANDOM;
    }
    if (target_) return token == WORD_AND || token == WORD_OR || token == WORD_NOT || token == WORD_THEN;
    return false;
}

bool TimeValueHandler::HandleToken(std::uint32_t token) {
    if (complete_ && ClosesWhenComplete(token)) return false;
    if (token == close_) {
        complete_ = true;
        parser_.PopHandler();
        return true;
    }
    switch (token) {
        case OPEN_COMMENT:
            parser_.Push<CommentHandler>();
            return true;
        case CLOSE_COMMENT:
            return true;
        case WORD_FOREVER:
            if (!complete_ && !random_) forever_ = complete_ = true;
            return true;
        case WORD_NOW:
            // "now" can be the first bound of a random range, which then still waits for its
            // second; once first_ is set, "now" is ignored.
            if (!complete_ && !first_.IsDefined()) {
                first_ = ScriptTime(0, ScriptTime::kRelative);
                complete_ = !random_;
            }
            return true;
        case WORD_RANDOM:
        case WORD_NORMAL_RANDOM:
            if (!complete_ && !random_ && !first_.IsDefined()) {
                random_ = true;
                normal_ = token == WORD_NORMAL_RANDOM;
            }
            return true;
        default:
            return IsKeywordWord(token);
    }
}

bool TimeValueHandler::OnTime(const ScriptTime& t) {
    // In a repeat a further time is refused rather than swallowed, since it is not part of this
    // value.
    if (complete_) return !inRepeat_;
    if (!first_.IsDefined()) {
        first_ = t;
        // For "random" with times 2 s and 5 s, the first call stores 2 s and leaves complete_
        // false; the second stores 5 s and completes the range.
        complete_ = !random_;
    } else if (random_) {
        second_ = t;
        complete_ = true;
    }
    return true;
}

bool TimeValueHandler::OnNumber(std::uint16_t n) { return OnTime(SecondsTime(n)); }

void TimeValueHandler::Finish() {
    if (!complete_) {
        if (field_) Dropped("time element", false, NameHandle(), "it holds no time");
        return;
    }
    // The first element to fill the field wins; a repeated one changes nothing.
    if (field_ && field_->IsDefined()) return;
    ScriptTime value;
    if (random_) {
        // Equal bounds, or bounds closer than 2 ms, give the lower bound or
        // the middle: the draw never divides by a zero span.
        value = normal_ ? ScriptTime::NormalRandom(first_, second_) : ScriptTime::Random(first_, second_);
    } else if (forever_) {
        value = first_;
        value.SetForever();
    } else {
        value = first_;
    }
    // An element closed without any time gets this far with first_ undefined and must not
    // overwrite the field.
    if (!value.IsDefined()) return;
    if (field_) {
        *field_ = value;
    } else if (target_) {
        target_->AddTime(value);
    }
}

}  // namespace Sorn_Engine_ns
