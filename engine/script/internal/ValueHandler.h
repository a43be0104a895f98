// Simple valued elements: one keyword (<level>, <exclusive>, <importance>,
// <quality>, <shareable>), words (<state>, <type>, <effect>, <height>,
// <fragment> in a retraction, <value> in an effect) or one raw text
// (<value> in an asset, <parameter>, <description>, <vendor>, <device_id>).
// The handler writes its parent's field or list while parsing; Finish adds
// nothing.
#pragma once

#include "engine/script/internal/CommentHandler.h"

namespace Sorn_Engine_ns {

class ValueHandler final : public ElementHandler {
public:
    // A keyword element writing a token field; the field is set to
    // kTokenNotGiven at once, so the last element of a kind decides.
    ValueHandler(ScriptParserImpl& parser, std::uint32_t* field, std::uint32_t openToken,
                 std::uint32_t context = 0);
    // A word or raw-text element adding to a list of names. `context` is the
    // parent element's opening token where it matters (<value> in <asset>
    // takes raw text, in <effect> its first word).
    ValueHandler(ScriptParserImpl& parser, NameList* list, std::uint32_t openToken, std::uint32_t context = 0);

    void Finish() override {}
    bool OnText(const char* text, int kind) override;
    bool HandleToken(std::uint32_t token) override;

private:
    void SwitchForRawText();
    bool Accepts(std::uint32_t keyword) const noexcept;
    void AddWord(const char* text);

    std::uint32_t* field_ = nullptr;
    NameList* list_ = nullptr;
    std::uint32_t open_;
    std::uint32_t close_;
    std::uint32_t context_;
};


}  // namespace Sorn_Engine_ns
