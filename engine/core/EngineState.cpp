/*
 * Holds the engine's spaces, steps them through time and updates their devices. AdvanceAll walks
 * to a target given in the parent's time; StepTo turns each stop into local time, moves the spaces
 * there and gathers the nearest events on both sides, which in turn guide the walk. UpdateDevices
 * reports failures by throwing message strings, while GetSpace turns them into null.
 */
#include "engine/core/internal/EngineState.h"

#include "engine/core/internal/CommandStream.h"
#include "engine/core/internal/DeviceCommands.h"
#include "engine/core/internal/Matching.h"
#include "engine/core/internal/Source.h"
#include "engine/core/internal/Stepping.h"
#include "engine/runtime/Factory.h"
#include "engine/runtime/Singleton.h"
#include "engine/runtime/StartupOrder.h"

namespace Sorn_Engine_ns {

// The factories and the command stream stay while an engine state exists, so
// that its commands, sources and blocks are destroyed back into the pool.
struct EngineState::Holders {
    HeldReference<Factory<AddAssetCommand>> addAsset;
    HeldReference<Factory<AddCapabilityCommand>> addCapability;
    HeldReference<Factory<AddDeviceCommand>> addDevice;
    HeldReference<Factory<AddDeviceFragmentCommand>> addDeviceFragment;
    HeldReference<Factory<AddEffectCommand>> addEffect;
    HeldReference<Factory<AddEventRefCommand>> addEventRef;
    HeldReference<Factory<AddExperienceCommand>> addExperience;
    HeldReference<Factory<AddExperienceFragmentCommand>> addExperienceFragment;
    HeldReference<Factory<AddMediaCommand>> addMedia;
    HeldReference<Factory<AddMediaFragmentCommand>> addMediaFragment;
    HeldReference<Factory<AddObjectCommand>> addObject;
    HeldReference<Factory<RetractCommand>> retract;
    HeldReference<Factory<Source>> sources;
    HeldReference<Factory<CommandStreamBlock>> blocks;
    // Members are destroyed in reverse order, so the stream's reference goes while the block
    // factory is still held.
    HeldReference<Singleton<CommandStream>> commandStream;
};

EngineState::EngineState() : holders_(std::make_unique<Holders>()) { currentTime = clock.Local(); }

// The body runs before members are destroyed, so the spaces go while holders_ still holds the
// factories, whatever the order of the members.
EngineState::~EngineState() { DestroyAllSpaces(); }

void EngineState::DestroyAllSpaces() { spaces.clear(); }

// Finds the space or creates it. The clock is updated only before a creation. An exception, such
// as a failed allocation, comes out as null, so callers must check.
Space* EngineState::GetSpace(std::uint16_t id) {
    try {
        auto it = spaces.find(id);
        if (it != spaces.end()) return &it->second;
        clock.Update();
        return &spaces.try_emplace(id, this, id).first->second;
    } catch (...) {
        return nullptr;
    }
}

Space* EngineState::FindSpace(std::uint16_t id) {
    auto it = spaces.find(id);
    return it == spaces.end() ? nullptr : &it->second;
}

void EngineState::AdvanceAll(std::uint64_t target) {
    const std::uint64_t t = clock.ToParent(currentTime);
    // The engine level walks exactly as a space and a source do.
    struct Level {
        EngineState& s;
        // References, because each StepTo rewrites both bounds and the walk has to see the new
        // values.
        std::uint64_t& nextEvent;
        std::uint64_t& previousEvent;
        void StepTo(std::uint64_t x) { s.StepTo(x); }
    } level{*this, nextForward, nextBackward};
    AdvanceLevel(level, target, t);
    // Steps once more if the walk stopped short of the target, or if something was installed,
    // which needs evaluating even when no time has passed.
    if (clock.ToParent(currentTime) != target || installedSinceStep) StepTo(target);
    installedSinceStep = false;
}

void EngineState::StepTo(std::uint64_t t) {
    currentTime = clock.ToLocal(t);
    std::uint64_t latest = kNever, earliest = kNever;
    for (auto& [id, space] : spaces) {
        space.AdvanceTo(currentTime);
        // The previous event counts only when defined; the next one is passed on as it is.
        if (Defined(space.previousEvent)) NoteBehind(latest, space.previousEvent);
        NoteAhead(earliest, space.nextEvent);
    }
    EventBounds(clock, latest, earliest, nextForward, nextBackward);
}

void EngineState::UpdateDevices() {
    for (auto& [id, space] : spaces) {
        try {
            space.UpdateDevices();
        } catch (const char*) {
            throw;
        } catch (...) {
            throw "Bad Space In UpdateDevices.";
        }
    }
}

// Works in two passes: jobs are distributed at all locations before the first device command is
// built.
void Space::UpdateDevices() {
    try {
        for (auto& [key, location] : locations) JobDistribution(location);
    } catch (const char*) {
        throw;
    } catch (...) {
        throw "Position Update Bang.";
    }
    try {
        // Without an owner the time is 0, so only sources whose retry time is 0 are served.
        const std::uint64_t now = owner_ ? owner_->currentTime : 0;
        for (auto& [serial, source] : sources) {
            if (source->deviceRetryAt > now) continue;  // its tracks stay dirty
            // What is owed goes out before new commands; on false the source's devices get none in
            // this pass.
            if (!SendOwedOff(*source)) continue;
            for (auto& [name, device] : source->devices) BuildDeviceCommand(device);
        }
    } catch (const char*) {
        throw;
    } catch (...) {
        throw "Update Source Devices Bang.";
    }
}

}  // namespace Sorn_Engine_ns
