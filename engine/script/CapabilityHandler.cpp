#include "engine/script/internal/CapabilityHandler.h"

#include "engine/script/internal/LocationHandler.h"
#include "engine/script/internal/NamedEntry.h"
#include "engine/script/internal/ScriptParserImpl.h"
#include "engine/script/internal/ValueHandler.h"

namespace Sorn_Engine_ns {

CapabilityHandler::CapabilityHandler(ScriptParserImpl& parser, CapabilityList& destination)
    : ElementHandler(parser), destination_(destination) {}

bool CapabilityHandler::HandleToken(std::uint32_t token) {
    switch (token) {
        // These tags only frame the name, which is taken from the text between them in OnText.
        case OPEN_NAME:
        case CLOSE_NAME:
            return true;
        case OPEN_LOCATION:
            parser_.Push<LocationHandler>(locations_);
            return true;
        case OPEN_TYPE:
            parser_.Push<ValueHandler>(&types_, OPEN_TYPE);
            return true;
        case OPEN_EFFECT:
            parser_.Push<ValueHandler>(&effects_, OPEN_EFFECT);
            return true;
        case OPEN_QUALITY:
            parser_.Push<ValueHandler>(&quality_, OPEN_QUALITY);
            return true;
        case OPEN_COMMENT:
            parser_.Push<CommentHandler>();
            return true;
        case CLOSE_CAPABILITY:
            parser_.PopHandler();
            return true;
        // Height tags are accepted without a handler of their own, so they do not end the
        // capability.
        case OPEN_HEIGHT:
        case CLOSE_LOCATION:
        case CLOSE_HEIGHT:
        case CLOSE_TYPE:
        case CLOSE_EFFECT:
        case CLOSE_QUALITY:
            return true;
        default:
            return IsKeywordWord(token);
    }
}

bool CapabilityHandler::OnText(const char* text, int kind) {
    return OnNamedEntryText(text, kind, name_, named_, duplicate_, destination_);
}

void CapabilityHandler::Finish() {
    if (duplicate_ || locations_.empty() || types_.empty()) {
        Dropped("capability", named_, name_,
                duplicate_ ? "a capability of that name comes earlier in the fragment"
                : types_.empty() ? "it has no <type>"
                                 : "it has no <location> with a place");
        return;
    }
    auto record = std::make_unique<CapabilityRecord>();
    record->name = named_ ? std::move(name_) : parser_.AutoName("capability");
    record->type = std::move(types_.front());
    record->effects = std::move(effects_);
    record->quality = LevelTable::Lookup(quality_ == kTokenNotGiven ? WORD_MEDIUM : quality_);
    record->locations = std::move(locations_);
    destination_.push_back(std::move(record));
}

}  // namespace Sorn_Engine_ns
