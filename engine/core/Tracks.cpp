/*
 * Decides, for each named item of a source, which command is in force, and registers its effect
 * with the space while it is on. Entries are kept by time and only the first one can be put in
 * force; later ones wait until UpdateTo drops those before them. ApplyFirst switches in a fixed
 * order: TurnOff, SetCurrent, TurnOn, then the old command is dropped if no entry owns it.
 * Sections own fragments and fragments own leaves, so erasing a track removes its subtree. Tracks
 * that register with the space guard it with registered_, so that each registration is withdrawn
 * once.
 */
#include "engine/core/internal/Tracks.h"

#include "engine/core/internal/EngineState.h"
#include "engine/core/internal/Source.h"
#include "engine/core/internal/Space.h"

namespace Sorn_Engine_ns {

// --- base ----------------------------------------------------------------------

TimedContainer::TimedContainer(Source* owner, SerialSet* serials) : owner_(owner), serials_(serials) {
    if (serials_) serial_ = serials_->Take();
}

// Virtual calls made here reach only the base versions, so each kind calls Clear in its own
// destructor, where its own TurnOff and SetCurrent still run.
TimedContainer::~TimedContainer() {
    // The kinds ran Clear already; this only covers a base that never got one.
    Clear();
    if (serials_) serials_->Give(serial_);
}

Space* TimedContainer::OwnerSpace() const { return owner_ ? owner_->GetSpace() : nullptr; }

bool TimedContainer::Held() const { return owner_ && owner_->IsHeld(); }

void TimedContainer::TurnOff() { off_ = true; }
void TimedContainer::TurnOn() { off_ = false; }
void TimedContainer::SetCurrent(EngineCommand* command) { current_ = command; }

// A command has one owner: its entry while isEntry is set, otherwise the track in which it is
// current. Only the second sort may be destroyed here.
void TimedContainer::DropIfLoose(EngineCommand* command) {
    if (command && !command->isEntry) command->Destroy();
}

void TimedContainer::Unindex() {
    if (!indexed_) return;
    owner_->startIndexChanged = true;
    owner_->startIndex.erase(indexPos_);
    indexed_ = false;
}

// Keys the track by its first entry and keeps it in the index at most once. Without entries it
// stays out, so steps and the end of a hold pass it by.
void TimedContainer::Reindex() {
    Unindex();
    if (owner_ && !entries_.empty()) {
        owner_->startIndexChanged = true;
        indexPos_ = owner_->startIndex.emplace(entries_.begin()->first, this);
        indexed_ = true;
    }
}

// Takes over the command. A time already taken keeps its first command and the new one is
// destroyed, so a caller may not use the pointer afterwards without knowing it went in.
void TimedContainer::Insert(std::uint64_t t, EngineCommand* command) {
    // The entry goes in before the index changes, so a refused or failed
    // insertion leaves the track where it was in its owner's index.
    bool inserted = false;
    try {
        inserted = entries_.try_emplace(t, command).second;
    } catch (...) {
        inserted = false;
    }
    if (!inserted) {
        command->Destroy();
        return;
    }
    command->isEntry = true;
    if (owner_) command->inserted = owner_->Engine()->insertions++;
    // Behind an earlier entry the new one just waits: with 10 present, 30 changes neither the
    // index nor the command in force.
    if (!owner_ || entries_.begin()->first != t) return;
    Reindex();
    // An entry already due applies at once. At time 40 with 30 in force, inserting 20 puts 20 in
    // force and 30 stays an entry.
    if (!Held() && t <= owner_->currentTime) ApplyFirst(owner_->currentTime);
}

void TimedContainer::ApplyFirst(std::uint64_t t) {
    if (entries_.empty() || Held()) return;
    auto first = entries_.begin();
    if (t >= first->first) {
        if (current_ == first->second) return;
        EngineCommand* old = current_;
        // TurnOff needs the old command still in place: assets and effects read from it the types
        // to withdraw.
        if (old) TurnOff();
        SetCurrent(first->second);
        TurnOn();
        DropIfLoose(old);
    } else if (current_) {
        // The first entry lies ahead, as after time went back from 100 to 50: the command leaves
        // force but, if it is an entry, waits there to be reached again.
        EngineCommand* old = current_;
        TurnOff();
        SetCurrent(nullptr);
        DropIfLoose(old);
        if (owner_) owner_->startIndexChanged = true;
    }
}

// Drops the entries that t has passed and returns true when none is left, which lets the holder of
// the track erase it. When even the first entry has not passed, nothing changes.
bool TimedContainer::BaseUpdateTo(std::uint64_t t, std::uint64_t cut) {
    if (entries_.empty()) return true;
    // An entry at t itself goes only when it was there before the retraction
    // was issued: a retraction takes effect in the millisecond its target
    // began, yet never drops what a later script installed for that time.
    auto passed = [&](const auto& entry) {
        return entry.first < t || (entry.first == t && entry.second->inserted < cut);
    };
    if (!passed(*entries_.begin())) return false;
    Unindex();
    if (current_) {
        if (Held()) {
            // The command in force stays in force while the owner is held;
            // it leaves the entries and the track keeps owning it.
            auto first = entries_.begin();
            if (first->second == current_) {
                current_->isEntry = false;
                entries_.erase(first);
            }
        } else {
            EngineCommand* old = current_;
            TurnOff();
            SetCurrent(nullptr);
            DropIfLoose(old);
        }
    }
    while (!entries_.empty() && passed(*entries_.begin())) {
        EngineCommand* c = entries_.begin()->second;
        entries_.erase(entries_.begin());
        c->isEntry = false;
        // While held the current command need not be the first entry: with 30 in force, 20 can be
        // inserted in front. If both pass, 30 leaves the entries but is kept.
        if (c != current_) c->Destroy();
    }
    if (!entries_.empty() && owner_) {
        Reindex();
        // The next entry does not wait for a step: at time 40 with 10 and 30, dropping up to 20
        // puts 30 in force now.
        if (!Held() && owner_->currentTime >= entries_.begin()->first) ApplyFirst(owner_->currentTime);
    }
    return entries_.empty();
}

bool TimedContainer::UpdateTo(std::uint64_t t, std::uint64_t cut) { return BaseUpdateTo(t, cut); }

// Works while held too, and a second call finds nothing to do. The current command is destroyed
// once: by DropIfLoose if loose, else with the entries.
void TimedContainer::Clear() {
    EngineCommand* old = current_;
    if (old) {
        TurnOff();
        SetCurrent(nullptr);
    }
    Unindex();
    DropIfLoose(old);
    for (auto& [time, command] : entries_) {
        command->isEntry = false;
        command->Destroy();
    }
    entries_.clear();
}

// --- sections ----------------------------------------------------------------------

void SectionBase::TurnOn() {
    TimedContainer::TurnOn();
    if (!Current() || registered_) return;
    if (Space* space = OwnerSpace()) {
        // The word is kept, so that the release names the class that was added.
        registeredWord_ = Current()->priority;
        space->AddPriority(registry_, registeredWord_);
        registered_ = true;
    }
}

void SectionBase::TurnOff() {
    TimedContainer::TurnOff();
    // Suspending and then destroying a section turns it off twice; the flag stops the second time
    // here, as a second release would take another holder's count.
    if (!registered_) return;
    registered_ = false;
    if (Space* space = OwnerSpace()) space->ReleasePriority(registry_, registeredWord_);
}

namespace {

// UpdateTo of a child map: erase the children that report finished.
template <class Map>
void UpdateChildren(Map& children, std::uint64_t t, std::uint64_t cut) {
    for (auto it = children.begin(); it != children.end();) {
        if (it->second.UpdateTo(t, cut))
            it = children.erase(it);
        else
            ++it;
    }
}

template <class Map, class... Args>
typename Map::mapped_type* GetChild(Map& children, const NameHandle& name, Args&&... args) {
    try {
        return &children.try_emplace(name, std::forward<Args>(args)...).first->second;
    } catch (...) {
        return nullptr;
    }
}

template <class Map>
typename Map::mapped_type* FindChild(Map& children, const NameHandle& name) {
    auto it = children.find(name);
    return it == children.end() ? nullptr : &it->second;
}

}  // namespace

ExperienceTrack::ExperienceTrack(Source* owner)
    : SectionBase(owner, &owner->Engine()->trackSerials, kExperiencePriorities) {}
ExperienceTrack::~ExperienceTrack() { Clear(); }
// Own entries used up means finished, and the fragments go with the track when it is erased. While
// entries remain, an experience is still finished once its last fragment is gone.
bool ExperienceTrack::UpdateTo(std::uint64_t t, std::uint64_t cut) {
    if (BaseUpdateTo(t, cut)) return true;
    UpdateChildren(fragments, t, cut);
    return fragments.empty();
}
ExperienceFragmentTrack* ExperienceTrack::GetFragment(const NameHandle& name) {
    return GetChild(fragments, name, Owner(), this);
}
ExperienceFragmentTrack* ExperienceTrack::FindFragment(const NameHandle& name) { return FindChild(fragments, name); }

ExperienceFragmentTrack::ExperienceFragmentTrack(Source* owner, TimedContainer* p)
    : TimedContainer(owner, &owner->Engine()->trackSerials), parent(p) {}
ExperienceFragmentTrack::~ExperienceFragmentTrack() { Clear(); }
// Unlike the section, a fragment with entries left stays even when its children are gone.
bool ExperienceFragmentTrack::UpdateTo(std::uint64_t t, std::uint64_t cut) {
    if (BaseUpdateTo(t, cut)) return true;
    UpdateChildren(objects, t, cut);
    UpdateChildren(eventRefs, t, cut);
    return false;
}
ObjectTrack* ExperienceFragmentTrack::GetObject(const NameHandle& name) {
    return GetChild(objects, name, Owner(), this);
}
EventRefTrack* ExperienceFragmentTrack::GetEventRef(const NameHandle& name) {
    return GetChild(eventRefs, name, Owner(), this);
}

MediaTrack::MediaTrack(Source* owner) : SectionBase(owner, &owner->Engine()->trackSerials, kMediaPriorities) {}
MediaTrack::~MediaTrack() { Clear(); }
bool MediaTrack::UpdateTo(std::uint64_t t, std::uint64_t cut) {
    if (BaseUpdateTo(t, cut)) return true;
    UpdateChildren(fragments, t, cut);
    return fragments.empty();
}
MediaFragmentTrack* MediaTrack::GetFragment(const NameHandle& name) { return GetChild(fragments, name, Owner(), this); }
MediaFragmentTrack* MediaTrack::FindFragment(const NameHandle& name) { return FindChild(fragments, name); }

MediaFragmentTrack::MediaFragmentTrack(Source* owner, TimedContainer* p)
    : TimedContainer(owner, &owner->Engine()->trackSerials), parent(p) {}
MediaFragmentTrack::~MediaFragmentTrack() { Clear(); }
bool MediaFragmentTrack::UpdateTo(std::uint64_t t, std::uint64_t cut) {
    if (BaseUpdateTo(t, cut)) return true;
    UpdateChildren(assets, t, cut);
    UpdateChildren(effects, t, cut);
    return false;
}
AssetTrack* MediaFragmentTrack::GetAsset(const NameHandle& name) { return GetChild(assets, name, Owner(), this); }
EffectTrack* MediaFragmentTrack::GetEffect(const NameHandle& name) { return GetChild(effects, name, Owner(), this); }

DeviceTrack::DeviceTrack(Source* owner) : SectionBase(owner, &owner->Engine()->trackSerials, kDevicePriorities) {}
DeviceTrack::~DeviceTrack() {
    Clear();
    fragments.clear();  // capabilities leave `capabilities` while it still exists
}
// A device with entries left stays without fragments, where a media or experience would be
// finished.
bool DeviceTrack::UpdateTo(std::uint64_t t, std::uint64_t cut) {
    if (BaseUpdateTo(t, cut)) return true;
    UpdateChildren(fragments, t, cut);
    return false;
}
DeviceFragmentTrack* DeviceTrack::GetFragment(const NameHandle& name) { return GetChild(fragments, name, Owner(), this); }
DeviceFragmentTrack* DeviceTrack::FindFragment(const NameHandle& name) { return FindChild(fragments, name); }

void DeviceTrack::AddCapability(CapabilityTrack* capability) {
    capabilities.insert(capability);
    dirty = 1;
}

void DeviceTrack::RemoveCapability(CapabilityTrack* capability) {
    capabilities.erase(capability);
    if (lastSent.capability == capability->Serial()) {
        // Forgotten whole: the next build differs from it, so a device whose
        // rendering capability went is told at once that it renders nothing.
        lastSent.device = 0;
        lastSent.capability = 0;
        lastSent.object = 0;
        lastSent.entries.clear();
    }
    dirty = 1;
}

DeviceFragmentTrack::DeviceFragmentTrack(Source* owner, DeviceTrack* p)
    : TimedContainer(owner, &owner->Engine()->trackSerials), parent(p) {}
DeviceFragmentTrack::~DeviceFragmentTrack() {
    Clear();
    capabilities.clear();
}
bool DeviceFragmentTrack::UpdateTo(std::uint64_t t, std::uint64_t cut) {
    if (BaseUpdateTo(t, cut)) return true;
    UpdateChildren(capabilities, t, cut);
    return false;
}
CapabilityTrack* DeviceFragmentTrack::GetCapability(const NameHandle& name) {
    return GetChild(capabilities, name, Owner(), this);
}

// --- event references --------------------------------------------------------

EventRefTrack::EventRefTrack(Source* owner, ExperienceFragmentTrack* parent)
    : TimedContainer(owner, &owner->Engine()->trackSerials), parent_(parent) {}
EventRefTrack::~EventRefTrack() { Clear(); }

// The track stays in the end index while its command is in force (not only
// while on): the step turns it off when the end passes and, time having gone
// back, on again, which needs it to be found there.
void EventRefTrack::SetCurrent(EngineCommand* command) {
    if (inEndIndex_) {
        Owner()->endIndex.erase(endPos_);
        inEndIndex_ = false;
    }
    TimedContainer::SetCurrent(command);
    if (command && Owner()) {
        endPos_ = Owner()->endIndex.emplace(static_cast<AddEventRefCommand*>(command)->EndTime(), this);
        inEndIndex_ = true;
    }
}

void EventRefTrack::TurnOn() {
    TimedContainer::TurnOn();
    if (!Current() || registered_) return;
    Space* space = OwnerSpace();
    if (!space) return;
    // Null when the state cannot be made; the track then stays unregistered and a later TurnOn
    // tries again.
    if (EventState* state = space->GetEventState(Current()->name)) {
        state->AddHolder();
        // Kept by name for TurnOff, which withdraws from this event and creates none.
        heldEvent_ = Current()->name;
        registered_ = true;
    }
}

void EventRefTrack::TurnOff() {
    TimedContainer::TurnOff();
    if (!registered_) return;
    registered_ = false;
    if (Space* space = OwnerSpace())
        if (EventState* state = space->FindEventState(heldEvent_)) state->RemoveHolder();
}

// --- assets and effects ---------------------------------------------------------

namespace {
void Enter(NamedEntry& e, AssetTrack* t, std::uint32_t w) { e.AddAsset(t, w); }
void Enter(NamedEntry& e, EffectTrack* t, std::uint32_t w) { e.AddEffect(t, w); }
void Leave(NamedEntry& e, AssetTrack* t, std::uint32_t w) { e.RemoveAsset(t, w); }
void Leave(NamedEntry& e, EffectTrack* t, std::uint32_t w) { e.RemoveEffect(t, w); }
}  // namespace

template <class Self, class Command>
RegisteredLeaf<Self, Command>::RegisteredLeaf(Source* owner, MediaFragmentTrack* parent)
    : TimedContainer(owner, &owner->Engine()->trackSerials), parent_(parent) {}

template <class Self, class Command>
void RegisteredLeaf<Self, Command>::TurnOn() {
    TimedContainer::TurnOn();
    if (!Current() || registered_) return;
    Space* space = OwnerSpace();
    if (!space) return;
    // Set before the loop: GetNamedEntry can throw, and a later TurnOff then still withdraws the
    // entries made so far.
    registered_ = true;
    registeredWord = Current()->priority;
    for (const NameHandle& type : GetCommand()->types)
        if (NamedEntry* entry = space->GetNamedEntry(type)) Enter(*entry, static_cast<Self*>(this), registeredWord);
}

template <class Self, class Command>
void RegisteredLeaf<Self, Command>::TurnOff() {
    TimedContainer::TurnOff();
    if (!registered_) return;
    registered_ = false;
    Space* space = OwnerSpace();
    // The types come from the current command, so SetCurrent may not run before this.
    if (!space || !GetCommand()) return;
    for (const NameHandle& type : GetCommand()->types)
        if (NamedEntry* entry = space->FindNamedEntry(type)) Leave(*entry, static_cast<Self*>(this), registeredWord);
}

// The template's members are defined here, so both kinds are instantiated here for other
// translation units to link with.
template class RegisteredLeaf<AssetTrack, AddAssetCommand>;
template class RegisteredLeaf<EffectTrack, AddEffectCommand>;

AssetTrack::~AssetTrack() { Clear(); }
EffectTrack::~EffectTrack() { Clear(); }

}  // namespace Sorn_Engine_ns
