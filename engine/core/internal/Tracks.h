// Timed state tracks: every named thing a script installs into a source lives
// as a TimedContainer of the commands that defined it, keyed by script time,
// with the first entry's command in force. Tracks form a tree per source
// (experiences, media, devices at the top; fragments; objects, event
// references, assets, effects and capabilities as leaves) and register with
// their space while their command is on.
#pragma once

#include "engine/core/internal/Commands.h"
#include "engine/core/internal/Pooled.h"
#include "engine/core/internal/Ref.h"

#include <cstdint>

namespace Sorn_Engine_ns {

class Source;
class Space;
class SpaceLocation;
class TimedContainer;
class DeviceTrack;
class ObjectTrack;
class CapabilityTrack;
class AssetTrack;
class EffectTrack;

using TrackIndex = PMultiMap<std::uint64_t, TimedContainer*>;

enum PriorityRegistry : int { kMediaPriorities = 0, kExperiencePriorities = 1, kDevicePriorities = 2 };

class TimedContainer {
public:
    TimedContainer(Source* owner, SerialSet* serials);
    TimedContainer(const TimedContainer&) = delete;
    TimedContainer& operator=(const TimedContainer&) = delete;
    // Every kind's destructor runs Clear first (its overrides are gone here).
    virtual ~TimedContainer();

    // Drops every entry installed before t, and the entry at t itself when it
    // was inserted before `cut` (an insertion serial; 0 keeps it); true when
    // nothing keeps the track.
    virtual bool UpdateTo(std::uint64_t t, std::uint64_t cut = 0);
    virtual void TurnOff();
    virtual void TurnOn();
    virtual void SetCurrent(EngineCommand* command);

    // Gives a command to the track (destroyed when its time is taken).
    void Insert(std::uint64_t t, EngineCommand* command);
    // Brings the first entry in force once t has reached it, or takes the
    // command in force out when t lies before it.
    void ApplyFirst(std::uint64_t t);
    // Drops everything.
    void Clear();

    Source* Owner() const { return owner_; }
    Space* OwnerSpace() const;
    EngineCommand* Current() const { return current_; }
    bool IsOff() const { return off_; }
    std::uint64_t FirstTime() const { return entries_.empty() ? kNever : entries_.begin()->first; }
    std::uint32_t Serial() const { return serial_; }
    // Neither an entry nor a command in force: a track that only a refused
    // command made.
    bool Unused() const { return entries_.empty() && !current_; }

protected:
    bool Held() const;
    bool BaseUpdateTo(std::uint64_t t, std::uint64_t cut);
    // Destroys a command that has left force, unless it is still an entry.
    static void DropIfLoose(EngineCommand* command);
    // Keeps the track in the owner's start index under its first key.
    void Reindex();
    void Unindex();

    // Set while the command in force is registered with the space; makes
    // TurnOn and TurnOff idempotent, so a suspend followed by a destroy (or
    // any repeated call) withdraws exactly what was registered.
    bool registered_ = false;

private:
    PMap<std::uint64_t, EngineCommand*> entries_;
    Source* owner_;
    EngineCommand* current_ = nullptr;
    bool off_ = true;
    bool indexed_ = false;
    TrackIndex::iterator indexPos_;
    std::uint32_t serial_ = 0;
    SerialSet* serials_ = nullptr;
};

// Experiences, media and devices: tracks at the top of a source that enter
// their kind's priority registry while on.
class SectionBase : public TimedContainer {
public:
    SectionBase(Source* owner, SerialSet* serials, PriorityRegistry registry)
        : TimedContainer(owner, serials), registry_(registry) {}
    void TurnOff() override;
    void TurnOn() override;

private:
    PriorityRegistry registry_;
    std::uint32_t registeredWord_ = 0;
};

// --- experiences --------------------------------------------------------------

class ExperienceFragmentTrack;

class EventRefTrack : public TimedContainer {
public:
    EventRefTrack(Source* owner, ExperienceFragmentTrack* parent);
    ~EventRefTrack() override;
    void TurnOff() override;
    void TurnOn() override;
    void SetCurrent(EngineCommand* command) override;
    ExperienceFragmentTrack* Parent() const { return parent_; }

private:
    ExperienceFragmentTrack* parent_;
    bool inEndIndex_ = false;
    TrackIndex::iterator endPos_;
    NameHandle heldEvent_;
};

class ObjectTrack : public TimedContainer {
public:
    ObjectTrack(Source* owner, ExperienceFragmentTrack* parent);
    ~ObjectTrack() override;
    void TurnOff() override;
    void TurnOn() override;
    void SetCurrent(EngineCommand* command) override;

    AddObjectCommand* Command() const { return static_cast<AddObjectCommand*>(Current()); }
    ExperienceFragmentTrack* Parent() const { return parent_; }

    // Timing (event timing): evaluate at a source time.
    void AdvanceTo(std::uint64_t t);
    void Evaluate(std::uint64_t t);
    bool EventTiming();
    void SetPhase(std::uint32_t phase);
    void RunActions(const ActionBlock& block);
    bool UntilHolds(const TimingCondition& c) const;
    bool AnyUntilHolds() const;
    bool WhenHolds(const TimingCondition& c) const;
    // The occurrence start on the wall and the source scale.
    void ReferenceStart(std::uint64_t& wall, std::uint64_t& local) const;
    std::uint64_t StateAge(const NameHandle& state) const;
    std::uint32_t EffectivePriority() const;
    PDeque<NameHandle> StateNames() const;

    // Registration at locations.
    void AddStates(const PDeque<NameHandle>& names);
    void RemoveStates(const PDeque<NameHandle>& names);
    void AddLocations(const PDeque<LocationKey>& keys);
    void RemoveLocations(const PDeque<LocationKey>& keys);
    void Register();
    void Unregister();
    void ApplyRule(std::uint32_t rule);
    void DropRule(std::uint32_t rule);
    void DropAllRules();
    // Leaving running: unregister, forget states, locations and rules.
    void ForgetPlacement();

    std::uint64_t time = kNever;
    std::uint64_t occurrenceStart = kNever;
    std::uint64_t occurrenceEnd = kNever;
    std::uint64_t finishTime = kNever;
    std::uint32_t phase = 0;
    std::uint32_t count = 0;
    int mode = 0;  // 'a', 'b' or 'c' of the last evaluation, 0 before
    // Up to this source time (exclusive) a later evaluation going forwards
    // would change nothing: set only where that is certain (an object on the
    // source scale without when-rules), so an idle object costs a comparison.
    std::uint64_t stableUntil = 0;

    struct StateInfo {
        std::uint64_t added = 0;
        std::uint32_t contributors = 0;
    };
    // States and locations count their contributors (the command and each
    // active rule), so dropping a rule keeps what the command still names.
    PMap<NameHandle, StateInfo> states;
    PMap<LocationKey, std::uint32_t> locations;
    PSet<std::uint32_t> activeRules;  // indexes into the command's whenRules

private:
    bool WindowHolds(const TimingCondition& c, std::uint64_t s, std::uint64_t sw) const;
    void PlaceInEntry(const LocationKey& key, bool invalidateAlways);
    ExperienceFragmentTrack* parent_;
};

class ExperienceFragmentTrack : public TimedContainer {
public:
    ExperienceFragmentTrack(Source* owner, TimedContainer* parent);
    ~ExperienceFragmentTrack() override;
    bool UpdateTo(std::uint64_t t, std::uint64_t cut = 0) override;
    ObjectTrack* GetObject(const NameHandle& name);
    EventRefTrack* GetEventRef(const NameHandle& name);

    PMap<NameHandle, ObjectTrack> objects;
    PMap<NameHandle, EventRefTrack> eventRefs;
    TimedContainer* parent;
};

class ExperienceTrack : public SectionBase {
public:
    explicit ExperienceTrack(Source* owner);
    ~ExperienceTrack() override;
    bool UpdateTo(std::uint64_t t, std::uint64_t cut = 0) override;
    ExperienceFragmentTrack* GetFragment(const NameHandle& name);
    ExperienceFragmentTrack* FindFragment(const NameHandle& name);

    PMap<NameHandle, ExperienceFragmentTrack> fragments;
};

// --- media ---------------------------------------------------------------------

class MediaFragmentTrack;

// Assets and effects enter the space's media state registry while on, under
// every type name of their command.
template <class Self, class Command>
class RegisteredLeaf : public TimedContainer {
public:
    RegisteredLeaf(Source* owner, MediaFragmentTrack* parent);
    void TurnOff() override;
    void TurnOn() override;
    Command* GetCommand() const { return static_cast<Command*>(Current()); }
    // The word under which it was registered.
    std::uint32_t registeredWord = 0;

protected:
    MediaFragmentTrack* parent_;
};

class AssetTrack : public RegisteredLeaf<AssetTrack, AddAssetCommand> {
public:
    using RegisteredLeaf::RegisteredLeaf;
    ~AssetTrack() override;
    AddAssetCommand* Command() const { return GetCommand(); }
};

class EffectTrack : public RegisteredLeaf<EffectTrack, AddEffectCommand> {
public:
    using RegisteredLeaf::RegisteredLeaf;
    ~EffectTrack() override;
    AddEffectCommand* Command() const { return GetCommand(); }
};

class MediaFragmentTrack : public TimedContainer {
public:
    MediaFragmentTrack(Source* owner, TimedContainer* parent);
    ~MediaFragmentTrack() override;
    bool UpdateTo(std::uint64_t t, std::uint64_t cut = 0) override;
    AssetTrack* GetAsset(const NameHandle& name);
    EffectTrack* GetEffect(const NameHandle& name);

    PMap<NameHandle, AssetTrack> assets;
    PMap<NameHandle, EffectTrack> effects;
    TimedContainer* parent;
};

class MediaTrack : public SectionBase {
public:
    explicit MediaTrack(Source* owner);
    ~MediaTrack() override;
    bool UpdateTo(std::uint64_t t, std::uint64_t cut = 0) override;
    MediaFragmentTrack* GetFragment(const NameHandle& name);
    MediaFragmentTrack* FindFragment(const NameHandle& name);

    PMap<NameHandle, MediaFragmentTrack> fragments;
};

// --- devices -------------------------------------------------------------------

class DeviceFragmentTrack;

struct EffectRender {
    std::uint32_t effect = 0;         // effect track serial
    std::uint32_t commandSerial = 0;  // identifier sent (the command in force)
    NameHandle effectName;            // first name of the command's value
    PDeque<NameHandle> values;
    friend bool operator==(const EffectRender& a, const EffectRender& b) {
        return a.effect == b.effect && a.values == b.values;
    }
};

struct StateRender {
    NameHandle state;
    std::uint32_t asset = 0;  // asset track serial, 0: none
    AssetTrack* assetTrack = nullptr;  // valid only while the descriptor is being built
    PDeque<NameHandle> values;
    PDeque<EffectRender> effects;
    friend bool operator==(const StateRender& a, const StateRender& b) {
        return a.state == b.state && a.asset == b.asset && a.values == b.values && a.effects == b.effects;
    }
};

// What a device renders. Identities are serials, so a descriptor kept from an
// earlier tick never compares equal to a new thing at a reused address.
struct DeviceCommand {
    std::uint32_t device = 0;
    std::uint32_t capability = 0;
    std::uint32_t object = 0;
    PDeque<StateRender> entries;
    friend bool operator==(const DeviceCommand& a, const DeviceCommand& b) {
        return a.device == b.device && a.capability == b.capability && a.object == b.object &&
               a.entries == b.entries;
    }
};

class CapabilityTrack : public TimedContainer {
public:
    CapabilityTrack(Source* owner, DeviceFragmentTrack* parent);
    ~CapabilityTrack() override;
    void TurnOff() override;
    void TurnOn() override;
    void SetCurrent(EngineCommand* command) override;
    AddCapabilityCommand* Command() const { return static_cast<AddCapabilityCommand*>(Current()); }
    DeviceTrack* Device() const;

    // Job distribution.
    void Match(ObjectTrack* object, struct Job& proposal);
    void GiveJob(const struct Job& job);
    void ReleaseJob();
    void Rematch(SpaceLocation* location);

    DeviceFragmentTrack* fragment;
    SpaceLocation* jobEntry = nullptr;
    ObjectTrack* jobObject = nullptr;
    PDeque<NameHandle> jobStates;
    std::uint32_t jobPriority = kNoPriority;
    std::uint32_t lastObject = 0;  // serial of the latest job's object
    std::uint8_t dirty = 0;

private:
    void LeaveRegistry();
    bool placed_ = false;
};

class DeviceFragmentTrack : public TimedContainer {
public:
    DeviceFragmentTrack(Source* owner, DeviceTrack* parent);
    ~DeviceFragmentTrack() override;
    bool UpdateTo(std::uint64_t t, std::uint64_t cut = 0) override;
    CapabilityTrack* GetCapability(const NameHandle& name);

    PMap<NameHandle, CapabilityTrack> capabilities;
    DeviceTrack* parent;
};

class DeviceTrack : public SectionBase {
public:
    explicit DeviceTrack(Source* owner);
    ~DeviceTrack() override;
    bool UpdateTo(std::uint64_t t, std::uint64_t cut = 0) override;
    DeviceFragmentTrack* GetFragment(const NameHandle& name);
    DeviceFragmentTrack* FindFragment(const NameHandle& name);

    void AddCapability(CapabilityTrack* capability);
    void RemoveCapability(CapabilityTrack* capability);

    // Declared before the fragments, so they outlive them.
    PSet<CapabilityTrack*, BySerial<CapabilityTrack>> capabilities;
    DeviceCommand lastSent;
    std::uint8_t dirty = 1;
    PMap<NameHandle, DeviceFragmentTrack> fragments;
};

}  // namespace Sorn_Engine_ns
