/*
 * Reads the content of one simple element into a destination owned by the caller: a token field
 * for elements that take a keyword, or a name list for elements that take words or raw text. The
 * opening tag, in some cases together with the context, decides which keywords count and whether
 * the content is read raw. Keywords and tags arrive in HandleToken, other text in OnText, and the
 * handler pops itself at its closing tag. The destination is written while parsing, so it must
 * outlive the handler.
 */
#include "engine/script/internal/ValueHandler.h"

#include "engine/script/internal/ScriptParserImpl.h"

namespace Sorn_Engine_ns {

namespace {

// Closing tag of a value element's opening tag.
std::uint32_t ClosingOf(std::uint32_t open) noexcept {
    // The numbers have no common offset, which is why each pair is listed: level is 5 and 47, but
    // exclusive is 6 and 46. A new value element needs its own case here.
    switch (open) {
        case OPEN_LEVEL: return CLOSE_LEVEL;
        case OPEN_EXCLUSIVE: return CLOSE_EXCLUSIVE;
        case OPEN_IMPORTANCE: return CLOSE_IMPORTANCE;
        case OPEN_QUALITY: return CLOSE_QUALITY;
        case OPEN_SHAREABLE: return CLOSE_SHAREABLE;
        case OPEN_STATE: return CLOSE_STATE;
        case OPEN_TYPE: return CLOSE_TYPE;
        case OPEN_VALUE: return CLOSE_VALUE;
        case OPEN_PARAMETER: return CLOSE_PARAMETER;
        case OPEN_EFFECT: return CLOSE_EFFECT;
        case OPEN_HEIGHT: return CLOSE_HEIGHT;
        case OPEN_FRAGMENT: return CLOSE_FRAGMENT;
        case OPEN_DESCRIPTION: return CLOSE_DESCRIPTION;
        case OPEN_VENDOR: return CLOSE_VENDOR;
        case OPEN_DEVICE_ID: return CLOSE_DEVICE_ID;
        default: return kTokenNotGiven;
    }
}

// These are the words LevelTable::Lookup has cases for, so the two lists have to change together.
bool IsLevelWord(std::uint32_t t) noexcept {
    return t == WORD_MIN || t == WORD_VERY_LOW || t == WORD_LOW || t == WORD_MEDIUM || t == WORD_HIGH ||
           t == WORD_VERY_HIGH || t == WORD_MAX;
}

}  // namespace

ValueHandler::ValueHandler(ScriptParserImpl& parser, std::uint32_t* field, std::uint32_t openToken,
                           std::uint32_t context)
    : ElementHandler(parser), field_(field), open_(openToken), close_(ClosingOf(openToken)), context_(context) {
    // Clearing the field first means that an element without an accepted word ends as not given,
    // and that a repeated element discards the earlier value.
    if (field_) *field_ = kTokenNotGiven;
    SwitchForRawText();
}

// Unlike the field, the list is not cleared, so further elements with the same destination add to
// it.
ValueHandler::ValueHandler(ScriptParserImpl& parser, NameList* list, std::uint32_t openToken,
                           std::uint32_t context)
    : ElementHandler(parser), list_(list), open_(openToken), close_(ClosingOf(openToken)), context_(context) {
    SwitchForRawText();
}

void ValueHandler::SwitchForRawText() {
    // Called from the constructors so that the switch happens before the content is read. A value
    // element is raw only inside an asset; elsewhere its words are taken singly.
    if (open_ == OPEN_VENDOR || open_ == OPEN_DESCRIPTION || open_ == OPEN_PARAMETER || open_ == OPEN_DEVICE_ID ||
        (open_ == OPEN_VALUE && context_ == OPEN_ASSET)) {
        parser_.SwitchToRawText();
    }
}

// The level element has its own set of words, from "background" to "system_high"; "min" and "max"
// belong to importance and quality. Elements that fall to the default take no keyword at all.
bool ValueHandler::Accepts(std::uint32_t t) const noexcept {
    switch (open_) {
        case OPEN_LEVEL:
            return t == WORD_BACKGROUND || t == WORD_LOW || t == WORD_NORMAL || t == WORD_HIGH || t == WORD_URGENT ||
                   t == WORD_SYSTEM_LOW || t == WORD_SYSTEM_HIGH;
        case OPEN_EXCLUSIVE:
        case OPEN_SHAREABLE:
            return t == WORD_YES || t == WORD_NO;
        case OPEN_IMPORTANCE:
        case OPEN_QUALITY:
            return IsLevelWord(t);
        case OPEN_HEIGHT:
            return t == WORD_ANY_HEIGHT || t == WORD_EVERY_HEIGHT;
        default:
            return false;
    }
}

bool ValueHandler::HandleToken(std::uint32_t token) {
    if (token == open_) return false;  // the element closes; the parent opens the next one
    if (token == close_) {
        parser_.PopHandler();
        return true;
    }
    if (token == OPEN_COMMENT) {
        parser_.Push<CommentHandler>();
        return true;
    }
    if (token == CLOSE_COMMENT) return true;
    if (IsKeywordWord(token)) {
        // With a field, the last accepted word wins: "yes no" leaves WORD_NO. A height list holds
        // names rather than tokens, so the keyword goes in as text. Keywords that are not accepted
        // are consumed without effect.
        if (Accepts(token)) {
            if (field_) {
                *field_ = token;
            } else if (open_ == OPEN_HEIGHT) {
                AddWord(TokenTable::TextOf(token));
            }
        }
        return true;
    }
    return false;
}

void ValueHandler::AddWord(const char* text) {
    // Handlers built on a field have no list and drop plain words here; the null test covers
    // TextOf, which may return null.
    if (!list_ || !text) return;
    // Only the first type, and the first value of an effect, count.
    if (!list_->empty() && (open_ == OPEN_TYPE || (open_ == OPEN_VALUE && context_ == OPEN_EFFECT))) return;
    AddUniqueName(*list_, CutName(text));
}

bool ValueHandler::OnText(const char* text, int kind) {
    if (kind == kWordText) {
        // Elements with a fixed set of keywords are missing here, so an unknown word in them is
        // ignored rather than stored.
        if (open_ == OPEN_FRAGMENT || open_ == OPEN_STATE || open_ == OPEN_HEIGHT || open_ == OPEN_TYPE ||
            open_ == OPEN_VALUE || open_ == OPEN_EFFECT) {
            AddWord(text);
        }
    } else if (kind == kRawText && list_) {
        // Raw text is kept whole: case, blanks, punctuation and repeats.
        list_->emplace_back(text);
    }
    return true;
}

}  // namespace Sorn_Engine_ns
