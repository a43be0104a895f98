/*
 * Builds version triples and writes them as text; a negative number makes a triple invalid but is
 * kept, so the text can still show it, as in "INVALID: -1.0.0".
 */
#include "engine/script/ScriptRecords.h"

namespace Sorn_Engine_ns {

VersionTriple::VersionTriple(std::int32_t majorNumber, std::int32_t minorNumber,
                             std::int32_t revisionNumber) noexcept
    : valid(majorNumber >= 0 && minorNumber >= 0 && revisionNumber >= 0),
      major(majorNumber),
      minor(minorNumber),
      revision(revisionNumber) {}

std::string VersionTriple::ToText() const {
    std::string text = valid ? "" : "INVALID: ";
    text += std::to_string(major);
    text += '.';
    text += std::to_string(minor);
    text += '.';
    text += std::to_string(revision);
    return text;
}

}  // namespace Sorn_Engine_ns
