// The bottom of every handler stack: the root element "<sorn>" / "<kiv>",
// its "<version>", and everything at top level. It never refuses, so every
// delivery ends here at the latest; scripts without a root element parse as
// if inside "<sorn>".
#pragma once

#include "engine/script/internal/ElementHandler.h"

namespace Sorn_Engine_ns {

class RootHandler final : public ElementHandler {
public:
    explicit RootHandler(ScriptParserImpl& parser);

    void Finish() override { position_ = kOutside; }
    bool OnText(const char*, int) override { return true; }
    bool HandleToken(std::uint32_t token) override;
    bool OnTriple(const VersionTriple& v) override;
    bool OnNumber(std::uint16_t) override { return true; }

private:
    enum Position { kOutside = 0, kInside = 1, kInVersion = 2 };
    void OpenRoot(std::uint32_t token);

    Position position_ = kOutside;
    bool rootSeen_ = false;
    std::uint32_t rootKind_ = kTokenNotGiven;
    std::uint32_t dialect_;
    bool versionTaken_ = false;
};

}  // namespace Sorn_Engine_ns
