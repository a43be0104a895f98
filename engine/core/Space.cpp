/*
 * Keeps what the sources of one space share: named event states, locations, and counts of the
 * exclusive importance classes in use. Time comes down from the engine through AdvanceTo and
 * StepTo, which set the space's local time, expire events and then step each source with that time
 * as its parent time. Sources report back their nearest events, which become the space's own
 * bounds. A change of the leading class or of a location's objects marks locations dirty and makes
 * capabilities rematch.
 */
#include "engine/core/internal/Space.h"

#include "engine/core/internal/EngineState.h"
#include "engine/core/internal/Source.h"
#include "engine/core/internal/Stepping.h"
#include "engine/runtime/Factory.h"

namespace Sorn_Engine_ns {

// --- events ------------------------------------------------------------------

void EventState::AddEnd(std::uint64_t duration) {
    // Ends never move earlier: at time 100, adding 50 and then 20 leaves the end at 150, not 120.
    const std::uint64_t end = SatAdd(owner_->currentTime, duration);
    if (!hasEnd_ || end > latestEnd_) latestEnd_ = end;
    hasEnd_ = true;
}

// Reading also expires: an end at 100 still holds at 100, and at 101 it is forgotten, so setting
// time back does not revive it. Holders keep the event on whatever the end says.
bool EventState::IsOn() {
    if (hasEnd_ && latestEnd_ < owner_->currentTime) hasEnd_ = false;
    return hasEnd_ || holders_ != 0;
}

// --- space -------------------------------------------------------------------

Space::Space(EngineState* owner, std::uint16_t id)
    : anyHeight("any_height"), everyHeight("every_height"), anywhere("anywhere"), everywhere("everywhere"),
      id_(id), owner_(owner) {
    wildcards[0] = GetLocation(everyHeight, everywhere);
    wildcards[1] = GetLocation(anyHeight, everywhere);
    wildcards[2] = GetLocation(everyHeight, anywhere);
    wildcards[3] = GetLocation(anyHeight, anywhere);
    if (owner_) {
        clock.SetParent(&owner_->clock);
        currentTime = clock.Local();
    }
}

Space::~Space() {
    // The sources go first, while everything they registered with still
    // exists, so that each track withdraws what it registered.
    while (!sources.empty()) {
        Source* source = sources.begin()->second;
        sources.erase(sources.begin());
        Factory<Source>::Destroy(source);
    }
    for (auto& registry : priorities) registry.clear();
    namedEntries.clear();
    eventStates.clear();
    // These point into the location map, so they are emptied before their targets go.
    for (SpaceLocation*& w : wildcards) w = nullptr;
    locations.clear();
}

Source* Space::FindSource(std::uint32_t sourceId) const {
    auto it = sources.find(sourceId);
    return it == sources.end() ? nullptr : it->second;
}

void Space::RemoveSource(Source* source) {
    if (!source) return;
    auto it = sources.find(source->Serial());
    // The pointer must match as well as the serial, so a different source registered under that
    // serial is left alone.
    if (it == sources.end() || it->second != source) return;
    sources.erase(it);
    // Has to be read before the source is destroyed, since its destructor releases the
    // application.
    if (source->application && applicationSources) --applicationSources;
    Factory<Source>::Destroy(source);
}

SpaceLocation* Space::GetLocation(const NameHandle& height, const NameHandle& place) {
    LocationKey key{height, place};
    auto it = locations.find(key);
    if (it != locations.end()) return &it->second;
    return &locations.try_emplace(key, this, key).first->second;
}

SpaceLocation* Space::FindLocation(const LocationKey& key) {
    auto it = locations.find(key);
    return it == locations.end() ? nullptr : &it->second;
}

// Gives null when the state cannot be made, whereas GetLocation and GetNamedEntry let the
// exception through.
EventState* Space::GetEventState(const NameHandle& name) {
    try {
        return &eventStates.try_emplace(name, this).first->second;
    } catch (...) {
        return nullptr;
    }
}

EventState* Space::FindEventState(const NameHandle& name) {
    auto it = eventStates.find(name);
    return it == eventStates.end() ? nullptr : &it->second;
}

NamedEntry* Space::GetNamedEntry(const NameHandle& name) {
    return &namedEntries.try_emplace(name, this, name).first->second;
}

NamedEntry* Space::FindNamedEntry(const NameHandle& name) {
    auto it = namedEntries.find(name);
    return it == namedEntries.end() ? nullptr : &it->second;
}

// Only words with bit 0 set register, keyed by their top four bits. The stored number counts
// holders beyond the first: adding 0x40000001 twice stores 1, the first release makes it 0 and the
// second erases the key.
void Space::AddPriority(PriorityRegistry registry, std::uint32_t word) {
    if (!(word & 1u)) return;
    auto& map = priorities[registry];
    std::uint32_t key = word & 0xF0000000u;
    auto it = map.find(key);
    if (it != map.end()) {
        if (it->second != 0xFFFFFFFF) ++it->second;
        return;
    }
    it = map.emplace(key, 0).first;
    // Only a new leading key changes what TopPriority returns, so other additions leave the
    // locations as they are.
    if (it == map.begin()) InvalidateAll();
}

void Space::ReleasePriority(PriorityRegistry registry, std::uint32_t word) {
    if (!(word & 1u)) return;
    auto& map = priorities[registry];
    auto it = map.find(word & 0xF0000000u);
    if (it == map.end()) return;
    if (it->second) {
        --it->second;
        return;
    }
    bool first = it == map.begin();
    map.erase(it);
    if (first) InvalidateAll();
}

std::uint32_t Space::TopPriority(PriorityRegistry registry) const {
    const auto& map = priorities[registry];
    // Filling the low bits makes the result the highest word of its class: key 0x40000000 gives
    // 0x4FFFFFFF, so no word of that class exceeds it.
    return map.empty() ? kNoPriority : (map.begin()->first | 0x0FFFFFFFu);
}

void Space::InvalidateAll() {
    for (auto& [key, location] : locations) {
        location.Invalidate();
        // Rematch may not change the set it is called from.
        PVector<CapabilityTrack*> capabilities(location.capabilities.begin(), location.capabilities.end());
        for (CapabilityTrack* c : capabilities) c->Rematch(&location);
    }
}

// --- stepping ----------------------------------------------------------------

void Space::AdvanceTo(std::uint64_t target) {
    AdvanceLevel(*this, target, clock.ToParent(currentTime));
    // A space already at the target is still stepped after an installation, so that new entries
    // take effect without time moving.
    if (clock.ToParent(currentTime) != target || (owner_ && owner_->installedSinceStep)) StepTo(target);
}

void Space::StepTo(std::uint64_t target) {
    currentTime = clock.ToLocal(target);
    // Called for its side effect of dropping elapsed ends, before any source is stepped at the new
    // time.
    for (auto& [name, state] : eventStates) state.IsOn();
    std::uint64_t behind = kNever, ahead = kNever;
    for (auto& [serial, source] : sources) {
        source->AdvanceTo(currentTime);
        if (Defined(source->previousEvent)) NoteBehind(behind, source->previousEvent);
        NoteAhead(ahead, source->nextEvent);
    }
    EventBounds(clock, behind, ahead, nextEvent, previousEvent);
}

// --- locations -----------------------------------------------------------------

void SpaceLocation::Invalidate() {
    if (dirty) return;
    // Set before the calls below, because wildcard locations invalidate one another and the check
    // above is what ends that recursion.
    dirty = 1;
    if (!space_) return;
    for (SpaceLocation* w : space_->wildcards)
        if (w) w->Invalidate();
    const LocationKey related[4] = {{space_->everyHeight, key_.place},
                                    {space_->anyHeight, key_.place},
                                    {key_.height, space_->everywhere},
                                    {key_.height, space_->anywhere}};
    // Looks up without creating, as InvalidateAll is walking the same map when it calls here.
    for (const LocationKey& k : related)
        if (SpaceLocation* l = space_->FindLocation(k)) l->Invalidate();
}

void SpaceLocation::AddObject(ObjectTrack* object) {
    objects.insert(object);
    Invalidate();
}

// A null object rematches every capability here; otherwise only those whose job uses that object.
// They are gathered first because Rematch may change the set.
void SpaceLocation::ReleaseObject(ObjectTrack* object) {
    Invalidate();
    PVector<CapabilityTrack*> serving;
    for (CapabilityTrack* c : capabilities)
        if (!object || c->jobObject == object) serving.push_back(c);
    for (CapabilityTrack* c : serving) c->Rematch(this);
}

}  // namespace Sorn_Engine_ns
