// The library's one pause that is not a wait for something (ConnectEngine
// asking the router again after "no engine for this space"). Tests replace it
// with one that advances a hand-driven clock.
#pragma once

#include <cstdint>

namespace Sorn_Interfaces {

using SleepFunction = void (*)(std::uint32_t ms);

void SleepMs(std::uint32_t ms);
// Null: the real pause again. Returns the function it replaces.
SleepFunction SetSleepFunction(SleepFunction fn);

}  // namespace Sorn_Interfaces
