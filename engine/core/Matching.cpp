/*
 * Decides which object each capability of a location serves, by comparing priority words in which
 * the smaller one wins. JobDistribution takes a dirty location, ranks its objects, lets Match
 * improve one proposal for each capability and hands the results to GiveJob. Match adjusts an
 * object's word by the assets and effects that the named entry of the capability's first type
 * offers for its states. GiveJob and ReleaseJob keep the current job and the capability's place in
 * the named entries in step, so that a change of media can find the capabilities it concerns.
 * Rematch closes the circle by marking their locations dirty again.
 */
#include "engine/core/internal/Matching.h"

#include "engine/core/internal/Source.h"
#include "engine/core/internal/Space.h"
#include "engine/core/internal/Stage.h"

namespace Sorn_Engine_ns {

void JobDistribution(SpaceLocation& location) {
    if (!location.dirty) return;
    // Cleared before the work, so a mark set while jobs are being given is kept for a later call.
    location.dirty = 0;
    if (location.capabilities.empty()) return;
    Space* space = location.GetSpace();

    PMultiMap<std::uint32_t, ObjectTrack*, PriorityOrder> objects;
    Stage("Objectlist Creation.", [&] {
        const std::uint32_t limit = space->TopPriority(kExperiencePriorities);
        for (ObjectTrack* o : location.objects) {
            std::uint32_t p = o->EffectivePriority();
            // The limit itself is admitted: an object drops out only if the limit ranks strictly
            // before its word.
            if (!PriorityLess(limit, p)) objects.emplace(p, o);
        }
    });
    if (objects.empty()) return;

    // Ordered by serial, so capabilities are handled in the same order whatever their addresses
    // are.
    PMap<CapabilityTrack*, Job, BySerial<CapabilityTrack>> proposals;
    Stage("CapabilityList Creation.", [&] {
        const std::uint32_t limit = space->TopPriority(kDevicePriorities);
        for (CapabilityTrack* c : location.capabilities) {
            std::uint32_t p = c->Current() ? c->Current()->priority : kNoPriority;
            if (!PriorityLess(limit, p)) proposals[c].location = &location;
        }
    });
    if (proposals.empty()) return;

    Stage("Object Matching.", [&] {
        // Objects come best first, and a proposal gives way only to a strictly better word, so of
        // two equal ones the earlier stays unless the later is the current job.
        for (auto& [p, object] : objects)
            for (auto& [capability, job] : proposals) capability->Match(object, job);
    });
    Stage("Give Jobs.", [&] {
        for (auto& [capability, job] : proposals) capability->GiveJob(job);
    });
}

// An asset or effect found takes 0x1000 off the word, a missing one adds 0x100. An object with
// "red" and "fast", where red has just an asset and fast just the effect "strobe", gets -0x1000 +
// 0x100 + 0x100 - 0x1000 = -0x1E00 from a capability with that one effect.
void CapabilityTrack::Match(ObjectTrack* object, Job& proposal) {
    if (!object) return;
    Job candidate;
    candidate.location = proposal.location;
    candidate.object = object;
    candidate.states = object->StateNames();
    std::uint32_t p = object->EffectivePriority();
    // Compared by serial because an address may be reused by a new object. ReleaseJob leaves
    // lastObject alone, so an object that returns still has this lead.
    if (object->Serial() == lastObject) p -= 0x10000;

    AddCapabilityCommand* command = Command();
    Space* space = OwnerSpace();
    // A capability declared without a type matches nothing.
    NamedEntry* entry = (command && !command->types.empty() && space) ? space->FindNamedEntry(command->types.front())
                                                                      : nullptr;
    bool anyAsset = false;
    if (entry) {
        for (const NameHandle& state : candidate.states) {
            if (entry->BestAsset(state)) {
                p -= 0x1000;
                anyAsset = true;
            } else {
                p += 0x100;
            }
            for (const NameHandle& effect : command->effects) {
                if (entry->BestEffect(state, effect))
                    p -= 0x1000;
                else
                    p += 0x100;
            }
        }
    }
    // Effects alone are not enough; without an asset for at least one state the object is no
    // candidate.
    if (anyAsset) {
        candidate.priority = p;
        if (PriorityLess(p, proposal.priority) || (proposal.priority == p && object == jobObject))
            proposal = candidate;
        // Refreshes the states and the word of the running job at once, so that GiveJob later
        // measures a rival against the present word and not an outdated one.
        if (object == jobObject) GiveJob(candidate);
        return;
    }
    if (object == jobObject) ReleaseJob();
}

void CapabilityTrack::LeaveRegistry() {
    Space* space = OwnerSpace();
    AddCapabilityCommand* command = Command();
    if (!space || !command) return;
    for (const NameHandle& type : command->types)
        if (NamedEntry* entry = space->FindNamedEntry(type)) entry->RemoveCapability(this);
}

// A different object must be strictly better than the current one; the current object is accepted
// with any word, which is how its job is refreshed.
void CapabilityTrack::GiveJob(const Job& job) {
    if (!job.object || job.states.empty()) return;
    if (job.object != jobObject && !PriorityLess(job.priority, jobPriority)) return;
    LeaveRegistry();
    jobEntry = job.location;
    jobObject = job.object;
    jobStates = job.states;
    jobPriority = job.priority;
    lastObject = job.object->Serial();
    if (DeviceTrack* device = Device()) device->dirty = 1;
    dirty = 1;
    Space* space = OwnerSpace();
    AddCapabilityCommand* command = Command();
    if (!space || !command) return;
    // AddCapability reads jobObject and jobStates, so the new job must be stored before this.
    for (const NameHandle& type : command->types)
        if (NamedEntry* entry = space->GetNamedEntry(type)) entry->AddCapability(this);
}

void CapabilityTrack::ReleaseJob() {
    if (!jobObject && jobStates.empty()) return;
    LeaveRegistry();
    jobEntry = nullptr;
    jobObject = nullptr;
    jobPriority = kNoPriority;
    jobStates.clear();
    // The device is disturbed only if what it was last sent came from this capability, or from
    // none.
    if (DeviceTrack* device = Device())
        if (device->lastSent.capability == Serial() || device->lastSent.capability == 0) device->dirty = 1;
    dirty = 1;
}

// With a location, a job from that location is given up and a capability working for another is
// left alone. With null the job is kept, and the next matching decides about it. Either way all of
// the capability's locations are invalidated, since the next job may come from any of them.
void CapabilityTrack::Rematch(SpaceLocation* location) {
    if (location) {
        if (jobEntry != location) return;
        ReleaseJob();
    }
    if (IsOff() || !Command()) return;
    Space* space = OwnerSpace();
    if (!space) return;
    for (const LocationKey& key : Command()->locations)
        if (SpaceLocation* l = space->FindLocation(key)) l->Invalidate();
}

PDeque<NameHandle> ObjectTrack::StateNames() const {
    PDeque<NameHandle> names;
    for (const auto& [name, info] : states) names.push_back(name);
    return names;
}

}  // namespace Sorn_Engine_ns
