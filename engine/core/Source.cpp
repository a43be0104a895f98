#include "engine/core/internal/Source.h"

#include "engine/core/internal/EngineState.h"
#include "engine/core/internal/Space.h"
#include "engine/core/internal/Stepping.h"

namespace Sorn_Engine_ns {

namespace {
// How long a device stream may be waited for while the engine mutex is held.
constexpr std::uint32_t kBeginCommandWaitMs = 20;
// With the begin wait, one DeviceSend is given at most 20 + 100 + 100 = 220 ms: a write is
// followed by either Send or Cancel, not both.
constexpr std::uint32_t kWriteTimeoutMs = 100;
constexpr std::uint32_t kSendTimeoutMs = 100;
const std::uint8_t kOffMessage[6] = {0x00, 0x00, 0x02, 0x00, 0x00, 0x00};
}  // namespace

Source::Source(EngineState* engine) : engine_(engine), serial_(engine->sourceSerials.Take()) {}

Source::~Source() {
    if (application) application->ClearCallbacks();
    if (device) {
        device->ClearCallbacks();
        DeviceSendOff(this);
    }
    // The tracks go before the indexes they sit in: each takes itself out.
    pendingRetracts.clear();
    media.clear();
    devices.clear();
    experiences.clear();
    endIndex.clear();
    startIndex.clear();
    activeObjects.clear();
    bool hadApplication = application != nullptr;
    if (application) application->Release();
    if (device) device->Release();
    application = nullptr;
    device = nullptr;
    if (hadApplication && manager) manager->ConnectionRemoved();
    engine_->sourceSerials.Give(serial_);
}

// Registers the source under its serial and hangs its clock below the space's clock at local time
// 0. Ready is signalled last, so a waiter finds the source fully attached.
void Source::Attach(std::uint64_t e, Space* s) {
    space_ = s;
    epoch = e;
    s->sources[serial_] = this;
    if (application && s->applicationSources != 0xFFFFFFFF) ++s->applicationSources;
    clock.SetParent(&s->clock);
    clock.SetTime(0);
    currentTime = 0;
    ready.Signal();
}

void Source::ClockChanged() {
    // Every object is evaluated afresh at the next step, even at the time it
    // was last evaluated at, and the next round steps every level.
    for (ObjectTrack* object : activeObjects) {
        object->stableUntil = 0;
        object->time = kNever;
    }
    engine_->installedSinceStep = true;
}

// Holds nest, and the count stops at its maximum instead of wrapping. Unlike Suspend, a freeze
// turns nothing off.
void Source::Freeze() {
    if (freezeCount != 0xFFFFFFFF) ++freezeCount;
    startIndexChanged = true;
}

namespace {
template <class F>
void ForEachIndexed(Source& source, F f) {
    // The walk may not change the index it walks.
    PVector<TimedContainer*> tracks;
    tracks.reserve(source.startIndex.size());
    for (auto& [time, track] : source.startIndex) tracks.push_back(track);
    for (TimedContainer* t : tracks) f(*t);
}
}  // namespace

// Only the call that brings the count to zero acts: after two freezes the first unfreeze changes
// nothing. Each indexed track then catches up with what fell due during the hold.
void Source::Unfreeze() {
    if (!freezeCount) return;
    if (--freezeCount) return;
    startIndexChanged = true;
    ForEachIndexed(*this, [&](TimedContainer& t) { t.ApplyFirst(currentTime); });
}

void Source::Suspend() {
    if (suspendCount != 0xFFFFFFFF) ++suspendCount;
    startIndexChanged = true;
    if (suspendCount != 1) return;
    ForEachIndexed(*this, [](TimedContainer& t) { t.TurnOff(); });
}

void Source::Resume() {
    if (!suspendCount) return;
    if (--suspendCount) return;
    startIndexChanged = true;
    // TurnOn must come before ApplyFirst: when the first entry is already the current command,
    // ApplyFirst returns at once and would leave it off.
    ForEachIndexed(*this, [&](TimedContainer& t) {
        t.TurnOn();
        t.ApplyFirst(currentTime);
    });
}

namespace {
template <class Map>
typename Map::mapped_type* GetTrack(Map& map, const NameHandle& name, Source* owner) {
    try {
        return &map.try_emplace(name, owner).first->second;
    } catch (...) {
        return nullptr;
    }
}
template <class Map>
typename Map::mapped_type* FindTrack(Map& map, const NameHandle& name) {
    auto it = map.find(name);
    return it == map.end() ? nullptr : &it->second;
}
}  // namespace

ExperienceTrack* Source::GetExperience(const NameHandle& name) { return GetTrack(experiences, name, this); }
MediaTrack* Source::GetMedia(const NameHandle& name) { return GetTrack(media, name, this); }
DeviceTrack* Source::GetDevice(const NameHandle& name) { return GetTrack(devices, name, this); }
ExperienceTrack* Source::FindExperience(const NameHandle& name) { return FindTrack(experiences, name); }
MediaTrack* Source::FindMedia(const NameHandle& name) { return FindTrack(media, name); }
DeviceTrack* Source::FindDevice(const NameHandle& name) { return FindTrack(devices, name); }

Source* Source::FindSource(EngineState& engine, const Ref& target) {
    Space* space = engine.FindSpace(target.spaceId);
    return space ? space->FindSource(target.sourceId) : nullptr;
}
DeviceTrack* Source::FindDevice(EngineState& engine, const Ref& target) {
    // The kind is checked first, so a reference to a media or an experience of the same name finds
    // no device.
    Source* s = target.kind == kRefDevice ? FindSource(engine, target) : nullptr;
    return s ? s->FindDevice(target.name) : nullptr;
}
MediaTrack* Source::FindMedia(EngineState& engine, const Ref& target) {
    Source* s = target.kind == kRefMedia ? FindSource(engine, target) : nullptr;
    return s ? s->FindMedia(target.name) : nullptr;
}
ExperienceTrack* Source::FindExperience(EngineState& engine, const Ref& target) {
    Source* s = target.kind == kRefExperience ? FindSource(engine, target) : nullptr;
    return s ? s->FindExperience(target.name) : nullptr;
}
DeviceFragmentTrack* Source::FindDeviceFragment(EngineState& engine, const Ref& target) {
    DeviceTrack* d = FindDevice(engine, target);
    return d ? d->FindFragment(target.itemName) : nullptr;
}
MediaFragmentTrack* Source::FindMediaFragment(EngineState& engine, const Ref& target) {
    MediaTrack* m = FindMedia(engine, target);
    return m ? m->FindFragment(target.itemName) : nullptr;
}
ExperienceFragmentTrack* Source::FindExperienceFragment(EngineState& engine, const Ref& target) {
    ExperienceTrack* e = FindExperience(engine, target);
    return e ? e->FindFragment(target.itemName) : nullptr;
}

// --- stepping ----------------------------------------------------------------

void Source::AdvanceTo(std::uint64_t target) {
    AdvanceLevel(*this, target, clock.ToParent(currentTime));
    // A script installed since the last step forces a step even when the time has not moved.
    if (clock.ToParent(currentTime) != target || engine_->installedSinceStep) StepTo(target);
}

void Source::StepTo(std::uint64_t target) {
    const std::uint64_t L = clock.ToLocal(target);
    currentTime = L;
    // Behind counts only event times strictly before L, so that a step back
    // to one of them does not find the same time behind again.
    std::uint64_t behind = kNever, ahead = kNever;
    auto runDueRetracts = [&] {
        while (!pendingRetracts.empty() && pendingRetracts.begin()->first <= L) {
            auto node = pendingRetracts.extract(pendingRetracts.begin());
            Retract(node.mapped().what, node.key(), node.mapped().cut);
        }
    };
    runDueRetracts();

    if (startIndexChanged || !Defined(lastStep) || L < lastStep) {
        startIndexChanged = false;
        for (auto& [time, track] : startIndex) {
            if (time <= L) {
                if (time < L) NoteBehind(behind, time);
                if (!track->Current()) track->ApplyFirst(time);
            } else {
                NoteAhead(ahead, time);
                if (track->Current()) track->ApplyFirst(L);
            }
        }
    } else {
        // Nothing changed in the index since the last step and time moved
        // forwards: every entry up to the last step is in force (or its owner
        // was held, which a full walk after the hold puts right), and every
        // entry after L is out of force. Only the entries passed now can change.
        auto from = startIndex.upper_bound(lastStep);
        auto to = startIndex.upper_bound(L);
        for (auto it = from; it != to; ++it)
            if (!it->second->Current()) it->second->ApplyFirst(it->first);
        auto below = startIndex.lower_bound(L);
        if (below != startIndex.begin()) NoteBehind(behind, std::prev(below)->first);
        if (to != startIndex.end()) NoteAhead(ahead, to->first);
    }
    lastStep = L;

    // Turning an event on or off leaves the end index as it is. A freeze
    // holds which entry is in force, not the time, so a frozen source's
    // events still end and come back; a suspended source's stay off as the
    // suspension left them until it resumes.
    const bool suspended = suspendCount != 0;
    for (auto& [time, track] : endIndex) {
        if (time <= L) {
            if (time < L) NoteBehind(behind, time);
            if (!suspended && !track->IsOff()) track->TurnOff();
        } else {
            NoteAhead(ahead, time);
            if (!suspended && track->IsOff() && track->Current()) track->TurnOn();
        }
    }

    for (ObjectTrack* object : activeObjects) object->AdvanceTo(L);

    runDueRetracts();
    if (!pendingRetracts.empty()) NoteAhead(ahead, pendingRetracts.begin()->first);
    EventBounds(clock, behind, ahead, nextEvent, previousEvent);
}

void Source::ScheduleRetract(std::uint64_t time, const Ref& what) {
    // The counter is the cut: at 7, commands numbered 0 to 6 were there before the retraction, and
    // the next one inserted gets 7 and survives at an equal time.
    pendingRetracts.emplace(time, PendingRetract{what, engine_->insertions});
}

namespace {
bool RendersSomething(const DeviceTrack& device) { return device.lastSent.object != 0; }
bool RendersSomething(const TimedContainer&) { return false; }
}  // namespace

void Source::Retract(const Ref& what, std::uint64_t time, std::uint64_t cut) {
    auto retractIn = [&](auto& map, bool dropEmptySection) {
        auto it = map.find(what.name);
        if (it == map.end()) return;
        auto& section = it->second;
        if (what.itemName.Empty()) {
            // Read before the update: the capabilities that go with it forget it.
            const bool rendering = RendersSomething(section);
            if (section.UpdateTo(time, cut)) {
                // A device section that goes while it renders leaves nobody to
                // tell the device; the source tells it once, in the device pass.
                if (rendering) offOwed = true;
                map.erase(it);
                return;
            }
        } else {
            auto f = section.fragments.find(what.itemName);
            if (f != section.fragments.end() && f->second.UpdateTo(time, cut)) section.fragments.erase(f);
        }
        if (dropEmptySection && section.fragments.empty()) map.erase(it);
    };
    switch (what.kind) {
        case kRefDevice: retractIn(devices, false); break;
        case kRefMedia: retractIn(media, true); break;
        case kRefExperience: retractIn(experiences, true); break;
        default: break;
    }
}

// --- device sends ----------------------------------------------------------------

bool DeviceSendOff(Source* source) { return DeviceSend(source, kOffMessage, sizeof kOffMessage); }

bool DeviceSend(Source* source, const void* data, std::uint32_t length) {
    if (!source || source->application || !source->device) return false;
    DeviceCommandStream* stream = nullptr;
    int status = source->device->BeginCommand(&stream, kBeginCommandWaitMs);
    if (status != kStatusOk || !stream) {
        if (stream) stream->Release();
        return false;
    }
    std::uint32_t written = 0;
    status = source->device->Write(stream, data, length, &written, kWriteTimeoutMs);
    bool ok = status == kStatusOk && written == length;
    if (ok)
        ok = stream->Send(kSendTimeoutMs) == kStatusOk;
    else
        stream->Cancel(kSendTimeoutMs);  // a part of a message is never sent
    stream->Release();
    return ok;
}

}  // namespace Sorn_Engine_ns
