#include "engine/script/internal/EffectHandler.h"

#include "engine/script/internal/AssetHandler.h"
#include "engine/script/internal/NamedEntry.h"
#include "engine/script/internal/ScriptParserImpl.h"
#include "engine/script/internal/ValueHandler.h"

namespace Sorn_Engine_ns {

EffectHandler::EffectHandler(ScriptParserImpl& parser, EffectList& destination)
    : ElementHandler(parser), destination_(destination) {}

bool EffectHandler::HandleToken(std::uint32_t token) {
    switch (token) {
        case OPEN_NAME:
        case CLOSE_NAME:
            return true;
        case OPEN_STATE:
            parser_.Push<ValueHandler>(&states_, OPEN_STATE);
            return true;
        case OPEN_TYPE:
            parser_.Push<ValueHandler>(&types_, OPEN_TYPE);
            return true;
        case OPEN_VALUE:
            parser_.Push<ValueHandler>(&values_, OPEN_VALUE, OPEN_EFFECT);
            return true;
        case OPEN_PARAMETER:
            // Parameters past kMaxValues still get a handler, so their content is consumed and
            // does not reach this element as stray text. The scratch list is emptied for each one
            // and does not reach the entry.
            if (parameters_.size() < kMaxValues) {
                parser_.Push<ValueHandler>(&parameters_, OPEN_PARAMETER);
            } else {
                scratchParameters_.clear();
                parser_.Push<ValueHandler>(&scratchParameters_, OPEN_PARAMETER);
            }
            return true;
        case OPEN_COMMENT:
            parser_.Push<CommentHandler>();
            return true;
        case CLOSE_EFFECT:
            parser_.PopHandler();
            return true;
        case CLOSE_STATE:
        case CLOSE_TYPE:
        case CLOSE_VALUE:
        case CLOSE_PARAMETER:
        case CLOSE_COMMENT:
            return true;
        default:
            return IsKeywordWord(token);
    }
}

bool EffectHandler::OnText(const char* text, int kind) {
    return OnNamedEntryText(text, kind, name_, named_, duplicate_, destination_);
}

void EffectHandler::Finish() {
    if (duplicate_ || states_.empty() || types_.empty() || values_.empty()) {
        Dropped("effect", named_, name_, WhyIncomplete(duplicate_, states_.empty(), types_.empty()));
        return;
    }
    auto entry = std::make_unique<EffectEntry>();
    entry->name = named_ ? std::move(name_) : parser_.AutoName("effect");
    entry->states = std::move(states_);
    entry->type = std::move(types_.front());
    entry->value = std::move(values_.front());
    entry->parameters = std::move(parameters_);
    destination_.push_back(std::move(entry));
}

}  // namespace Sorn_Engine_ns
