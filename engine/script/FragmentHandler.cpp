#include "engine/script/internal/FragmentHandler.h"

#include "engine/script/internal/AssetHandler.h"
#include "engine/script/internal/CapabilityHandler.h"
#include "engine/script/internal/EffectHandler.h"
#include "engine/script/internal/EventRefHandler.h"
#include "engine/script/internal/ObjectHandler.h"
#include "engine/script/internal/ScriptParserImpl.h"
#include "engine/script/internal/ValueHandler.h"

namespace Sorn_Engine_ns {

FragmentHandler::FragmentHandler(ScriptParserImpl& parser, const NameHandle& sectionName,
                                 FragmentList& destination, std::uint32_t sectionKind)
    : ElementHandler(parser), sectionName_(sectionName), sectionKind_(sectionKind), destination_(destination) {}

// An asset inside an experience, for example, is not kept, while the same asset inside a media
// section is. An unknown section kind keeps nothing.
bool FragmentHandler::Belongs(std::uint32_t child) const noexcept {
    switch (sectionKind_) {
        case OPEN_EXPERIENCE: return child == OPEN_OBJECT || child == OPEN_EVENT;
        case OPEN_MEDIA: return child == OPEN_ASSET || child == OPEN_EFFECT;
        case OPEN_DEVICE: return child == OPEN_CAPABILITY;
        default: return false;
    }
}

bool FragmentHandler::HandleToken(std::uint32_t token) {
    bool keep = Belongs(token);
    if (!keep && (token == OPEN_OBJECT || token == OPEN_EVENT || token == OPEN_ASSET || token == OPEN_EFFECT ||
                  token == OPEN_CAPABILITY) &&
        Noting()) {
        const char* section = sectionKind_ == OPEN_EXPERIENCE ? "an experience"
                              : sectionKind_ == OPEN_MEDIA    ? "a media section"
                                                              : "a device section";
        parser_.Note(parser_.Line(), std::string(TokenTable::TextOf(token)) + " does not belong in " + section +
                                         "; it is read and dropped");
    }
    switch (token) {
        case OPEN_OBJECT:
            parser_.Push<ObjectHandler>(keep ? objects_ : scratchObjects_);
            return true;
        case OPEN_EVENT:
            parser_.Push<EventRefHandler>(keep ? eventRefs_ : scratchEventRefs_);
            return true;
        case OPEN_ASSET:
            parser_.Push<AssetHandler>(keep ? assets_ : scratchAssets_);
            return true;
        case OPEN_EFFECT:
            parser_.Push<EffectHandler>(keep ? effects_ : scratchEffects_);
            return true;
        case OPEN_CAPABILITY:
            parser_.Push<CapabilityHandler>(keep ? capabilities_ : scratchCapabilities_);
            return true;
        case OPEN_COMMENT:
            parser_.Push<CommentHandler>();
            return true;
        case CLOSE_FRAGMENT:
            parser_.PopHandler();
            return true;
        case OPEN_EXPERIENCE:
        case OPEN_FRAGMENT:
        case OPEN_MEDIA:
        case OPEN_DEVICE:
        case OPEN_RETRACT:
        case CLOSE_EXPERIENCE:
        case CLOSE_MEDIA:
        case CLOSE_DEVICE:
            return false;
        default:
            return true;
    }
}

bool FragmentHandler::OnText(const char* text, int kind) {
    if (kind == kRawText) return false;
    // The first word is the name; later words are accepted and ignored.
    if (kind == kWordText && !named_) {
        name_ = CutName(text);
        named_ = true;
        // A later fragment of the same section element replaces an earlier
        // one of the same name.
        destination_.remove_if([this](const std::unique_ptr<FragmentRecord>& f) { return f->name == name_; });
    }
    return true;
}

void FragmentHandler::Finish() {
    scratchObjects_.clear();
    scratchAssets_.clear();
    scratchEffects_.clear();
    scratchEventRefs_.clear();
    scratchCapabilities_.clear();
    if (objects_.empty() && assets_.empty() && effects_.empty() && eventRefs_.empty() && capabilities_.empty()) {
        Dropped("fragment", named_, name_, "nothing in it is kept");
        return;
    }
    auto record = std::make_unique<FragmentRecord>();
    record->name = named_ ? std::move(name_) : parser_.AutoName("fragment");
    record->objects = std::move(objects_);
    record->assets = std::move(assets_);
    record->effects = std::move(effects_);
    record->eventRefs = std::move(eventRefs_);
    record->capabilities = std::move(capabilities_);
    destination_.push_back(std::move(record));
}

}  // namespace Sorn_Engine_ns
