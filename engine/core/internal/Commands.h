// Engine commands: one parsed element of a script carried into the live
// model. Each lives in the memory pool, made by its kind's factory; executing
// it hands it to the timed track of its name under its parent, which owns it
// from then on (a retraction destroys itself).
#pragma once

#include "engine/core/internal/Pooled.h"
#include "engine/core/internal/Ref.h"
#include "engine/runtime/ScriptTime.h"

#include <cstdint>

namespace Sorn_Engine_ns {

class EngineState;

// Priority words per importance class (0 to 15; other values are masked to
// 4 bits). Classes 14 and 15 read as 6 and 7.
std::uint32_t CommandPriority(std::uint32_t importanceClass);

class EngineCommand {
public:
    virtual ~EngineCommand() = default;
    // Runs once; afterwards the caller must not touch the command again.
    virtual void Execute(EngineState& engine, const ScriptTime& time) = 0;
    // Destructs through the kind's factory.
    virtual void Destroy() = 0;

    NameHandle name;
    Ref target;
    std::uint32_t priority = 0;
    std::uint32_t importanceClass = 0;
    // Kept by the track that owns the command: true while it is one of the
    // track's entries (a command in force may have left them, see Tracks).
    bool isEntry = false;
    // Order of insertion into a track (EngineState::insertions): a retraction
    // at the same time as an entry drops it only when it was inserted before
    // the retraction was issued.
    std::uint64_t inserted = 0;

protected:
    // Step 1 of every Execute but a retraction's.
    void ApplyClass() { priority = (priority & 0x0FFFFFFEu) | CommandPriority(importanceClass); }
};

template <class Self>
class CommandOf : public EngineCommand {
public:
    void Destroy() override;
};

struct TimingCondition {
    std::uint64_t minElapsed = kNever;
    std::uint64_t maxElapsed = kNever;
    std::uint64_t dayFrom = kNever;
    std::uint64_t dayTo = kNever;
    PDeque<NameHandle> eventsOn;
    PDeque<NameHandle> eventsOff;
    // "after forever": the condition can never hold.
    bool never = false;
};

struct WhenRule {
    PVector<TimingCondition> conditions;
    PDeque<LocationKey> locations;
    PDeque<NameHandle> states;
    std::uint32_t priorityAdjust = 0;
};

struct ActionEvent {
    NameHandle name;
    std::uint64_t duration = kNever;
};

struct ActionBlock {
    PDeque<Ref> retracts;
    PVector<ActionEvent> events;
    bool Empty() const { return retracts.empty() && events.empty(); }
};

class AddExperienceCommand : public CommandOf<AddExperienceCommand> {
public:
    void Execute(EngineState& engine, const ScriptTime& time) override;
};
class AddExperienceFragmentCommand : public CommandOf<AddExperienceFragmentCommand> {
public:
    void Execute(EngineState& engine, const ScriptTime& time) override;
};
class AddMediaCommand : public CommandOf<AddMediaCommand> {
public:
    void Execute(EngineState& engine, const ScriptTime& time) override;
};
class AddMediaFragmentCommand : public CommandOf<AddMediaFragmentCommand> {
public:
    void Execute(EngineState& engine, const ScriptTime& time) override;
};
class AddDeviceCommand : public CommandOf<AddDeviceCommand> {
public:
    void Execute(EngineState& engine, const ScriptTime& time) override;
};
class AddDeviceFragmentCommand : public CommandOf<AddDeviceFragmentCommand> {
public:
    void Execute(EngineState& engine, const ScriptTime& time) override;
};

class AddObjectCommand : public CommandOf<AddObjectCommand> {
public:
    void Execute(EngineState& engine, const ScriptTime& time) override;

    std::uint64_t absoluteStart = kNever;
    std::uint64_t absoluteEnd = kNever;
    std::uint64_t dayStart = kNever;
    std::uint64_t dayEnd = kNever;
    std::uint64_t issueTime = kNever;
    PDeque<LocationKey> locations;
    PDeque<NameHandle> states;
    PVector<WhenRule> whenRules;
    std::uint32_t repeatCount = 0xFFFFFFFF;
    PVector<TimingCondition> untilConditions;
    PVector<std::uint64_t> gaps;
    ActionBlock startActions, atEnd, atGap, resumeActions;
};

class AddEventRefCommand : public CommandOf<AddEventRefCommand> {
public:
    void Execute(EngineState& engine, const ScriptTime& time) override;
    std::uint64_t start = kNever;
    std::uint64_t duration = kNever;
    std::uint64_t EndTime() const { return SatAdd(start, duration); }
};

class AddAssetCommand : public CommandOf<AddAssetCommand> {
public:
    void Execute(EngineState& engine, const ScriptTime& time) override;
    PDeque<NameHandle> types, states, values;
    std::uint8_t notShareable = 0;  // stored, read by nothing
};

class AddEffectCommand : public CommandOf<AddEffectCommand> {
public:
    AddEffectCommand();
    ~AddEffectCommand() override;
    void Execute(EngineState& engine, const ScriptTime& time) override;
    // The effect's identifier in device commands.
    std::uint32_t Serial() const { return serial_; }
    void SetSerial(SerialSet* owner);

    PDeque<NameHandle> types, states, value, parameters;
    std::uint8_t flag = 0;

private:
    std::uint32_t serial_ = 0;
    SerialSet* serialOwner_ = nullptr;
};

class AddCapabilityCommand : public CommandOf<AddCapabilityCommand> {
public:
    void Execute(EngineState& engine, const ScriptTime& time) override;
    PDeque<NameHandle> types;
    PDeque<LocationKey> locations;
    PDeque<NameHandle> effects;
};

class RetractCommand : public CommandOf<RetractCommand> {
public:
    void Execute(EngineState& engine, const ScriptTime& time) override;
    Ref what;
};

}  // namespace Sorn_Engine_ns
