// <comment>: raw text, kept nowhere. A comment ends at its closing tag or at
// the first other known tag, which the parent then handles.
#pragma once

#include "engine/script/internal/ElementHandler.h"

namespace Sorn_Engine_ns {

// True for a keyword word, false for a tag.
inline bool IsKeywordWord(std::uint32_t token) noexcept { return token >= WORD_AFTER; }

class CommentHandler final : public ElementHandler {
public:
    explicit CommentHandler(ScriptParserImpl& parser);

    void Finish() override {}
    bool OnText(const char*, int) override { return true; }
    bool HandleToken(std::uint32_t token) override;
};

}  // namespace Sorn_Engine_ns
