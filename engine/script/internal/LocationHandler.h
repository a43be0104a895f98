// "<location>" of an object, a capability or a condition: place words and
// "<height>" words.
#pragma once

#include "engine/script/internal/ElementHandler.h"

namespace Sorn_Engine_ns {

class LocationHandler final : public ElementHandler {
public:
    LocationHandler(ScriptParserImpl& parser, LocationList& destination);

    void Finish() override;
    bool OnText(const char* text, int kind) override;
    bool HandleToken(std::uint32_t token) override;

private:
    LocationRecord& Record();
    void AddWord(const char* text);

    LocationList& destination_;
    std::unique_ptr<LocationRecord> record_;
};

}  // namespace Sorn_Engine_ns
