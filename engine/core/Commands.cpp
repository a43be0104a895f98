/*
 * Applies script commands to the engine's tree of tracks. An add command looks up its parent by
 * target, gets the child track for its name and hands itself over through Place. Execute uses up
 * the command: it is given to a track or destroyed, so the caller must not touch it afterwards.
 * RetractCommand inserts nothing and destroys itself after acting on the source. The priority
 * table and the readable form of a Ref stand beside them.
 */
#include "engine/core/internal/Commands.h"

#include "engine/core/internal/EngineState.h"
#include "engine/core/internal/Source.h"
#include "engine/runtime/Factory.h"

#include <cstdio>
#include <set>
#include <string>

namespace Sorn_Engine_ns {

std::uint32_t CommandPriority(std::uint32_t importanceClass) {
    // Classes 14 and 15 repeat 6 and 7 (the table, not the formula, holds).
    static constexpr std::uint32_t kTable[16] = {
        0x70000000, 0x70000001, 0x60000000, 0x60000001, 0x50000000, 0x50000001, 0x40000000, 0x40000001,
        0x30000000, 0x30000001, 0x20000000, 0x20000001, 0x10000000, 0x10000001, 0x40000000, 0x40000001,
    };
    // Only the low four bits count, so class 21 reads entry 5, 0x50000001. Counting down from 7 by
    // half the class would give class 14 a leading 0 instead of its 4.
    return kTable[importanceClass & 15u];
}

template <class Self>
void CommandOf<Self>::Destroy() {
    Factory<Self>::Destroy(static_cast<Self*>(this));
}

// Destroy is defined here and not visible to other sources, so each command type needs its line or
// it will not link.
template class CommandOf<AddExperienceCommand>;
template class CommandOf<AddExperienceFragmentCommand>;
template class CommandOf<AddMediaCommand>;
template class CommandOf<AddMediaFragmentCommand>;
template class CommandOf<AddDeviceCommand>;
template class CommandOf<AddDeviceFragmentCommand>;
template class CommandOf<AddObjectCommand>;
template class CommandOf<AddEventRefCommand>;
template class CommandOf<AddAssetCommand>;
template class CommandOf<AddEffectCommand>;
template class CommandOf<AddCapabilityCommand>;
template class CommandOf<RetractCommand>;

namespace {

// Steps 3 to 5 of Execute: hand the command to the track that its parent
// found or made. A track that stays unused (its insertion failed) is taken out
// of its parent's map again, so a refused command leaves no empty track.
template <class Map>
void Place(EngineCommand* command, Map* children, typename Map::mapped_type* track, const ScriptTime& time) {
    if (!track) {
        command->Destroy();
        return;
    }
    NameHandle name = command->name;  // the command may be gone after Insert
    track->Insert(time.Value(), command);
    // Unused is read before the erase, since track must not be touched once its entry is gone.
    if (children && track->Unused()) children->erase(name);
}

}  // namespace

void AddExperienceCommand::Execute(EngineState& engine, const ScriptTime& time) {
    ApplyClass();
    Source* source = Source::FindSource(engine, target);
    // Destroy ends this object, so nothing may follow it. The other add commands leave the same
    // way when their parent is missing.
    if (!source) return Destroy();
    Place(this, &source->experiences, source->GetExperience(name), time);
}

void AddExperienceFragmentCommand::Execute(EngineState& engine, const ScriptTime& time) {
    ApplyClass();
    ExperienceTrack* parent = Source::FindExperience(engine, target);
    if (!parent) return Destroy();
    Place(this, &parent->fragments, parent->GetFragment(name), time);
}

void AddMediaCommand::Execute(EngineState& engine, const ScriptTime& time) {
    ApplyClass();
    Source* source = Source::FindSource(engine, target);
    if (!source) return Destroy();
    Place(this, &source->media, source->GetMedia(name), time);
}

void AddMediaFragmentCommand::Execute(EngineState& engine, const ScriptTime& time) {
    ApplyClass();
    MediaTrack* parent = Source::FindMedia(engine, target);
    if (!parent) return Destroy();
    Place(this, &parent->fragments, parent->GetFragment(name), time);
}

void AddDeviceCommand::Execute(EngineState& engine, const ScriptTime& time) {
    ApplyClass();
    Source* source = Source::FindSource(engine, target);
    if (!source) return Destroy();
    Place(this, &source->devices, source->GetDevice(name), time);
}

void AddDeviceFragmentCommand::Execute(EngineState& engine, const ScriptTime& time) {
    ApplyClass();
    DeviceTrack* parent = Source::FindDevice(engine, target);
    if (!parent) return Destroy();
    Place(this, &parent->fragments, parent->GetFragment(name), time);
}

void AddObjectCommand::Execute(EngineState& engine, const ScriptTime& time) {
    ApplyClass();
    issueTime = time.Value();
    // A window that ends before it starts runs past midnight: 22:00 to 06:00 is stored as 22:00 to
    // 30:00. Equal ends are left alone. This has to happen before Place, after which the command
    // may be gone.
    if (Defined(dayStart) && dayEnd < dayStart) dayEnd = SatAdd(dayEnd, kDay);
    auto widen = [](TimingCondition& c) {
        if (Defined(c.dayFrom) && c.dayTo < c.dayFrom) c.dayTo = SatAdd(c.dayTo, kDay);
    };
    for (TimingCondition& c : untilConditions) widen(c);
    for (WhenRule& rule : whenRules)
        for (TimingCondition& c : rule.conditions) widen(c);
    // Absolute times have no next day to roll into, so a reversed pair is swapped: 200 to 100
    // becomes 100 to 200.
    if (Defined(absoluteStart) && absoluteEnd < absoluteStart) std::swap(absoluteStart, absoluteEnd);
    ExperienceFragmentTrack* parent = Source::FindExperienceFragment(engine, target);
    if (!parent) return Destroy();
    Place(this, &parent->objects, parent->GetObject(name), time);
}

void AddEventRefCommand::Execute(EngineState& engine, const ScriptTime& time) {
    ApplyClass();
    ExperienceFragmentTrack* parent = Source::FindExperienceFragment(engine, target);
    if (!parent) return Destroy();
    Place(this, &parent->eventRefs, parent->GetEventRef(name), time);
}

void AddAssetCommand::Execute(EngineState& engine, const ScriptTime& time) {
    ApplyClass();
    MediaFragmentTrack* parent = Source::FindMediaFragment(engine, target);
    if (!parent) return Destroy();
    Place(this, &parent->assets, parent->GetAsset(name), time);
}

AddEffectCommand::AddEffectCommand() = default;
// The command holds its serial for as long as it lives and gives it back here, so the owner must
// outlive the command.
AddEffectCommand::~AddEffectCommand() {
    if (serialOwner_) serialOwner_->Give(serial_);
}
void AddEffectCommand::SetSerial(SerialSet* owner) {
    // Returns the old serial before taking a new one, so none stays taken. A null owner leaves the
    // command with 0 and nothing to give back.
    if (serialOwner_) serialOwner_->Give(serial_);
    serialOwner_ = owner;
    serial_ = owner ? owner->Take() : 0;
}

void AddEffectCommand::Execute(EngineState& engine, const ScriptTime& time) {
    ApplyClass();
    // A serial set earlier is kept. One taken here is returned by the destructor if the parent
    // turns out to be missing.
    if (!serialOwner_) SetSerial(&engine.effectSerials);
    MediaFragmentTrack* parent = Source::FindMediaFragment(engine, target);
    if (!parent) return Destroy();
    Place(this, &parent->effects, parent->GetEffect(name), time);
}

void AddCapabilityCommand::Execute(EngineState& engine, const ScriptTime& time) {
    ApplyClass();
    // Expand the keys with the wildcard words, so that an object asking for
    // any place, every place, any height or every height finds the capability.
    static const NameHandle kAnywhere("anywhere"), kEverywhere("everywhere"), kAnyHeight("any_height"),
        kEveryHeight("every_height");
    // The set drops the duplicates that the expansion produces. A plain key {h, p} yields itself,
    // {h, everywhere}, {every_height, p}, {h, anywhere} and {any_height, p}.
    std::set<LocationKey, std::less<LocationKey>, ContainerAllocator<LocationKey>> expanded;
    for (const LocationKey& k : locations) {
        expanded.insert(k);
        expanded.insert({k.height, kEverywhere});
        expanded.insert({kEveryHeight, k.place});
        // A place that is everywhere already gets no anywhere key beside it. With the same test
        // for heights, {every_height, everywhere} expands to itself alone.
        if (!(k.place == kEverywhere)) expanded.insert({k.height, kAnywhere});
        if (!(k.height == kEveryHeight)) expanded.insert({kAnyHeight, k.place});
    }
    // Added outside the loop, so a capability without locations still gets one key.
    expanded.insert({kEveryHeight, kEverywhere});
    locations.assign(expanded.begin(), expanded.end());
    DeviceFragmentTrack* parent = Source::FindDeviceFragment(engine, target);
    if (!parent) return Destroy();
    Place(this, &parent->capabilities, parent->GetCapability(name), time);
}

void RetractCommand::Execute(EngineState& engine, const ScriptTime& time) {
    if (Source* source = Source::FindSource(engine, target)) {
        std::uint64_t t = time.Value();
        // A source still behind t must not lose anything before it gets there, so the retraction
        // waits. With currentTime 1000, t = 1500 is scheduled and t = 1000 acts at once.
        if (source->currentTime < t)
            source->ScheduleRetract(t, what);
        else
            source->Retract(what, t, engine.insertions);  // all that is there now
    }
    // Comes last because both calls read what from this object. An unknown source just ends the
    // command.
    Destroy();
}

// --- Ref ---------------------------------------------------------------------

const char* Ref::KindName(std::uint32_t kind) {
    switch (kind) {
        case kRefDevice: return "DEVICE";
        case kRefMedia: return "MEDIA";
        case kRefExperience: return "EXPERIENCE";
        default: return "UNKNOWN";
    }
}

NameHandle Ref::Describe() const {
    // Eight hex digits and the terminator: 0x1A prints as 0000001A.
    char id[9];
    std::snprintf(id, sizeof id, "%08X", sourceId);
    std::string text = std::string("Ref::") + id + "::" + KindName(kind) + "::" + name.Text() + "::" + itemName.Text();
    return NameHandle(text.c_str(), static_cast<unsigned>(text.size()));
}

}  // namespace Sorn_Engine_ns
