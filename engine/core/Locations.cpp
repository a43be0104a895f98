// Objects and capabilities entering and leaving the locations of their space.
#include "engine/core/internal/EngineState.h"
#include "engine/core/internal/Source.h"
#include "engine/core/internal/Space.h"
#include "engine/core/internal/Tracks.h"

namespace Sorn_Engine_ns {

// --- objects ------------------------------------------------------------------

void ObjectTrack::AddStates(const PDeque<NameHandle>& names) {
    if (Held()) return;
    Space* space = OwnerSpace();
    if (!space) return;
    const bool noStatesBefore = states.empty();
    bool inserted = false;
    for (const NameHandle& name : names) {
        auto [it, isNew] = states.try_emplace(name);
        if (isNew) {
            // The time is stamped for a new name only, so a further contributor does not make an
            // old state look fresh.
            it->second.added = space->currentTime;
            inserted = true;
        }
        ++it->second.contributors;
    }
    // Higher counts alone change nothing that matching can see, so no location has to be looked at
    // again.
    if (!inserted) return;
    // An object stands in the object sets of its locations only while it has a state. The first
    // state therefore enters it everywhere, while a later one finds it already there and just
    // marks the locations.
    if (noStatesBefore) {
        Register();
    } else {
        for (const auto& [key, n] : locations) space->GetLocation(key.height, key.place)->Invalidate();
    }
}

// The counterpart of AddStates: a name goes when its last contributor does, and unknown names are
// skipped. When no state is left the object leaves its locations, but the keys stay counted here
// so that a later state can register it again.
void ObjectTrack::RemoveStates(const PDeque<NameHandle>& names) {
    if (Held()) return;
    Space* space = OwnerSpace();
    if (!space) return;
    bool erased = false;
    for (const NameHandle& name : names) {
        auto it = states.find(name);
        if (it == states.end()) continue;
        if (--it->second.contributors == 0) {
            states.erase(it);
            erased = true;
        }
    }
    if (!erased) return;
    if (states.empty()) {
        Unregister();
    } else {
        for (const auto& [key, n] : locations) space->GetLocation(key.height, key.place)->Invalidate();
    }
}

// Keys are counted like states. Without a state the key is only noted, and Register enters the
// object there when the first state arrives.
void ObjectTrack::AddLocations(const PDeque<LocationKey>& keys) {
    if (Held()) return;
    Space* space = OwnerSpace();
    if (!space) return;
    const bool noStates = states.empty();
    for (const LocationKey& key : keys) {
        auto [it, isNew] = locations.try_emplace(key, 0);
        ++it->second;
        if (isNew && !noStates) space->GetLocation(key.height, key.place)->AddObject(this);
    }
}

void ObjectTrack::RemoveLocations(const PDeque<LocationKey>& keys) {
    if (Held()) return;
    Space* space = OwnerSpace();
    if (!space) return;
    for (const LocationKey& key : keys) {
        auto it = locations.find(key);
        if (it == locations.end()) continue;
        // Another contributor still wants this location, so the object stays in it.
        if (--it->second != 0) continue;
        // Once the key is erased, Unregister can no longer reach this location, so the object has
        // to be taken out of it right here.
        locations.erase(it);
        if (SpaceLocation* entry = space->FindLocation(key)) {
            // The erase result tells whether the object was registered at all; one without states
            // was not, and then there is nothing to release.
            if (entry->objects.erase(this)) entry->ReleaseObject(this);
        }
    }
}

void ObjectTrack::Register() {
    Space* space = OwnerSpace();
    if (!space || states.empty()) return;
    for (const auto& [key, n] : locations) {
        SpaceLocation* entry = space->GetLocation(key.height, key.place);
        entry->objects.insert(this);
        entry->Invalidate();
    }
}

void ObjectTrack::Unregister() {
    Space* space = OwnerSpace();
    if (!space) return;
    for (const auto& [key, n] : locations) {
        if (SpaceLocation* entry = space->FindLocation(key)) {
            if (entry->objects.erase(this)) entry->ReleaseObject(this);
        }
    }
}

// A rule index enters activeRules once, so applying it twice does not count its states twice. The
// range is checked before the insert, which keeps an index without a rule out of the set.
void ObjectTrack::ApplyRule(std::uint32_t rule) {
    AddObjectCommand* command = Command();
    if (!command || rule >= command->whenRules.size() || !activeRules.insert(rule).second) return;
    AddStates(command->whenRules[rule].states);
    AddLocations(command->whenRules[rule].locations);
}

// Erasing the index first makes a second drop, or a drop of a rule that was never applied, do
// nothing. That keeps the contributor counts in balance with ApplyRule.
void ObjectTrack::DropRule(std::uint32_t rule) {
    AddObjectCommand* command = Command();
    if (!command || !activeRules.erase(rule)) return;
    RemoveLocations(command->whenRules[rule].locations);
    RemoveStates(command->whenRules[rule].states);
}

void ObjectTrack::DropAllRules() {
    AddObjectCommand* command = Command();
    if (command) {
        for (std::uint32_t rule : activeRules) {
            if (rule >= command->whenRules.size()) continue;
            RemoveLocations(command->whenRules[rule].locations);
            RemoveStates(command->whenRules[rule].states);
        }
    }
    // Cleared after the loop, which walks this set, and also when there is no command to take
    // contributions from.
    activeRules.clear();
}

// Drops the placement whatever the contributor counts are. Unregister must come first, because it
// finds the locations through the keys cleared next.
void ObjectTrack::ForgetPlacement() {
    Unregister();
    locations.clear();
    states.clear();
    activeRules.clear();
}

// --- capabilities ---------------------------------------------------------------

CapabilityTrack::CapabilityTrack(Source* owner, DeviceFragmentTrack* parent)
    : TimedContainer(owner, &owner->Engine()->trackSerials), fragment(parent) {}

CapabilityTrack::~CapabilityTrack() { Clear(); }

DeviceTrack* CapabilityTrack::Device() const { return fragment ? fragment->parent : nullptr; }

// placed_ makes repeated calls enter the capability once. Unlike an object, it needs no state to
// stand in a location.
void CapabilityTrack::TurnOn() {
    TimedContainer::TurnOn();
    AddCapabilityCommand* command = Command();
    Space* space = OwnerSpace();
    if (command && space && !placed_) {
        placed_ = true;
        if (DeviceTrack* device = Device()) device->AddCapability(this);
        for (const LocationKey& key : command->locations) {
            SpaceLocation* entry = space->GetLocation(key.height, key.place);
            // A key listed twice invalidates its location once, since the second insert reports
            // nothing new.
            if (entry->capabilities.insert(this).second) entry->Invalidate();
        }
    }
    dirty = 1;
}

// Undoes the placement made by TurnOn and invalidates the locations it really leaves. The job is
// given up even if the capability was never placed.
void CapabilityTrack::TurnOff() {
    TimedContainer::TurnOff();
    AddCapabilityCommand* command = Command();
    Space* space = OwnerSpace();
    if (command && placed_) {
        placed_ = false;
        if (DeviceTrack* device = Device()) device->RemoveCapability(this);
        if (space) {
            for (const LocationKey& key : command->locations) {
                SpaceLocation* entry = space->FindLocation(key);
                if (entry && entry->capabilities.erase(this)) entry->Invalidate();
            }
        }
    }
    ReleaseJob();
}

// A job was matched under the terms of the command being replaced, so it is not carried over; the
// capability has to win one again.
void CapabilityTrack::SetCurrent(EngineCommand* command) {
    TimedContainer::SetCurrent(command);
    ReleaseJob();
}

}  // namespace Sorn_Engine_ns
