/*
 * Swallows the content of a comment element as raw text until its closing tag, or until a tag it
 * refuses.
 */
#include "engine/script/internal/CommentHandler.h"

#include "engine/script/internal/ScriptParserImpl.h"

namespace Sorn_Engine_ns {

CommentHandler::CommentHandler(ScriptParserImpl& parser) : ElementHandler(parser) { parser_.SwitchToRawText(); }

bool CommentHandler::HandleToken(std::uint32_t token) {
    if (token == CLOSE_COMMENT) {
        parser_.PopHandler();
        return true;
    }
    return IsKeywordWord(token);
}

}  // namespace Sorn_Engine_ns
