/*
 * Collects the contents of an experience, media or device section and turns them into one record
 * in a destination list. Nested handlers receive pointers or references to this handler's fields
 * and fill in level, exclusivity and fragments while the section is open. Finish then either
 * merges the fragments into an earlier section of the same name or builds a new record. The first
 * level and exclusivity given win, and the earlier section wins when two merge. The device variant
 * adds vendor, id and command version through its own overrides.
 */
#include "engine/script/internal/SectionHandler.h"

#include "engine/script/internal/FragmentHandler.h"
#include "engine/script/internal/ScriptParserImpl.h"
#include "engine/script/internal/ValueHandler.h"

namespace Sorn_Engine_ns {

namespace {

template <class Entry>
bool HasNamed(const OwnedList<Entry>& list, const NameHandle& name) {
    for (const auto& e : list) {
        if (e->name == name) return true;
    }
    return false;
}

// A child whose name is already in the target list is discarded whole, even if its other fields
// differ: an event reference with the same name but another offset does not replace the earlier
// one. Moved children leave null pointers behind in the source list, so it is cleared at the end.
template <class Entry>
void MergeChildren(OwnedList<Entry>& into, OwnedList<Entry>& from) {
    for (auto& child : from) {
        if (!HasNamed(into, child->name)) into.push_back(std::move(child));
    }
    from.clear();
}

// Section level words: the two system levels are stored as urgent and
// background.
std::uint32_t StoredLevel(std::uint32_t token) noexcept {
    if (token == WORD_SYSTEM_HIGH) return WORD_URGENT;
    if (token == WORD_SYSTEM_LOW) return WORD_BACKGROUND;
    return token;
}

}  // namespace

// Because the target list grows during the walk, two fragments of one name inside the source list
// are merged too. If the target holds F with object x, and the source holds F with x and y plus G,
// the result is F with the earlier x and y, then G.
void MergeFragments(FragmentList& into, FragmentList&& from) {
    for (auto& fragment : from) {
        FragmentRecord* earlier = nullptr;
        for (auto& e : into) {
            if (e->name == fragment->name) {
                earlier = e.get();
                break;
            }
        }
        if (!earlier) {
            into.push_back(std::move(fragment));
            continue;
        }
        MergeChildren(earlier->assets, fragment->assets);
        MergeChildren(earlier->capabilities, fragment->capabilities);
        MergeChildren(earlier->effects, fragment->effects);
        MergeChildren(earlier->eventRefs, fragment->eventRefs);
        MergeChildren(earlier->objects, fragment->objects);
    }
    from.clear();
}

template <class Record>
bool SectionHandler<Record>::HandleToken(std::uint32_t token) {
    switch (token) {
        // Returning false leaves these tokens untaken, whereas the default case swallows tokens
        // the section does not know.
        case OPEN_SORN:
        case OPEN_EXPERIENCE:
        case OPEN_MEDIA:
        case OPEN_DEVICE:
        case OPEN_RETRACT:
        case CLOSE_SORN:
            return false;
        case OPEN_LEVEL:
            // A repeated level element is still parsed, but into scratch_, so the first value
            // stays.
            parser_.Push<ValueHandler>(level_ == kTokenNotGiven ? &level_ : &scratch_, OPEN_LEVEL);
            return true;
        case OPEN_EXCLUSIVE:
            parser_.Push<ValueHandler>(exclusive_ == kTokenNotGiven ? &exclusive_ : &scratch_, OPEN_EXCLUSIVE);
            return true;
        case OPEN_FRAGMENT:
            parser_.Push<FragmentHandler>(name_, fragments_, open_);
            return true;
        case OPEN_COMMENT:
            parser_.Push<CommentHandler>();
            return true;
        default:
            if (token == close_) parser_.PopHandler();
            return true;
    }
}

template <class Record>
bool SectionHandler<Record>::OnText(const char* text, int kind) {
    if (kind == kWordText && !named_) {
        name_ = CutName(text);
        named_ = true;
    }
    return true;
}

template <class Record>
void SectionHandler<Record>::Finish() {
    if (fragments_.empty()) {
        Dropped(kind_, named_, name_, "it has no fragment that is kept");
        return;
    }
    // A match adds only fragments to the earlier record; the level, exclusivity and device details
    // collected here are not carried over. An unnamed section skips the search and becomes a
    // record of its own.
    if (named_) {
        for (auto& earlier : destination_) {
            if (earlier->name == name_) {
                MergeFragments(earlier->fragments, std::move(fragments_));
                return;
            }
        }
    }
    auto record = std::make_unique<Record>();
    record->name = named_ ? std::move(name_) : parser_.AutoName(kind_);
    record->levelNotGiven = level_ == kTokenNotGiven;
    if (!record->levelNotGiven) record->level = StoredLevel(level_);
    record->exclusiveNotGiven = exclusive_ == kTokenNotGiven;
    record->exclusive = exclusive_ == WORD_YES;
    record->fragments = std::move(fragments_);
    FillExtra(*record);
    destination_.push_back(std::move(record));
}

// The template's members are defined in this source file, so a record type used from elsewhere
// needs its instantiation listed here to link.
template class SectionHandler<ExperienceRecord>;
template class SectionHandler<MediaRecord>;
template class SectionHandler<DeviceRecord>;

ExperienceHandler::ExperienceHandler(ScriptParserImpl& parser, ExperienceList& destination)
    : SectionHandler(parser, destination, OPEN_EXPERIENCE, CLOSE_EXPERIENCE, "experience") {}

MediaHandler::MediaHandler(ScriptParserImpl& parser, MediaList& destination)
    : SectionHandler(parser, destination, OPEN_MEDIA, CLOSE_MEDIA, "media") {}

DeviceHandler::DeviceHandler(ScriptParserImpl& parser, DeviceList& destination)
    : SectionHandler(parser, destination, OPEN_DEVICE, CLOSE_DEVICE, "device") {}

bool DeviceHandler::HandleToken(std::uint32_t token) {
    switch (token) {
        case OPEN_DESCRIPTION:
            descriptions_.clear();
            parser_.Push<ValueHandler>(&descriptions_, OPEN_DESCRIPTION);
            return true;
        case OPEN_VENDOR:
            parser_.Push<ValueHandler>(&vendors_, OPEN_VENDOR);
            return true;
        case OPEN_DEVICE_ID:
            parser_.Push<ValueHandler>(&deviceIds_, OPEN_DEVICE_ID);
            return true;
        case OPEN_DEVICE_COMMAND_VERSION:
            // No handler is pushed for the version: the flag stays up until the closing tag or a
            // stray word, and OnTriple reads it.
            expectingVersion_ = true;
            return true;
        case CLOSE_DEVICE_COMMAND_VERSION:
            expectingVersion_ = false;
            return true;
        default:
            return SectionHandler::HandleToken(token);
    }
}

bool DeviceHandler::OnText(const char* text, int kind) {
    // Swallowing the word here keeps it from becoming the device's name in the shared OnText.
    if (expectingVersion_) {
        // Words where the version should be end the expectation.
        expectingVersion_ = false;
        return true;
    }
    return SectionHandler::OnText(text, kind);
}

bool DeviceHandler::OnTriple(const VersionTriple& v) {
    // An invalid triple does not block a later one, but a valid one stays.
    if (expectingVersion_ && !commandVersion_.valid) commandVersion_ = v;
    return true;
}

void DeviceHandler::FillExtra(DeviceRecord& record) {
    if (!vendors_.empty()) record.vendor = std::move(vendors_.front());
    if (!deviceIds_.empty()) record.deviceId = std::move(deviceIds_.front());
    record.deviceCommandVersion = commandVersion_;
}

}  // namespace Sorn_Engine_ns
