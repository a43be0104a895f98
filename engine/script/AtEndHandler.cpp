#include "engine/script/internal/AtEndHandler.h"

#include "engine/script/internal/EventRefHandler.h"
#include "engine/script/internal/RetractHandler.h"
#include "engine/script/internal/ScriptParserImpl.h"
#include "engine/script/internal/ValueHandler.h"

namespace Sorn_Engine_ns {

AtEndHandler::AtEndHandler(ScriptParserImpl& parser, std::unique_ptr<ActionRecord>& slot)
    : ElementHandler(parser), slot_(slot) {}

bool AtEndHandler::HandleToken(std::uint32_t token) {
    switch (token) {
        case OPEN_EVENT:
            parser_.Push<EventRefHandler>(eventRefs_);
            return true;
        case OPEN_RETRACT:
            parser_.Push<RetractHandler>(retracts_);
            return true;
        case OPEN_COMMENT:
            parser_.Push<CommentHandler>();
            return true;
        case CLOSE_AT_END:
            parser_.PopHandler();
            return true;
        case CLOSE_EVENT:
        case CLOSE_RETRACT:
            return true;
        default:
            return IsKeywordWord(token);
    }
}

void AtEndHandler::Finish() {
    if (slot_ || (retracts_.empty() && eventRefs_.empty())) {
        Dropped("<at_end>", false, NameHandle(),
                slot_ ? "the object's first <at_end> counts" : "it holds no event or retraction");
        return;
    }
    auto record = std::make_unique<ActionRecord>();
    record->retracts = std::move(retracts_);
    record->eventRefs = std::move(eventRefs_);
    slot_ = std::move(record);
}

}  // namespace Sorn_Engine_ns
