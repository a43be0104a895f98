// A space: the sources that asked for one space id, with the clock, events,
// locations and priority registries they share, and its media state registry.
#pragma once

#include "engine/core/internal/Pooled.h"
#include "engine/core/internal/Ref.h"
#include "engine/core/internal/Tracks.h"
#include "engine/runtime/EngineClock.h"

#include <cstdint>

namespace Sorn_Engine_ns {

class EngineState;
class Source;
class Space;

class EventState {
public:
    explicit EventState(Space* owner) : owner_(owner) {}
    void AddHolder() { if (holders_ != 0xFFFFFFFF) ++holders_; }
    void RemoveHolder() { if (holders_) --holders_; }
    // Keeps the event on until the space's current time + duration.
    void AddEnd(std::uint64_t duration);
    // Drops an end time before the space's current time; on while a holder
    // or an end time remains.
    bool IsOn();
    std::uint32_t Holders() const { return holders_; }
    bool HasEnd() const { return hasEnd_; }

private:
    Space* owner_;
    std::uint32_t holders_ = 0;
    // Whether the event is on depends only on the latest end time: every
    // earlier one is passed, and dropped, no later than it. One value keeps an
    // action that runs over and over from growing a list.
    bool hasEnd_ = false;
    std::uint64_t latestEnd_ = 0;
};

class SpaceLocation {
public:
    SpaceLocation(Space* space, LocationKey key) : space_(space), key_(std::move(key)) {}
    SpaceLocation(const SpaceLocation&) = delete;
    SpaceLocation& operator=(const SpaceLocation&) = delete;

    void Invalidate();
    void AddObject(ObjectTrack* object);
    // Invalidates, then re-matches the capabilities serving `object` (all
    // when null).
    void ReleaseObject(ObjectTrack* object);
    const LocationKey& Key() const { return key_; }
    Space* GetSpace() const { return space_; }

    PSet<CapabilityTrack*, BySerial<CapabilityTrack>> capabilities;
    PSet<ObjectTrack*, BySerial<ObjectTrack>> objects;
    std::uint8_t dirty = 0;

private:
    Space* space_;
    LocationKey key_;
};

struct StateEffect {
    PMultiMap<std::uint32_t, EffectTrack*, PriorityOrder> tracks;
};

struct StateEntry {
    PMultiMap<std::uint32_t, AssetTrack*, PriorityOrder> assets;
    PMap<NameHandle, StateEffect> effects;
    PSet<CapabilityTrack*, BySerial<CapabilityTrack>> capabilities;
};

// The registry of one type name: per state, the assets and effects on and
// the capabilities rendering it.
class NamedEntry {
public:
    NamedEntry(Space* owner, NameHandle name) : owner_(owner), name_(std::move(name)) {}
    NamedEntry(const NamedEntry&) = delete;
    NamedEntry& operator=(const NamedEntry&) = delete;

    void AddAsset(AssetTrack* asset, std::uint32_t word);
    void RemoveAsset(AssetTrack* asset, std::uint32_t word);
    void AddEffect(EffectTrack* effect, std::uint32_t word);
    void RemoveEffect(EffectTrack* effect, std::uint32_t word);
    void AddCapability(CapabilityTrack* capability);
    void RemoveCapability(CapabilityTrack* capability);
    AssetTrack* BestAsset(const NameHandle& state);
    EffectTrack* BestEffect(const NameHandle& state, const NameHandle& effect);
    const NameHandle& Name() const { return name_; }

    PMap<NameHandle, StateEntry> states;

private:
    void RematchAll(StateEntry& entry);
    Space* owner_;
    NameHandle name_;
};

class Space {
public:
    Space(EngineState* owner, std::uint16_t id);
    ~Space();
    Space(const Space&) = delete;
    Space& operator=(const Space&) = delete;

    // Stepping (per-tick event processing).
    void AdvanceTo(std::uint64_t target);
    void StepTo(std::uint64_t target);
    void UpdateDevices();

    Source* FindSource(std::uint32_t sourceId) const;
    void RemoveSource(Source* source);
    SpaceLocation* GetLocation(const NameHandle& height, const NameHandle& place);
    SpaceLocation* FindLocation(const LocationKey& key);
    EventState* GetEventState(const NameHandle& name);
    EventState* FindEventState(const NameHandle& name);
    NamedEntry* GetNamedEntry(const NameHandle& name);
    NamedEntry* FindNamedEntry(const NameHandle& name);

    void AddPriority(PriorityRegistry registry, std::uint32_t word);
    void ReleasePriority(PriorityRegistry registry, std::uint32_t word);
    std::uint32_t TopPriority(PriorityRegistry registry) const;
    void InvalidateAll();

    std::uint16_t Id() const { return id_; }
    EngineState* Owner() const { return owner_; }

    EngineClock clock;
    std::uint64_t currentTime = 0;
    std::uint64_t nextEvent = kNever;
    std::uint64_t previousEvent = kNever;
    PMap<NameHandle, EventState> eventStates;
    PMap<LocationKey, SpaceLocation> locations;
    PMap<NameHandle, NamedEntry> namedEntries;
    // Sources by serial: a stable order where a 32-bit build used addresses.
    PMap<std::uint32_t, Source*> sources;
    PMap<std::uint32_t, std::uint32_t, PriorityOrder> priorities[3];
    std::uint32_t applicationSources = 0;
    NameHandle anyHeight, everyHeight, anywhere, everywhere;
    SpaceLocation* wildcards[4] = {};

private:
    std::uint16_t id_;
    EngineState* owner_;
};

}  // namespace Sorn_Engine_ns
