// "<effect>" of a media fragment: a type with one value and raw-text
// parameters, in the listed states.
#pragma once

#include "engine/script/internal/ElementHandler.h"

namespace Sorn_Engine_ns {

class EffectHandler final : public ElementHandler {
public:
    EffectHandler(ScriptParserImpl& parser, EffectList& destination);

    void Finish() override;
    bool OnText(const char* text, int kind) override;
    bool HandleToken(std::uint32_t token) override;

private:
    NameHandle name_;
    bool named_ = false;
    bool duplicate_ = false;
    NameList states_;
    NameList types_;
    NameList values_;
    NameList parameters_;
    NameList scratchParameters_;
    EffectList& destination_;
};

}  // namespace Sorn_Engine_ns
