/*
 * Gathers place words and heights for one location into a single record. Words come through OnText
 * or as the two place keywords, heights through a child ValueHandler that is given a pointer into
 * the record. When the parser pops this handler, Finish moves the record to the destination list,
 * provided it holds a word.
 */
#include "engine/script/internal/LocationHandler.h"

#include "engine/script/internal/ScriptParserImpl.h"
#include "engine/script/internal/ValueHandler.h"

namespace Sorn_Engine_ns {

LocationHandler::LocationHandler(ScriptParserImpl& parser, LocationList& destination)
    : ElementHandler(parser), destination_(destination) {}

LocationRecord& LocationHandler::Record() {
    // Made on first use, so an element without words or heights leaves record_ null and Finish
    // ends without a note.
    if (!record_) record_ = std::make_unique<LocationRecord>();
    return *record_;
}

void LocationHandler::AddWord(const char* text) { AddUniqueName(Record().words, CutName(text)); }

bool LocationHandler::OnText(const char* text, int kind) {
    if (kind == kWordText) AddWord(text);
    return true;
}

bool LocationHandler::HandleToken(std::uint32_t token) {
    switch (token) {
        case WORD_ANYWHERE:
        case WORD_EVERYWHERE:
            AddWord(TokenTable::TextOf(token));
            return true;
        case OPEN_HEIGHT:
            parser_.Push<ValueHandler>(&Record().heights, OPEN_HEIGHT);
            return true;
        case OPEN_COMMENT:
            parser_.Push<CommentHandler>();
            return true;
        case CLOSE_LOCATION:
            // PopHandler has already run Finish and destroyed this handler, so no member may be
            // touched from here on.
            parser_.PopHandler();
            return true;
        case CLOSE_HEIGHT:
            return true;
        default:
            return IsKeywordWord(token);
    }
}

void LocationHandler::Finish() {
    // Heights alone say nothing about where: such a location is dropped.
    if (record_ && !record_->words.empty()) destination_.push_back(std::move(record_));
    else if (record_) Dropped("location", false, NameHandle(), "it has heights but no place");
}

}  // namespace Sorn_Engine_ns
