// "<asset>" of a media fragment: named material (a sound, a picture) given
// by a type and raw-text values, shown in the listed states.
#pragma once

#include "engine/script/internal/ElementHandler.h"

namespace Sorn_Engine_ns {

// Values and parameters one element keeps at most; further ones are read
// and dropped.
inline constexpr std::size_t kMaxValues = 65535;

class AssetHandler final : public ElementHandler {
public:
    AssetHandler(ScriptParserImpl& parser, AssetList& destination);

    void Finish() override;
    bool OnText(const char* text, int kind) override;
    bool HandleToken(std::uint32_t token) override;

private:
    void CheckDuplicate();

    NameHandle name_;
    bool named_ = false;
    bool nameOpen_ = false;
    bool duplicate_ = false;
    NameList states_;
    NameList values_;
    NameList scratchValues_;
    NameList types_;
    std::uint32_t shareable_ = kTokenNotGiven;
    AssetList& destination_;
};

}  // namespace Sorn_Engine_ns
