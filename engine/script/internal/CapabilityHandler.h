// "<capability>" of a device fragment: a type the device renders at its
// locations, the effect names it supports and its quality.
#pragma once

#include "engine/script/internal/ElementHandler.h"

namespace Sorn_Engine_ns {

class CapabilityHandler final : public ElementHandler {
public:
    CapabilityHandler(ScriptParserImpl& parser, CapabilityList& destination);

    void Finish() override;
    bool OnText(const char* text, int kind) override;
    bool HandleToken(std::uint32_t token) override;

private:
    NameHandle name_;
    bool named_ = false;
    bool duplicate_ = false;
    LocationList locations_;
    NameList effects_;
    NameList types_;
    std::uint32_t quality_ = kTokenNotGiven;
    CapabilityList& destination_;
};

}  // namespace Sorn_Engine_ns
