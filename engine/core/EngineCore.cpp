/*
 * Turns the engine program's calls into work on a Source or on the one EngineState held here. A
 * source is created unattached, then attached to a space, and from then on is reached through
 * either. Changes to its clock are followed by a notice to the source, while Round drives all
 * spaces and devices through the state.
 */
#include "engine/core/EngineCore.h"

#include "engine/core/ScriptInstaller.h"
#include "engine/core/internal/EngineState.h"
#include "engine/core/internal/Source.h"
#include "engine/runtime/Factory.h"

namespace Sorn_Engine_ns {

EngineCore::EngineCore() : state_(std::make_unique<EngineState>()) {}
// Defined here because unique_ptr needs the complete EngineState to delete it, and the header only
// declares that class.
EngineCore::~EngineCore() = default;

Source* EngineCore::CreateApplicationSource(ApplicationConnection* connection, ConnectionCounter* counter) {
    Source* s = Factory<Source>::Create(state_.get());
    if (!s) return nullptr;
    s->application = connection;
    s->manager = counter;
    return s;
}

Source* EngineCore::CreateDeviceSource(DeviceConnection* connection) {
    Source* s = Factory<Source>::Create(state_.get());
    if (!s) return nullptr;
    s->device = connection;
    return s;
}

bool EngineCore::AttachApplication(Source* source, std::uint16_t spaceId, std::uint64_t epoch) {
    Space* space = state_->GetSpace(spaceId);
    if (!space) return false;
    source->Attach(epoch, space);
    return true;
}

bool EngineCore::AttachDevice(Source* source, std::uint16_t spaceId) {
    Space* space = state_->FindSpace(spaceId);
    if (!space) return false;
    // A device brings no epoch, so 0 is passed.
    source->Attach(0, space);
    return true;
}

void EngineCore::DestroySource(Source* source) {
    if (!source) return;
    // An attached source is left wholly to its space; destroying it here as well would free it
    // twice.
    if (Space* space = source->GetSpace())
        space->RemoveSource(source);
    else
        Factory<Source>::Destroy(source);
}

void EngineCore::WaitAttached(Source* source) { source->ready.Wait(Sorn_Sys::WaitEvent::WE_INFINITE); }
bool EngineCore::IsAttached(const Source* source) { return source->GetSpace() != nullptr; }
std::uint64_t EngineCore::Epoch(const Source* source) { return source->epoch; }
std::uint16_t EngineCore::SpaceId(const Source* source) {
    return source->GetSpace() ? source->GetSpace()->Id() : 0xFFFF;
}

void EngineCore::Freeze(Source* source, bool freeze) {
    if (freeze)
        source->Freeze();
    else
        source->Unfreeze();
}

void EngineCore::Suspend(Source* source, bool suspend) {
    if (suspend)
        source->Suspend();
    else
        source->Resume();
}

void EngineCore::SetTime(Source* source, std::uint64_t sourceTime) {
    source->clock.SetTime(sourceTime);
    // Comes after the clock is set, so the source reacts to the new time.
    source->ClockChanged();
}

std::uint64_t EngineCore::CurrentTime(Source* source) {
    source->clock.Update();
    return source->clock.Local();
}

bool EngineCore::SetSpeed(Source* source, std::uint16_t numerator, std::uint16_t denominator) {
    // The cast keeps the bits but makes the numerator signed: 0xFFFE over 1 reaches the clock as
    // -2 over 1.
    if (!source->clock.SetSpeed(static_cast<std::int16_t>(numerator), denominator)) return false;
    source->ClockChanged();
    return true;
}

void EngineCore::Install(ScriptInstallCommand& command) { InstallScript(command, *state_); }

void EngineCore::Round(std::uint64_t now) {
    // Spaces go first, so devices are updated from the state reached at `now`.
    AdvanceAll(now);
    UpdateDevices();
}

void EngineCore::AdvanceAll(std::uint64_t now) { state_->AdvanceAll(now); }
void EngineCore::UpdateDevices() { state_->UpdateDevices(); }

}  // namespace Sorn_Engine_ns
