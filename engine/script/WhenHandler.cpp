/*
 * Parses the condition and the actions of a when clause with a small state machine. Names and
 * times collect in a pending alternative, "or" moves it into the clause, and states and locations
 * go into the clause directly. Times after a keyword are read by a pushed TimeValueHandler, which
 * reports back through AddTime. Finish hands the clause to the destination list, or drops it if
 * the condition was malformed or no action was given.
 */
#include "engine/script/internal/WhenHandler.h"

#include "engine/script/internal/LocationHandler.h"
#include "engine/script/internal/ScriptParserImpl.h"
#include "engine/script/internal/ValueHandler.h"

namespace Sorn_Engine_ns {

// All parts of an alternative must hold, so only the tightest bound is kept: "before" 10 s and 4 s
// leaves 4 s, "after" 3 s and 7 s leaves 7 s. Relative times have bounds of their own and are not
// compared with the others. Any state other than kCondAfter counts as "before".
void AddConditionTime(TimingRecord& alternative, int state, const ScriptTime& t) {
    if (state == kCondAfter) {
        ScriptTime& bound = t.IsRelative() ? alternative.afterRelative : alternative.afterAbsolute;
        if (!bound.IsDefined() || bound < t) bound = t;
    } else {
        ScriptTime& bound = t.IsRelative() ? alternative.beforeRelative : alternative.beforeAbsolute;
        if (!bound.IsDefined() || t < bound) bound = t;
    }
}

void AddConditionName(TimingRecord& alternative, int state, const char* text) {
    (state == kCondNot ? alternative.notNames : alternative.names).push_back(CutName(text));
}

WhenHandler::WhenHandler(ScriptParserImpl& parser, WhenList& destination)
    : ElementHandler(parser), destination_(destination) {}

WhenClause& WhenHandler::Clause() {
    if (!clause_) clause_ = std::make_unique<WhenClause>();
    return *clause_;
}

TimingRecord& WhenHandler::Pending() {
    if (!pending_) pending_ = std::make_unique<TimingRecord>();
    return *pending_;
}

void WhenHandler::MovePending() {
    if (pending_) Clause().alternatives.push_back(std::move(pending_));
}

// Moving to kCondComplete is what lets a following "and", "or" or "then" be accepted, so a pushed
// time handler has to deliver its value before this handler sees that word.
void WhenHandler::AddTime(const ScriptTime& t) {
    AddConditionTime(Pending(), state_, t);
    state_ = kCondComplete;
}

bool WhenHandler::HandleToken(std::uint32_t token) {
    // The error state is sticky: later words are consumed without leaving it, and Finish drops the
    // whole clause.
    bool error = state_ == kCondError;
    switch (token) {
        case OPEN_COMMENT:
            parser_.Push<CommentHandler>();
            return true;
        case CLOSE_WHEN:
            parser_.PopHandler();
            return true;
        // After an error no handler is pushed for a state or location, so their inner and closing
        // tags arrive here and are consumed quietly.
        case OPEN_HEIGHT:
        case CLOSE_STATE:
        case CLOSE_LOCATION:
        case CLOSE_HEIGHT:
        case CLOSE_COMMENT:
            return true;
        case OPEN_STATE:
            if (!error) {
                action_ = true;
                parser_.Push<ValueHandler>(&Clause().states, OPEN_STATE);
            }
            return true;
        case OPEN_LOCATION:
            if (!error) {
                action_ = true;
                parser_.Push<LocationHandler>(Clause().locations);
            }
            return true;
        case WORD_THEN:
            // A dangling operator, as in "a and then", is an error, and so is "then" with nothing
            // collected before it.
            if ((!clause_ && !pending_) || (state_ != kCondStart && state_ != kCondComplete)) state_ = kCondError;
            action_ = true;
            return true;
        default:
            break;
    }
    if (!IsKeywordWord(token)) return false;
    if (error) return true;
    switch (token) {
        case WORD_BEFORE:
        case WORD_AFTER:
            // A bound may directly follow a completed part without "and"; it joins the same
            // alternative.
            if (state_ == kCondStart || state_ == kCondAnd || state_ == kCondOr || state_ == kCondComplete) {
                state_ = token == WORD_BEFORE ? kCondBefore : kCondAfter;
                parser_.Push<TimeValueHandler>(token, static_cast<TimeTarget&>(*this), false);
            } else {
                state_ = kCondError;
            }
            return true;
        case WORD_FOREVER:
        case WORD_NOW:
        case WORD_RANDOM:
        case WORD_NORMAL_RANDOM:
            if (state_ == kCondComplete) {
                state_ = kCondError;
                return true;
            }
            // Without a preceding "before" or "after", the time is taken as a "before" bound, as
            // OnTime does for a bare time.
            if (state_ != kCondBefore && state_ != kCondAfter) state_ = kCondBefore;
            parser_.Push<TimeValueHandler>(token, static_cast<TimeTarget&>(*this), false);
            return true;
        case WORD_NOT:
            state_ = (state_ == kCondStart || state_ == kCondAnd || state_ == kCondOr || state_ == kCondComplete)
                         ? kCondNot
                         : kCondError;
            return true;
        case WORD_AND:
            state_ = state_ == kCondComplete ? kCondAnd : kCondError;
            return true;
        case WORD_OR:
            // For "a and b or not c", this moves the alternative requiring a and b into the
            // clause; c then starts a new one in notNames.
            if (state_ == kCondComplete) {
                state_ = kCondOr;
                MovePending();
            } else {
                state_ = kCondError;
            }
            return true;
        default:
            return true;
    }
}

bool WhenHandler::OnTime(const ScriptTime& t) {
    if (state_ == kCondError || action_) return true;
    switch (state_) {
        case kCondBefore:
        case kCondAfter:
            AddTime(t);
            break;
        case kCondComplete:
            state_ = kCondError;  // two times with no operator between them
            break;
        default:  // a bare time is a "before" bound
            state_ = kCondBefore;
            AddTime(t);
            break;
    }
    return true;
}

bool WhenHandler::OnText(const char* text, int kind) {
    if (kind == kRawText) return false;
    if (kind != kWordText || state_ == kCondError || action_) return true;
    if (state_ == kCondBefore || state_ == kCondAfter) {
        state_ = kCondError;  // a time was expected
    } else {
        // Unlike two times, two names in a row are accepted, and both must hold.
        AddConditionName(Pending(), state_, text);
        state_ = kCondComplete;
    }
    return true;
}

void WhenHandler::Finish() {
    if (state_ == kCondError || !clause_ || (clause_->states.empty() && clause_->locations.empty())) {
        Dropped("<when>", false, NameHandle(),
                state_ == kCondError ? "an operator or time stands where it cannot (and, or, not, two times in a row)"
                                     : "it gives no <state> or <location> after its condition");
        return;
    }
    // The last alternative has no "or" after it, so it is still pending and must be moved before
    // the clause is handed over.
    MovePending();
    destination_.push_back(std::move(clause_));
}

}  // namespace Sorn_Engine_ns
