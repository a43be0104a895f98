/*
 * Reads the inside of a <repeat> and builds one RepeatRecord for the object around it. HandleToken
 * moves state_ through count, gap, at_gap and until, while sequence_ follows the condition inside
 * until; numbers, times and names arrive through the On... methods or a pushed TimeValueHandler
 * that has this handler as its target. Conditions gather in a pending alternative, which "or" and
 * </until> move into the record. A part out of order discards what was built and the rest is read
 * without effect, and Finish decides whether the record reaches the slot.
 */
#include "engine/script/internal/RepeatHandler.h"

#include "engine/script/internal/EventRefHandler.h"
#include "engine/script/internal/RetractHandler.h"
#include "engine/script/internal/ScriptParserImpl.h"
#include "engine/script/internal/ValueHandler.h"

namespace Sorn_Engine_ns {

// The slot belongs to the object and must outlive this handler. If it is already filled, the
// object has its repeat and this one will be dropped.
RepeatHandler::RepeatHandler(ScriptParserImpl& parser, std::unique_ptr<RepeatRecord>& slot)
    : ElementHandler(parser), slot_(slot) {}

// Made on first use, so a null record_ means that no gap, action or finished condition was read;
// Finish relies on that.
RepeatRecord& RepeatHandler::Record() {
    if (!record_) record_ = std::make_unique<RepeatRecord>();
    return *record_;
}

TimingRecord& RepeatHandler::Pending() {
    if (!pending_) pending_ = std::make_unique<TimingRecord>();
    return *pending_;
}

// Leaves pending_ null, so the next name or time starts a new alternative. Does nothing when none
// is open.
void RepeatHandler::MovePending() {
    if (pending_) Record().until.push_back(std::move(pending_));
}

// Does not pop the handler: the remaining tokens must still be consumed up to the closing tag. The
// seen flags survive, and HandleInError still reads gapActionSeen_.
void RepeatHandler::Error() {
    if (state_ == kError) return;
    record_.reset();
    pending_.reset();
    state_ = kError;
}

void RepeatHandler::AddTime(const ScriptTime& t) {
    if (state_ == kInGap) {
        Record().gaps.push_back(t);
    } else if (state_ == kInUntil) {
        // sequence_ tells which bound the time belongs to, so it may be set to complete only after
        // this call.
        AddConditionTime(Pending(), sequence_, t);
        sequence_ = kCondComplete;
    }
}

// True means the token is consumed; false ends the repeat and leaves the token to the object.
bool RepeatHandler::HandleInError(std::uint32_t token) {
    switch (token) {
        case CLOSE_REPEAT:
            parser_.PopHandler();
            return true;
        case OPEN_COMMENT:
            parser_.Push<CommentHandler>();
            return true;
        case OPEN_DURATION:
        case CLOSE_DURATION:
            // Swallowed once an <at_gap> has been opened; before that the tag ends the repeat.
            return gapActionSeen_;
        // The repeat's own structure is read and ignored.
        case OPEN_COUNT:
        case CLOSE_COUNT:
        case OPEN_GAP:
        case CLOSE_GAP:
        case OPEN_AT_GAP:
        case CLOSE_AT_GAP:
        case OPEN_EVENT:
        case OPEN_RETRACT:
        case OPEN_UNTIL:
        case CLOSE_UNTIL:
        case OPEN_REPEAT:
        case CLOSE_STATE:
        case CLOSE_EVENT:
        case CLOSE_RETRACT:
        case CLOSE_COMMENT:
            return true;
        default:
            return IsKeywordWord(token);
    }
}

bool RepeatHandler::HandleUntilWord(std::uint32_t token) {
    if (state_ != kInUntil) {
        Error();
        return true;
    }
    int s = sequence_;
    // True where a condition may begin, false after before, after or not, which still wait for
    // their operand. A complete condition counts too, so "x before +5" needs no "and"; both parts
    // land in the same alternative.
    bool fresh = s == kCondStart || s == kCondAnd || s == kCondOr || s == kCondComplete;
    switch (token) {
        case WORD_BEFORE:
        case WORD_AFTER:
            if (!fresh) {
                Error();
                return true;
            }
            // Set before the push, so that the time the pushed handler delivers is filed under the
            // right bound.
            sequence_ = token == WORD_BEFORE ? kCondBefore : kCondAfter;
            parser_.Push<TimeValueHandler>(token, static_cast<TimeTarget&>(*this), true);
            return true;
        case WORD_NOT:
            if (fresh) sequence_ = kCondNot;
            else Error();
            return true;
        case WORD_AND:
            if (s == kCondComplete) sequence_ = kCondAnd;
            else Error();
            return true;
        case WORD_OR:
            if (s == kCondComplete) {
                sequence_ = kCondOr;
                // For "a and b or c", a and b share the alternative moved here; c starts a second
                // one, which </until> moves.
                MovePending();
            } else {
                Error();
            }
            return true;
        default:
            return true;
    }
}

bool RepeatHandler::HandleToken(std::uint32_t token) {
    if (state_ == kError) return HandleInError(token);
    int s = state_;
    switch (token) {
        case OPEN_COUNT:
            // The count may stand first or after the until, but only once.
            if ((s == kStart || s == kAfterUntil) && !countSeen_) {
                countSeen_ = true;
                state_ = kInCount;
            } else {
                Error();
            }
            return true;
        case OPEN_GAP:
            if ((s == kInCount || s == kAfterAtGap) && !gapSeen_) {
                gapSeen_ = true;
                state_ = kInGap;
            } else {
                Error();
            }
            return true;
        case CLOSE_GAP:
            if (s == kInGap) state_ = kAfterGap;
            else Error();
            return true;
        case OPEN_AT_GAP:
            // Also accepted while the gap is still open, which ends the gap; a </gap> after that
            // is an error.
            if ((s == kInCount || s == kInGap || s == kAfterGap) && !gapActionSeen_) {
                gapActionSeen_ = true;
                state_ = kInAtGap;
            } else {
                Error();
            }
            return true;
        case CLOSE_AT_GAP:
            if (s == kInAtGap) state_ = kAfterAtGap;
            else Error();
            return true;
        case OPEN_EVENT:
            if (s == kInAtGap) parser_.Push<EventRefHandler>(Record().atGap.eventRefs);
            else Error();
            return true;
        case OPEN_RETRACT:
            if (s == kInAtGap) parser_.Push<RetractHandler>(Record().atGap.retracts);
            else Error();
            return true;
        case CLOSE_COUNT:
            // A range test, so it depends on the order of the state enumerators. It lets </count>
            // also close a gap or at_gap left open.
            if (s >= kInCount && s <= kAfterAtGap) state_ = kAfterCount;
            else Error();
            return true;
        case OPEN_UNTIL:
            // kInCount is not among them: a count holding just a number must be closed before
            // <until>.
            if ((s == kStart || s == kAfterGap || s == kAfterAtGap || s == kAfterCount) && !untilSeen_) {
                untilSeen_ = true;
                state_ = kInUntil;
                sequence_ = kCondStart;
            } else {
                Error();
            }
            return true;
        case CLOSE_UNTIL:
            // Rejects an empty until and one that ends in an operator, such as "x and".
            if (s == kInUntil && sequence_ == kCondComplete) {
                MovePending();
                state_ = kAfterUntil;
            } else {
                pending_.reset();
                Error();
            }
            return true;
        case WORD_BEFORE:
        case WORD_AFTER:
        case WORD_NOT:
        case WORD_AND:
        case WORD_OR:
            return HandleUntilWord(token);
        case WORD_FOREVER:
        case WORD_NOW:
        case WORD_RANDOM:
        case WORD_NORMAL_RANDOM:
            if (s == kInGap) {
                parser_.Push<TimeValueHandler>(token, static_cast<TimeTarget&>(*this), true);
            } else if (s == kInUntil && sequence_ != kCondComplete) {
                // A time without before or after counts as before, so "until now" sets a before
                // bound.
                if (sequence_ != kCondBefore && sequence_ != kCondAfter) sequence_ = kCondBefore;
                parser_.Push<TimeValueHandler>(token, static_cast<TimeTarget&>(*this), true);
            } else {
                Error();
            }
            return true;
        case OPEN_COMMENT:
            parser_.Push<CommentHandler>();
            return true;
        case CLOSE_REPEAT:
            parser_.PopHandler();
            return true;
        case OPEN_REPEAT:
        case CLOSE_STATE:
        case CLOSE_EVENT:
        case CLOSE_RETRACT:
        case CLOSE_COMMENT:
            return true;
        default:
            // "<duration>" and every other tag close the repeat; the object
            // takes them.
            return IsKeywordWord(token);
    }
}

bool RepeatHandler::OnNumber(std::uint16_t n) {
    switch (state_) {
        case kInCount:
            // A negative count_ means no number yet, so the first one wins. Values are capped to
            // fit 16 signed bits: 40000 is kept as 32767.
            if (count_ < 0) count_ = static_cast<std::int16_t>(n > 32767 ? 32767 : n);
            return true;
        case kInGap:
            AddTime(SecondsTime(n));
            return true;
        case kInUntil:
            // Goes through OnTime to get the same sequence check and default bound as other times.
            return OnTime(SecondsTime(n));
        default:
            return true;
    }
}

bool RepeatHandler::OnTime(const ScriptTime& t) {
    switch (state_) {
        case kError:
            return true;
        case kInGap:
            AddTime(t);
            return true;
        case kInUntil:
            // Catches two times in a row, as in "after 5 7": the 5 completes the condition and the
            // 7 has no place.
            if (sequence_ == kCondComplete) {
                Error();
            } else {
                if (sequence_ != kCondBefore && sequence_ != kCondAfter) sequence_ = kCondBefore;
                AddTime(t);
            }
            return true;
        default:
            Error();
            return true;
    }
}

bool RepeatHandler::OnText(const char* text, int kind) {
    if (kind == kRawText) return false;
    if (state_ != kInUntil || kind != kWordText) return true;
    // before and after need a time, so a name here is an error.
    if (sequence_ == kCondBefore || sequence_ == kCondAfter) {
        Error();
    } else {
        AddConditionName(Pending(), sequence_, text);
        sequence_ = kCondComplete;
    }
    return true;
}

void RepeatHandler::Finish() {
    // Tested first, so that a later <repeat> can never replace the one already stored.
    if (slot_ || state_ == kError) {
        Dropped("<repeat>", false, NameHandle(),
                slot_ ? "the object's first <repeat> counts"
                      : "its parts are out of order (<count> first, <gap> and <at_gap> inside it, then <until>)");
        return;
    }
    // Only alternatives moved into the record count; one still pending was never completed by "or"
    // or </until>.
    pending_.reset();
    if (state_ != kAfterCount && state_ != kAfterUntil) {
        Dropped("<repeat>", false, NameHandle(), "its <count> or <until> is not closed");
        return;
    }
    // A closed count with a number but nothing else still asks for that many
    // repetitions.
    if (!record_ && count_ >= 0) Record();
    // An empty, closed count ends here: the slot stays null and no note is given.
    if (!record_) return;
    // A repeat without a number, for example one with just an until, gets 0, which stands for no
    // limit.
    record_->count = count_ < 0 ? 0 : static_cast<std::uint32_t>(count_);
    slot_ = std::move(record_);
}

}  // namespace Sorn_Engine_ns
