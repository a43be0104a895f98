// A source: the engine's record of one application's or one device's
// connection, with its clock, its tracks and the indexes the per-tick step walks.
#pragma once

#include "engine/core/Connections.h"
#include "engine/core/internal/Pooled.h"
#include "engine/core/internal/Ref.h"
#include "engine/core/internal/Tracks.h"
#include "engine/runtime/EngineClock.h"
#include "platform/WaitEvent.h"

#include <cstdint>

namespace Sorn_Engine_ns {

class EngineState;
class Space;

class Source {
public:
    explicit Source(EngineState* engine);
    ~Source();
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    void Attach(std::uint64_t epoch, Space* space);
    void Freeze();
    void Unfreeze();
    void Suspend();
    void Resume();
    bool IsHeld() const { return freezeCount != 0 || suspendCount != 0; }
    // The clock was set or its speed changed: the source-to-wall mapping that
    // event timing reads is another one, so no object may skip its next
    // evaluation on what the old mapping let it conclude.
    void ClockChanged();

    // Stepping (per-tick event processing).
    void AdvanceTo(std::uint64_t target);
    void StepTo(std::uint64_t target);
    // Removes now what `what` names, up to `time`; an entry at `time` itself
    // goes when it was inserted before `cut` (see TimedContainer::UpdateTo).
    void Retract(const Ref& what, std::uint64_t time, std::uint64_t cut);
    // A retraction issued now, carried out when the source reaches `time`:
    // it takes what is there at `time` by now, not what is inserted later.
    void ScheduleRetract(std::uint64_t time, const Ref& what);

    ExperienceTrack* GetExperience(const NameHandle& name);
    MediaTrack* GetMedia(const NameHandle& name);
    DeviceTrack* GetDevice(const NameHandle& name);
    ExperienceTrack* FindExperience(const NameHandle& name);
    MediaTrack* FindMedia(const NameHandle& name);
    DeviceTrack* FindDevice(const NameHandle& name);

    std::uint32_t Serial() const { return serial_; }
    EngineState* Engine() const { return engine_; }
    Space* GetSpace() const { return space_; }

    // Parent lookups of the engine commands (none creates anything).
    static Source* FindSource(EngineState& engine, const Ref& target);
    static DeviceTrack* FindDevice(EngineState& engine, const Ref& target);
    static MediaTrack* FindMedia(EngineState& engine, const Ref& target);
    static ExperienceTrack* FindExperience(EngineState& engine, const Ref& target);
    static DeviceFragmentTrack* FindDeviceFragment(EngineState& engine, const Ref& target);
    static MediaFragmentTrack* FindMediaFragment(EngineState& engine, const Ref& target);
    static ExperienceFragmentTrack* FindExperienceFragment(EngineState& engine, const Ref& target);

    EngineClock clock;
    std::uint64_t currentTime = 0;
    std::uint64_t nextEvent = kNever;
    std::uint64_t previousEvent = kNever;
    struct PendingRetract {
        Ref what;
        std::uint64_t cut;
    };
    PMultiMap<std::uint64_t, PendingRetract> pendingRetracts;
    TrackIndex startIndex;
    TrackIndex endIndex;
    PSet<ObjectTrack*, BySerial<ObjectTrack>> activeObjects;
    ConnectionCounter* manager = nullptr;
    ApplicationConnection* application = nullptr;
    DeviceConnection* device = nullptr;
    std::uint64_t epoch = kNever;
    Sorn_Sys::WaitEvent ready{nullptr, false, true};
    PMap<NameHandle, ExperienceTrack> experiences;
    PMap<NameHandle, MediaTrack> media;
    PMap<NameHandle, DeviceTrack> devices;
    std::uint32_t freezeCount = 0;
    std::uint32_t suspendCount = 0;

    // Set when a track enters, moves in or leaves the start index, or loses
    // its command in force: the next step walks the whole index. Otherwise a
    // step forwards visits only the entries it passes.
    bool startIndexChanged = true;
    std::uint64_t lastStep = kNever;

    // A device section that rendered something was retracted whole: the
    // device is owed the message that it renders nothing (sent once, in the
    // next device pass).
    bool offOwed = false;

    // A device whose stream could not be opened is left alone until then
    // (engine-clock ms), so one stuck device cannot stall every round.
    std::uint64_t deviceRetryAt = 0;
    std::uint32_t deviceBackoffMs = 0;

private:
    friend class Space;
    EngineState* engine_;
    Space* space_ = nullptr;
    std::uint32_t serial_;
};

// Sends one device-command message to the source's device; false when the
// source has no device, or the stream cannot be opened, written in full or sent
// (a message that was not written in full is cancelled, never sent).
bool DeviceSend(Source* source, const void* data, std::uint32_t length);
// The message that a device renders nothing: on = 0, no target.
bool DeviceSendOff(Source* source);

}  // namespace Sorn_Engine_ns
