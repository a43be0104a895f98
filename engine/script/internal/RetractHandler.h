// "<retract>": withdraws sections, or some of their fragments, that earlier
// scripts of the same source installed. Used at top level, in "<at_end>" and
// in the "<at_gap>" of a repeat. Items naming the same section merge into one
// retraction.
#pragma once

#include "engine/script/internal/ElementHandler.h"

namespace Sorn_Engine_ns {

class RetractHandler final : public ElementHandler {
public:
    RetractHandler(ScriptParserImpl& parser, RetractList& destination);

    void Finish() override { Emit(); }
    bool OnText(const char* text, int kind) override;
    bool HandleToken(std::uint32_t token) override;

private:
    // Hands the current item to the destination when it has a name, and then
    // clears it; an unnamed item stays.
    void Emit();
    void ClearItem() noexcept;

    RetractList& destination_;
    std::uint32_t kind_ = kTokenNotGiven;  // kTokenNotGiven: no item
    NameHandle name_;
    bool tagOpen_ = false;
    NameList afterName_;   // fragment names given after the item's name
    NameList beforeName_;  // given before it: never kept
};

}  // namespace Sorn_Engine_ns
