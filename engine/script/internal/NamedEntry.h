// Naming shared by the handlers of named entries (objects, assets, effects,
// capabilities, event references): the first word names the entry, and an
// entry whose name its destination already holds is a duplicate.
#pragma once

#include "engine/script/internal/ElementHandler.h"

namespace Sorn_Engine_ns {

template <class Entry>
bool HoldsName(const OwnedList<Entry>& list, const NameHandle& name) {
    for (const auto& e : list) {
        if (e->name == name) return true;
    }
    return false;
}

// Takes `text` as the name when none was given yet; true when it did.
template <class Entry>
bool TakeName(const char* text, NameHandle& name, bool& named, bool& duplicate, const OwnedList<Entry>& destination) {
    if (named) return false;
    name = CutName(text);
    named = true;
    duplicate = HoldsName(destination, name);
    return true;
}

}  // namespace Sorn_Engine_ns
