#include "engine/script/internal/AssetHandler.h"

#include "engine/script/internal/NamedEntry.h"
#include "engine/script/internal/ScriptParserImpl.h"
#include "engine/script/internal/ValueHandler.h"

namespace Sorn_Engine_ns {

AssetHandler::AssetHandler(ScriptParserImpl& parser, AssetList& destination)
    : ElementHandler(parser), destination_(destination) {}

// Replaces what OnText left in duplicate_ with a fresh look at the list, using the name as it
// stands at the closing name tag.
void AssetHandler::CheckDuplicate() { duplicate_ = HoldsName(destination_, name_); }

bool AssetHandler::HandleToken(std::uint32_t token) {
    switch (token) {
        case OPEN_NAME:
            nameOpen_ = true;
            return true;
        case CLOSE_NAME:
            if (nameOpen_ && named_) CheckDuplicate();
            nameOpen_ = false;
            return true;
        case OPEN_STATE:
            parser_.Push<ValueHandler>(&states_, OPEN_STATE);
            return true;
        case OPEN_TYPE:
            parser_.Push<ValueHandler>(&types_, OPEN_TYPE);
            return true;
        case OPEN_VALUE:
            // Values beyond kMaxValues are still parsed in the usual way, but go to a scratch list
            // that Finish does not read.
            if (values_.size() < kMaxValues) {
                parser_.Push<ValueHandler>(&values_, OPEN_VALUE, OPEN_ASSET);
            } else {
                scratchValues_.clear();
                parser_.Push<ValueHandler>(&scratchValues_, OPEN_VALUE, OPEN_ASSET);
            }
            return true;
        case OPEN_SHAREABLE:
            parser_.Push<ValueHandler>(&shareable_, OPEN_SHAREABLE);
            return true;
        case OPEN_COMMENT:
            parser_.Push<CommentHandler>();
            return true;
        case CLOSE_ASSET:
            parser_.PopHandler();
            return true;
        case CLOSE_STATE:
        case CLOSE_TYPE:
        case CLOSE_VALUE:
        case CLOSE_SHAREABLE:
            return true;
        default:
            return IsKeywordWord(token);
    }
}

bool AssetHandler::OnText(const char* text, int kind) {
    return OnNamedEntryText(text, kind, name_, named_, duplicate_, destination_);
}

void AssetHandler::Finish() {
    if (duplicate_ || states_.empty() || values_.empty() || types_.empty()) {
        Dropped("asset", named_, name_, WhyIncomplete(duplicate_, states_.empty(), types_.empty()));
        return;
    }
    auto entry = std::make_unique<AssetEntry>();
    entry->name = named_ ? std::move(name_) : parser_.AutoName("asset");
    entry->states = std::move(states_);
    entry->type = std::move(types_.front());
    entry->values = std::move(values_);
    entry->shareable = shareable_ != WORD_NO;
    destination_.push_back(std::move(entry));
}

}  // namespace Sorn_Engine_ns
