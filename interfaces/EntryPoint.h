// Library lifetime behind Sorn_EntryPoint (internal; tests call these).
#pragma once

#include "interfaces/Sorn_Interfaces.h"

#include <cstdint>

namespace Sorn_Interfaces {

// Sorn_EntryPoint without the C wrapper.
bool EntryPoint(std::uint32_t version, std::uint32_t* actualVersion, std::uint8_t* outData);
// The release function handed out with every root table.
void ReleaseLibrary();
// The current use count.
std::int32_t LibraryUses();

}  // namespace Sorn_Interfaces
