/*
 * Builds one ObjectRecord from the parts of an object element. HandleToken pushes a child handler
 * for each part and gives it a pointer or reference to a member here; that works because this
 * handler stays below the child on the parser's stack until the child is popped. Nothing is
 * checked while parts arrive. When the handler itself is popped, Finish asks Complete whether the
 * parts suffice, then either notes the reason for the drop or normalizes the times and moves
 * everything into a record for the destination list.
 */
#include "engine/script/internal/ObjectHandler.h"

#include "engine/script/internal/AtEndHandler.h"
#include "engine/script/internal/LocationHandler.h"
#include "engine/script/internal/NamedEntry.h"
#include "engine/script/internal/RepeatHandler.h"
#include "engine/script/internal/ScriptParserImpl.h"
#include "engine/script/internal/TimeValueHandler.h"
#include "engine/script/internal/ValueHandler.h"
#include "engine/script/internal/WhenHandler.h"

namespace Sorn_Engine_ns {

ObjectHandler::ObjectHandler(ScriptParserImpl& parser, ObjectList& destination)
    : ElementHandler(parser), destination_(destination) {}

bool ObjectHandler::HandleToken(std::uint32_t token) {
    switch (token) {
        case OPEN_NAME:
        case CLOSE_NAME:
            return true;
        case OPEN_STATE:
            parser_.Push<ValueHandler>(&states_, OPEN_STATE);
            return true;
        case OPEN_LOCATION:
            parser_.Push<LocationHandler>(locations_);
            return true;
        case OPEN_WHEN:
            parser_.Push<WhenHandler>(conditions_);
            return true;
        case OPEN_START_TIME:
            parser_.Push<TimeValueHandler>(OPEN_START_TIME, CLOSE_START_TIME, &start_);
            return true;
        case OPEN_END_TIME:
            parser_.Push<TimeValueHandler>(OPEN_END_TIME, CLOSE_END_TIME, &end_);
            return true;
        case OPEN_DURATION:
            parser_.Push<TimeValueHandler>(OPEN_DURATION, CLOSE_DURATION, &duration_);
            return true;
        case OPEN_REPEAT:
            parser_.Push<RepeatHandler>(repeat_);
            return true;
        case OPEN_AT_END:
            parser_.Push<AtEndHandler>(atEnd_);
            return true;
        case OPEN_IMPORTANCE:
            parser_.Push<ValueHandler>(&importance_, OPEN_IMPORTANCE);
            return true;
        case OPEN_COMMENT:
            parser_.Push<CommentHandler>();
            return true;
        case CLOSE_OBJECT:
            parser_.PopHandler();
            return true;
        // These tokens have no effect here but must be accepted: returning false would make the
        // parser finish the object at once and offer the token to the handler below, so a stray
        // closing tag would cut the object short.
        case OPEN_COUNT:
        case OPEN_GAP:
        case OPEN_AT_GAP:
        case OPEN_UNTIL:
        case CLOSE_STATE:
        case CLOSE_LOCATION:
        case CLOSE_HEIGHT:
        case CLOSE_WHEN:
        case CLOSE_START_TIME:
        case CLOSE_END_TIME:
        case CLOSE_DURATION:
        case CLOSE_REPEAT:
        case CLOSE_COUNT:
        case CLOSE_GAP:
        case CLOSE_AT_GAP:
        case CLOSE_UNTIL:
        case CLOSE_AT_END:
        case CLOSE_IMPORTANCE:
        case CLOSE_EVENT:
        case CLOSE_RETRACT:
            return true;
        default:
            return IsKeywordWord(token);
    }
}

bool ObjectHandler::OnText(const char* text, int kind) {
    return OnNamedEntryText(text, kind, name_, named_, duplicate_, destination_);
}

// Stops at the first failed check and leaves its reason in why; the comma expression assigns the
// text and then returns false. Besides checking, it clears an end_ that a duration overrides, so
// Finish must call it before copying the times.
bool ObjectHandler::Complete(const char*& why) {
    if (duplicate_) return why = "an object of that name comes earlier in the fragment", false;
    if (!start_.IsDefined()) return why = "it has no <start_time>", false;
    bool hasState = !states_.empty();
    bool hasLocation = !locations_.empty();
    // State and location are looked for independently: one condition with only a state and another
    // with only a location satisfy both checks. A listed location does have a place, since
    // LocationHandler drops those without one.
    for (const auto& c : conditions_) {
        hasState = hasState || !c->states.empty();
        hasLocation = hasLocation || !c->locations.empty();
    }
    if (!hasState) return why = "it has no <state> (of its own or in a <when>)", false;
    if (!hasLocation) return why = "it has no <location> with a place (of its own or in a <when>)", false;
    if (!duration_.IsDefined() && !end_.IsDefined())
        return why = "it has no <duration> and no <end_time> (there is no default)", false;
    // A duration wins over an end. The end goes before the order check, so
    // that an end the duration overrides cannot make a valid object invalid.
    if (duration_.IsDefined()) end_ = ScriptTime();
    // Only two relative times are compared. A start of +0:10 with an end of +0:05 is refused,
    // while equal times pass because the test is a strict less-than.
    if (start_.IsRelative() && end_.IsRelative() && end_ < start_) return why = "its end comes before its start", false;
    return true;
}

void ObjectHandler::Finish() {
    const char* why = nullptr;
    if (!Complete(why)) {
        Dropped("object", named_, name_, why);
        return;
    }
    auto record = std::make_unique<ObjectRecord>();
    // Moving the members out is fine because the handler is destroyed right after Finish.
    record->name = named_ ? std::move(name_) : parser_.AutoName("object");
    record->states = std::move(states_);
    record->locations = std::move(locations_);
    record->when = std::move(conditions_);
    record->start = start_;
    record->end = end_;
    record->duration = duration_;
    // A time written without a plus sign arrives as absolute, but a duration is a length, so it is
    // stored as relative whichever way it was written. The gaps of a repeat get the same treatment
    // below.
    if (record->duration.IsAbsolute()) record->duration.SetRelative();
    if (repeat_) {
        for (ScriptTime& gap : repeat_->gaps) {
            // A forever gap stays forever: the repeat waits for ever after it.
            if (gap.IsAbsolute()) gap.SetRelative();
        }
    }
    record->repeat = std::move(repeat_);
    record->atEnd = std::move(atEnd_);
    // With no importance given, the level of WORD_MEDIUM is used.
    record->importance = LevelTable::Lookup(importance_ == kTokenNotGiven ? WORD_MEDIUM : importance_);
    destination_.push_back(std::move(record));
}



}  // namespace Sorn_Engine_ns
