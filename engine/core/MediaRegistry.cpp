/*
 * Keeps, for each state of a named entry, the assets and the effects that can render it, ranked by
 * priority word, together with the capabilities now rendering it. Adding or removing a track
 * updates these lists and invalidates locations, so that matching runs again where the best choice
 * may have changed. Matching in turn asks BestAsset and BestEffect, which answer with the front of
 * a list if it passes the space's media limit. Capabilities enter and leave the states as they
 * take and release jobs.
 */
#include "engine/core/internal/Space.h"

namespace Sorn_Engine_ns {

namespace {

// Several tracks may share a word, so the one meant is found by its address within the equal
// range. The word must be the one it was added with; if the track is not there, nothing happens.
template <class Multi, class T>
void EraseOne(Multi& map, std::uint32_t word, T* value) {
    auto [from, to] = map.equal_range(word);
    for (auto it = from; it != to; ++it) {
        if (it->second == value) {
            map.erase(it);
            return;
        }
    }
}

// Inserts, then tells what changed: the list became non-empty (every
// location must be reconsidered), or the new entry became the best (the
// capabilities rendering the state must be).
template <class Multi, class T>
void AddRanked(Space* space, StateEntry& entry, Multi& map, std::uint32_t word, T* value,
               void (*rematch)(StateEntry&)) {
    // An equal word goes behind those already present, so the new entry is at the front only if it
    // is strictly better.
    auto it = map.emplace(word, value);
    if (map.size() == 1) {
        // Before this no capability may have been able to render the state, so none need be listed
        // in the entry; the whole space has to be searched instead.
        for (auto& [key, location] : space->locations) location.Invalidate();
    } else if (it == map.begin()) {
        rematch(entry);
    }
}

// Works on a copy, so the walk does not depend on the set staying as it is while Rematch runs.
// Null lets the capabilities keep their jobs until the next matching.
void RematchEntry(StateEntry& entry) {
    PVector<CapabilityTrack*> capabilities(entry.capabilities.begin(), entry.capabilities.end());
    for (CapabilityTrack* c : capabilities) c->Rematch(nullptr);
}

}  // namespace

void NamedEntry::RematchAll(StateEntry& entry) { RematchEntry(entry); }

// An asset that names several states is ranked under each of them, and a state not seen before
// gets its entry here.
void NamedEntry::AddAsset(AssetTrack* asset, std::uint32_t word) {
    AddAssetCommand* command = asset->Command();
    if (!command) return;
    for (const NameHandle& state : command->states) {
        StateEntry& entry = states[state];
        AddRanked(owner_, entry, entry.assets, word, asset, RematchEntry);
    }
}

void NamedEntry::RemoveAsset(AssetTrack* asset, std::uint32_t word) {
    AddAssetCommand* command = asset->Command();
    if (!command) return;
    for (const NameHandle& state : command->states) {
        auto it = states.find(state);
        if (it == states.end() || it->second.assets.empty()) continue;
        // Rematch merely marks locations, and the choice is made later, when the asset is already
        // gone; that is why this may come before the erase. If the asset was not the best, its
        // going changes no choice.
        if (it->second.assets.begin()->second == asset) RematchAll(it->second);
        EraseOne(it->second.assets, word, asset);
    }
}

// Effects are ranked per state and per effect name, so a track with two states and two names
// enters four lists.
void NamedEntry::AddEffect(EffectTrack* effect, std::uint32_t word) {
    AddEffectCommand* command = effect->Command();
    if (!command) return;
    for (const NameHandle& state : command->states) {
        StateEntry& entry = states[state];
        for (const NameHandle& name : command->value)
            AddRanked(owner_, entry, entry.effects[name].tracks, word, effect, RematchEntry);
    }
}

void NamedEntry::RemoveEffect(EffectTrack* effect, std::uint32_t word) {
    AddEffectCommand* command = effect->Command();
    if (!command) return;
    for (const NameHandle& state : command->states) {
        auto it = states.find(state);
        if (it == states.end()) continue;
        for (const NameHandle& name : command->value) {
            auto e = it->second.effects.find(name);
            if (e == it->second.effects.end() || e->second.tracks.empty()) continue;
            if (e->second.tracks.begin()->second == effect) RematchAll(it->second);
            EraseOne(e->second.tracks, word, effect);
        }
    }
}

// Does not create a missing state. One without media has no list yet, and its first track
// invalidates all locations anyway.
void NamedEntry::AddCapability(CapabilityTrack* capability) {
    if (!capability->jobObject) return;
    for (const NameHandle& state : capability->jobStates) {
        auto it = states.find(state);
        if (it != states.end()) it->second.capabilities.insert(capability);
    }
}

// Goes through all states rather than the capability's job states, so it does not matter whether
// those have changed since it was added.
void NamedEntry::RemoveCapability(CapabilityTrack* capability) {
    for (auto& [name, entry] : states) entry.capabilities.erase(capability);
}

AssetTrack* NamedEntry::BestAsset(const NameHandle& state) {
    auto it = states.find(state);
    if (it == states.end() || it->second.assets.empty()) return nullptr;
    auto best = it->second.assets.begin();
    // The front alone is tested, because the others rank no better. A word equal to the limit
    // fails here, whereas JobDistribution lets an object at its limit pass.
    return PriorityLess(best->first, owner_->TopPriority(kMediaPriorities)) ? best->second : nullptr;
}

// The same test as for assets, on the list of one effect name; an unknown state, an unknown name
// and an emptied list all give null.
EffectTrack* NamedEntry::BestEffect(const NameHandle& state, const NameHandle& effect) {
    auto it = states.find(state);
    if (it == states.end()) return nullptr;
    auto e = it->second.effects.find(effect);
    if (e == it->second.effects.end() || e->second.tracks.empty()) return nullptr;
    auto best = e->second.tracks.begin();
    return PriorityLess(best->first, owner_->TopPriority(kMediaPriorities)) ? best->second : nullptr;
}

}  // namespace Sorn_Engine_ns
