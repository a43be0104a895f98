// Placeholder until the COM layer is in the build: the bridge is not registered.
#include "plugin/EngineLink.h"

namespace Sorn_Plugin {

namespace {
class UnregisteredLink final : public EngineLink {
public:
    int Open(std::unique_ptr<Core>* core, std::uint32_t* version) override {
        if (core) core->reset();
        if (version) *version = 0;
        return 2011;
    }
};
}  // namespace

EngineLink& ComEngineLink() {
    static UnregisteredLink link;
    return link;
}

}  // namespace Sorn_Plugin
