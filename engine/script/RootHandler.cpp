/*
 * Handles the outermost level of a script: it tracks whether reading is outside a root, inside it
 * or in a version element, and pushes a handler for each section, retraction or comment tag.
 * Section and retraction handlers get the matching parser list to fill. Opening a root sets a
 * dialect and a base language version, which OnTriple may refine, so the root must be opened
 * before its version number is read.
 */
#include "engine/script/internal/RootHandler.h"

#include "engine/script/internal/RetractHandler.h"
#include "engine/script/internal/ScriptParserImpl.h"
#include "engine/script/internal/SectionHandler.h"
#include "engine/script/internal/ValueHandler.h"

namespace Sorn_Engine_ns {

RootHandler::RootHandler(ScriptParserImpl& parser) : ElementHandler(parser), dialect_(parser.Dialect()) {}

void RootHandler::OpenRoot(std::uint32_t token) {
    position_ = kInside;
    rootSeen_ = true;
    rootKind_ = token;
    if (token == OPEN_SORN) {
        dialect_ = 1;
        parser_.SetDialect(1);
        parser_.SetLanguageVersion(1, 0, 0);
    } else {
        dialect_ = 0;
        parser_.SetDialect(0);
        parser_.SetLanguageVersion(0, 0, 0);
    }
}

bool RootHandler::HandleToken(std::uint32_t token) {
    switch (token) {
        case OPEN_SORN:
        case OPEN_KIV:
            if (position_ == kOutside) OpenRoot(token);
            break;
        case OPEN_VERSION:
            if (position_ == kOutside) {
                // A version tag with no root before it opens one; after an earlier root has
                // closed, the dialect already chosen stays.
                if (!rootSeen_) OpenRoot(OPEN_SORN);
                position_ = kInVersion;
            } else if (position_ == kInside) {
                position_ = kInVersion;
            }
            break;
        case CLOSE_VERSION:
            if (position_ == kInVersion) position_ = kInside;
            break;
        case CLOSE_SORN:
        case CLOSE_KIV:
            position_ = kOutside;
            // The next root may take a version of its own.
            versionTaken_ = false;
            break;
        case OPEN_EXPERIENCE:
            parser_.Push<ExperienceHandler>(parser_.Experiences());
            break;
        case OPEN_MEDIA:
            parser_.Push<MediaHandler>(parser_.MediaSections());
            break;
        case OPEN_DEVICE:
            parser_.Push<DeviceHandler>(parser_.Devices());
            break;
        case OPEN_RETRACT:
            parser_.Push<RetractHandler>(parser_.Retracts());
            break;
        case OPEN_COMMENT:
            parser_.Push<CommentHandler>();
            break;
        default:
            break;
    }
    return true;
}

bool RootHandler::OnTriple(const VersionTriple& v) {
    if (versionTaken_) return true;
    // 1.0.2 is taken, and later triples are then ignored until the root closes; 1.1.0 changes
    // nothing and leaves a later triple its chance.
    if (v.major == 1 && v.minor == 0 && dialect_ != 0 && !(rootSeen_ && rootKind_ == OPEN_KIV)) {
        parser_.SetLanguageVersion(v.major, v.minor, v.revision);
        parser_.SetDialect(1);
        versionTaken_ = true;
    }
    return true;
}

}  // namespace Sorn_Engine_ns
