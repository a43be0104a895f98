/*
 * Collects the sections and fragments named inside a retraction and stores them as records in the
 * list given at construction. Tags set up one pending item, texts fill in its name and fragments,
 * and Emit stores it when the next section tag or a section's closing tag arrives. Emit does
 * nothing without a name, so an unnamed item stays pending and HandleToken can tell it from a
 * stored one.
 */
#include "engine/script/internal/RetractHandler.h"

#include "engine/script/internal/ScriptParserImpl.h"
#include "engine/script/internal/ValueHandler.h"

namespace Sorn_Engine_ns {

RetractHandler::RetractHandler(ScriptParserImpl& parser, RetractList& destination)
    : ElementHandler(parser), destination_(destination) {}

void RetractHandler::ClearItem() noexcept {
    kind_ = kTokenNotGiven;
    name_ = NameHandle();
    tagOpen_ = false;
    afterName_.clear();
    beforeName_.clear();
}

void RetractHandler::Emit() {
    if (name_.Empty()) return;
    RetractRecord* earlier = nullptr;
    for (RetractRecord& r : destination_) {
        if (r.kind == kind_ && r.name == name_) {
            earlier = &r;
            break;
        }
    }
    // Earlier fragments {a} and a new {b} give {a, b}; earlier {a} and a new item without
    // fragments give an empty list, the whole section.
    if (earlier) {
        // Widen the earlier retraction: the whole section stays the whole
        // section, and a whole-section item makes it one.
        if (!earlier->fragments.empty()) {
            if (afterName_.empty()) {
                earlier->fragments.clear();
            } else {
                for (const NameHandle& f : afterName_) AddUniqueName(earlier->fragments, f);
            }
        }
    } else {
        RetractRecord record;
        record.kind = kind_;
        record.name = std::move(name_);
        record.fragments = std::move(afterName_);
        destination_.push_back(std::move(record));
    }
    ClearItem();
}

bool RetractHandler::HandleToken(std::uint32_t token) {
    switch (token) {
        case OPEN_EXPERIENCE:
        case OPEN_MEDIA:
        case OPEN_DEVICE:
            Emit();
            // An unnamed open item: the retraction ends and the parent takes
            // the tag (at top level it opens a section).
            if (kind_ != kTokenNotGiven) return false;
            kind_ = token;
            tagOpen_ = true;
            return true;
        case CLOSE_EXPERIENCE:
        case CLOSE_MEDIA:
        case CLOSE_DEVICE:
            Emit();
            // Emit leaves an unnamed item as it was, so it is dropped here and cannot pass its
            // kind on to the next one.
            ClearItem();
            return true;
        case OPEN_FRAGMENT:
            parser_.Push<ValueHandler>(name_.Empty() ? &beforeName_ : &afterName_, OPEN_FRAGMENT);
            return true;
        case OPEN_COMMENT:
            parser_.Push<CommentHandler>();
            return true;
        case CLOSE_RETRACT:
            parser_.PopHandler();
            return true;
        default:
            return IsKeywordWord(token);
    }
}

bool RetractHandler::OnText(const char* text, int kind) {
    // Words outside a section tag are ignored, and so are words after the name is set.
    if (kind == kWordText && tagOpen_ && name_.Empty()) name_ = CutName(text);
    return true;
}

}  // namespace Sorn_Engine_ns
