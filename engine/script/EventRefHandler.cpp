#include "engine/script/internal/EventRefHandler.h"

#include "engine/script/internal/NamedEntry.h"
#include "engine/script/internal/ScriptParserImpl.h"
#include "engine/script/internal/TimeValueHandler.h"
#include "engine/script/internal/ValueHandler.h"

namespace Sorn_Engine_ns {

EventRefHandler::EventRefHandler(ScriptParserImpl& parser, EventRefList& destination)
    : ElementHandler(parser), destination_(destination) {}

bool EventRefHandler::HandleToken(std::uint32_t token) {
    switch (token) {
        case OPEN_NAME:
        case CLOSE_NAME:
        case CLOSE_DURATION:
            return true;
        case OPEN_DURATION:
            parser_.Push<TimeValueHandler>(OPEN_DURATION, CLOSE_DURATION, &offset_);
            return true;
        case OPEN_COMMENT:
            parser_.Push<CommentHandler>();
            return true;
        case CLOSE_EVENT:
            parser_.PopHandler();
            return true;
        default:
            return IsKeywordWord(token);
    }
}

bool EventRefHandler::OnText(const char* text, int kind) {
    // Other kinds of text are accepted and ignored, so they do not end the element.
    if (kind == kWordText) TakeName(text, name_, named_, duplicate_, destination_);
    return true;
}

bool EventRefHandler::OnTime(const ScriptTime& t) {
    // The first defined offset stays; a later bare time does not replace it.
    if (!offset_.IsDefined()) offset_ = t;
    return true;
}

void EventRefHandler::Finish() {
    if (duplicate_ || !named_ || !offset_.IsDefined()) {
        Dropped("event", named_, name_,
                duplicate_ ? "an event of that name comes earlier here"
                : !named_  ? "it has no name"
                           : "it has no time (how long it is on: +5 or 00:00:05; a bare number is no time here)");
        return;
    }
    auto entry = std::make_unique<EventRefEntry>();
    entry->name = std::move(name_);
    entry->offset = offset_;
    // Offsets are durations: a plain one counts from the raise. "forever"
    // stays forever, which the installer keeps as an event without end.
    if (entry->offset.IsAbsolute()) entry->offset.SetRelative();
    destination_.push_back(std::move(entry));
}

}  // namespace Sorn_Engine_ns
