#include "engine/core/internal/DeviceCommands.h"

#include "engine/core/internal/CommandStream.h"
#include "engine/core/internal/EngineState.h"
#include "engine/core/internal/Source.h"
#include "engine/core/internal/Space.h"
#include "engine/core/internal/Stage.h"
#include "engine/runtime/Singleton.h"

#include <algorithm>

namespace Sorn_Engine_ns {

namespace {

constexpr std::uint32_t kFirstBackoffMs = 100;
constexpr std::uint32_t kLongestBackoffMs = 5000;

// A device that could not take a message is left alone for a while,
// longer each time, so that one stuck device cannot stall every round.
void BackOff(Source& source) {
    source.deviceBackoffMs =
        source.deviceBackoffMs ? std::min(source.deviceBackoffMs * 2, kLongestBackoffMs) : kFirstBackoffMs;
    source.deviceRetryAt = SatAdd(source.Engine()->currentTime, source.deviceBackoffMs);
}

}  // namespace

void BuildDeviceCommand(DeviceTrack& device) {
    if (!device.dirty) return;
    CapabilityTrack* best = nullptr;
    std::uint32_t bestPriority = kNoPriority;
    for (CapabilityTrack* c : device.capabilities) {
        if (c->Serial() == device.lastSent.capability) {
            best = c;
            bestPriority = c->jobPriority;
            break;
        }
    }
    for (CapabilityTrack* c : device.capabilities) {
        if (!best || PriorityLess(c->jobPriority, bestPriority)) {
            best = c;
            bestPriority = c->jobPriority;
        }
        c->dirty = 0;
    }
    device.dirty = 0;

    DeviceCommand next;
    next.device = device.Serial();
    next.capability = best ? best->Serial() : 0;
    ObjectTrack* object = nullptr;
    Stage("Get true asset description of Command.", [&] {
        if (!best || !best->jobObject) return;
        object = best->jobObject;
        AddCapabilityCommand* command = best->Command();
        Space* space = device.OwnerSpace();
        NamedEntry* entry = (command && !command->types.empty() && space)
                                ? space->FindNamedEntry(command->types.front())
                                : nullptr;
        if (!entry) return;
        for (const NameHandle& state : best->jobStates) {
            StateRender render;
            render.state = state;
            render.assetTrack = entry->BestAsset(state);
            render.asset = render.assetTrack ? render.assetTrack->Serial() : 0;
            for (const NameHandle& name : command->effects) {
                if (EffectTrack* effect = entry->BestEffect(state, name)) {
                    EffectRender e;
                    e.effect = effect->Serial();
                    if (AddEffectCommand* ec = effect->Command()) {
                        e.commandSerial = ec->Serial();
                        if (!ec->value.empty()) e.effectName = ec->value.front();
                        e.values = ec->parameters;
                    }
                    render.effects.push_back(std::move(e));
                }
            }
            if (render.assetTrack || !render.effects.empty()) next.entries.push_back(std::move(render));
        }
    });
    if (next.entries.empty()) object = nullptr;
    next.object = object ? object->Serial() : 0;
    FillDescriptions(next);
    if (next == device.lastSent) return;

    Source* source = device.Owner();
    bool sent = Stage("Error sending device command.",
                      [&] { return SendCommand(source, next, device, best, object); });
    // The picture is kept as sent only once the device has it; otherwise the
    // track stays dirty and the device is tried again after a pause. A track
    // of a source without a device connection has nobody to try again.
    if (sent || !source || !source->device) {
        device.lastSent = std::move(next);
        if (source) source->deviceBackoffMs = 0;
    } else {
        device.dirty = 1;
        BackOff(*source);
    }
}

bool SendOwedOff(Source& source) {
    if (!source.offOwed) return true;
    if (!source.device || DeviceSendOff(&source)) {
        source.offOwed = false;
        source.deviceBackoffMs = 0;
        return true;
    }
    BackOff(source);
    return false;
}

// Asset values are read anew from the asset's command in force and stay empty if there is none.
// Without an object all values are emptied, so they cannot make two off commands differ.
void FillDescriptions(DeviceCommand& command) {
    for (StateRender& r : command.entries) {
        r.values.clear();
        if (command.object && r.assetTrack && r.assetTrack->Command()) r.values = r.assetTrack->Command()->values;
        // Effect parameters were taken from the command in force while building.
        if (!command.object)
            for (EffectRender& e : r.effects) e.values.clear();
    }
}

bool SendCommand(Source* source, const DeviceCommand& command, DeviceTrack& device, CapabilityTrack* capability,
                 ObjectTrack* object) {
    CommandStream& stream = Singleton<CommandStream>::Instance();
    // The stream is one shared instance, so it must be reset to this source before the first
    // record is written.
    stream.Reset(source);
    if (!object)
        stream.WriteOff();
    else
        stream.WriteOn();
    if (capability) {
        // A device or capability without a command in force gives an empty name.
        NameHandle deviceName = device.Current() ? device.Current()->name : NameHandle();
        NameHandle capabilityName = capability->Current() ? capability->Current()->name : NameHandle();
        stream.WriteTarget(deviceName, capabilityName);
    }
    if (object) {
        std::uint64_t wall, start;
        object->ReferenceStart(wall, start);
        // A start that is undefined or still ahead gives 0, which also keeps the unsigned
        // subtraction from wrapping. With a time of 5000 and a start of 3000 the result is 2000.
        std::uint64_t elapsed = (Defined(start) && object->time >= start) ? object->time - start : 0;
        stream.WriteTiming(object->Serial(), static_cast<std::uint32_t>(elapsed));
        // One asset record: of the entries with an asset, the one whose state
        // text sorts first (a stable choice from run to run).
        const StateRender* chosen = nullptr;
        // With assets for the states "red" and "blue", "blue" is chosen whatever their order in
        // the list.
        for (const StateRender& r : command.entries)
            if (r.asset && (!chosen || r.state.View() < chosen->state.View())) chosen = &r;
        if (chosen) {
            std::uint64_t age = object->StateAge(chosen->state);
            stream.WriteAsset(chosen->values, object->Serial(),
                              Defined(age) ? static_cast<std::uint32_t>(age) : 0xFFFFFFFFu);
        }
        // Effects are written for every entry, not just for the one whose asset was chosen.
        for (const StateRender& r : command.entries)
            for (const EffectRender& e : r.effects) stream.WriteEffect(e.values, e.commandSerial, e.effectName);
    }
    return stream.Flush();
}

}  // namespace Sorn_Engine_ns
