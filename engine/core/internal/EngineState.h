// The engine's state: the engine clock and every space, with the serials of
// its things.
#pragma once

#include "engine/core/internal/Pooled.h"
#include "engine/core/internal/Space.h"
#include "engine/runtime/EngineClock.h"

#include <cstdint>
#include <memory>

namespace Sorn_Engine_ns {

class EngineState {
public:
    EngineState();
    ~EngineState();
    EngineState(const EngineState&) = delete;
    EngineState& operator=(const EngineState&) = delete;

    // Finds or creates the space of `id`; null when creating it throws.
    Space* GetSpace(std::uint16_t id);
    Space* FindSpace(std::uint16_t id);
    void DestroyAllSpaces();

    // One round of the scheduling loop: step to `target`, then update devices.
    void AdvanceAll(std::uint64_t target);
    void StepTo(std::uint64_t t);
    void UpdateDevices();

    EngineClock clock;
    std::uint64_t currentTime = 0;
    std::uint64_t nextForward = kNever;
    std::uint64_t nextBackward = kNever;
    PMap<std::uint16_t, Space> spaces;

    // Identities: objects and effect commands count apart (device commands
    // name them), every other track and the sources share one more set.
    SerialSet objectSerials;
    SerialSet effectSerials;
    SerialSet trackSerials;
    SerialSet sourceSerials;

    // Set by an install or a change of a source's clock, cleared by the next
    // round: while set, every level is stepped even when its time has not
    // moved (a step at the time already reached changes only what the install
    // or the clock change brought in).
    bool installedSinceStep = false;

    // The next insertion serial of a track entry (EngineCommand::inserted);
    // starts at 1 so that a cut of 0 keeps every entry.
    std::uint64_t insertions = 1;

private:
    struct Holders;
    std::unique_ptr<Holders> holders_;
};

}  // namespace Sorn_Engine_ns
