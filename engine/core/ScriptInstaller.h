// Installing a parsed script: the records of one parser become engine
// commands, each executed at once with the script's time.
#pragma once

#include <cstdint>

namespace Sorn_Engine_ns {

class EngineState;
class ScriptInstallCommand;

// Importance class of a section: level token and exclusive flag.
std::uint32_t ImportanceClass(std::uint32_t levelToken, bool exclusive);

// Consumes the command's record lists (they are empty afterwards), in the
// order retractions, experiences, devices, media. The caller holds the engine
// mutex. A source that is no longer in its space installs nothing. Throws
// "out of memory!" when a capability command cannot be made; what was
// installed before stays.
void InstallScript(ScriptInstallCommand& command, EngineState& engine);

}  // namespace Sorn_Engine_ns
