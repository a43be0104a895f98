// "<at_end>" of an object: retractions and events raised when it ends.
#pragma once

#include "engine/script/internal/ElementHandler.h"

namespace Sorn_Engine_ns {

class AtEndHandler final : public ElementHandler {
public:
    AtEndHandler(ScriptParserImpl& parser, std::unique_ptr<ActionRecord>& slot);

    void Finish() override;
    bool OnText(const char*, int) override { return false; }
    bool HandleToken(std::uint32_t token) override;

private:
    std::unique_ptr<ActionRecord>& slot_;
    RetractList retracts_;
    EventRefList eventRefs_;
};

}  // namespace Sorn_Engine_ns
