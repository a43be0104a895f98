// The effect engine core: sources, spaces, installed scripts and the per-tick
// work, driven by the engine program (connection manager, callbacks, parse
// queue, scheduling loop) under its engine mutex. Nothing here takes a lock,
// starts a thread or touches the client interface library: connections come
// in through the seam of Connections.h. See doc/design/EngineCore.md.
#pragma once

#include "engine/core/Connections.h"

#include <cstdint>
#include <memory>

namespace Sorn_Engine_ns {

class EngineState;
class Source;
class ScriptInstallCommand;

class EngineCore {
public:
    EngineCore();
    ~EngineCore();  // destroys every space and source (devices get their off message)
    EngineCore(const EngineCore&) = delete;
    EngineCore& operator=(const EngineCore&) = delete;

    // A new source for a connection, not yet attached; null when the pool has
    // no room (the caller then releases the connection itself). From here the
    // source owns the connection and releases it when it is destroyed.
    Source* CreateApplicationSource(ApplicationConnection* connection, ConnectionCounter* counter);
    Source* CreateDeviceSource(DeviceConnection* connection);

    // Attaches an application source to the space of `spaceId`, creating the
    // space; false when the space cannot be made (the source is left as it is).
    bool AttachApplication(Source* source, std::uint16_t spaceId, std::uint64_t epoch);
    // Attaches a device source to an existing space; false when there is none.
    bool AttachDevice(Source* source, std::uint16_t spaceId);
    // Removes the source from its space and destroys it (also one never attached).
    void DestroySource(Source* source);

    // Waits without a time-out until the source is attached (for request
    // handlers, outside the engine mutex).
    static void WaitAttached(Source* source);
    static bool IsAttached(const Source* source);
    static std::uint64_t Epoch(const Source* source);
    static std::uint16_t SpaceId(const Source* source);

    // Request work, under the engine mutex.
    void Freeze(Source* source, bool freeze);
    void Suspend(Source* source, bool suspend);
    // Source clock := time (an application time; the caller checked it is not
    // before the epoch, and passes time - epoch).
    void SetTime(Source* source, std::uint64_t sourceTime);
    // The source clock brought up to date: its local time (add the epoch for
    // the application's time).
    std::uint64_t CurrentTime(Source* source);
    // False, and nothing changed, for a zero denominator; a zero numerator
    // stands the source clock still.
    bool SetSpeed(Source* source, std::uint16_t numerator, std::uint16_t denominator);

    // Installs a parsed script (the parse worker, under the engine mutex).
    void Install(ScriptInstallCommand& command);

    // One round of the scheduling loop at `now` (the platform clock): advance
    // every space and source through every event time to now, then update
    // the devices. Throws the C strings of the per-tick stages.
    void Round(std::uint64_t now);
    void AdvanceAll(std::uint64_t now);
    void UpdateDevices();

    EngineState& State() { return *state_; }

private:
    std::unique_ptr<EngineState> state_;
};

}  // namespace Sorn_Engine_ns
