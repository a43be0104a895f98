// "<object>" of an experience fragment: what is shown (states), where
// (locations), when (start, end or duration, conditions, a repeat) and what
// happens at its end.
#pragma once

#include "engine/script/internal/ElementHandler.h"

namespace Sorn_Engine_ns {

class ObjectHandler final : public ElementHandler {
public:
    ObjectHandler(ScriptParserImpl& parser, ObjectList& destination);

    void Finish() override;
    bool OnText(const char* text, int kind) override;
    bool HandleToken(std::uint32_t token) override;

private:
    bool Complete(const char*& why);

    NameHandle name_;
    bool named_ = false;
    bool duplicate_ = false;
    ObjectList& destination_;
    NameList states_;
    LocationList locations_;
    WhenList conditions_;
    ScriptTime start_;
    ScriptTime duration_;
    ScriptTime end_;
    std::unique_ptr<RepeatRecord> repeat_;
    std::unique_ptr<ActionRecord> atEnd_;
    std::uint32_t importance_ = kTokenNotGiven;
};


}  // namespace Sorn_Engine_ns
