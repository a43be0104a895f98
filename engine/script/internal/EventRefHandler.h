// "<event>": a reference that raises the named event for its offset, in an
// experience fragment, an "<at_end>" or the "<at_gap>" of a repeat.
#pragma once

#include "engine/script/internal/ElementHandler.h"

namespace Sorn_Engine_ns {

class EventRefHandler final : public ElementHandler {
public:
    EventRefHandler(ScriptParserImpl& parser, EventRefList& destination);

    void Finish() override;
    bool OnText(const char* text, int kind) override;
    bool HandleToken(std::uint32_t token) override;
    bool OnTime(const ScriptTime& t) override;

private:
    NameHandle name_;
    bool named_ = false;
    bool duplicate_ = false;
    ScriptTime offset_;
    EventRefList& destination_;
};

}  // namespace Sorn_Engine_ns
