// "<fragment>": the content of a section. Objects and event references
// belong to experiences, assets and effects to media sections, capabilities
// to device sections; a child of another kind is parsed into a scratch list
// and dropped.
#pragma once

#include "engine/script/internal/ElementHandler.h"

namespace Sorn_Engine_ns {

class FragmentHandler final : public ElementHandler {
public:
    // `sectionKind`: OPEN_EXPERIENCE, OPEN_MEDIA or OPEN_DEVICE.
    FragmentHandler(ScriptParserImpl& parser, const NameHandle& sectionName, FragmentList& destination,
                    std::uint32_t sectionKind);

    void Finish() override;
    bool OnText(const char* text, int kind) override;
    bool HandleToken(std::uint32_t token) override;

private:
    bool Belongs(std::uint32_t child) const noexcept;

    NameHandle name_;
    bool named_ = false;
    NameHandle sectionName_;
    std::uint32_t sectionKind_;
    FragmentList& destination_;
    ObjectList objects_;
    AssetList assets_;
    EffectList effects_;
    EventRefList eventRefs_;
    CapabilityList capabilities_;
    ObjectList scratchObjects_;
    AssetList scratchAssets_;
    EffectList scratchEffects_;
    EventRefList scratchEventRefs_;
    CapabilityList scratchCapabilities_;
};

}  // namespace Sorn_Engine_ns
