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

// The text delivery of a named entry's own content: raw text is refused (it
// closes the entry), the first bare word names it, everything else is kept.
template <class Entry>
bool OnNamedEntryText(const char* text, int kind, NameHandle& name, bool& named, bool& duplicate,
                      const OwnedList<Entry>& destination) {
    if (kind == kRawText) return false;
    if (kind == kWordText) TakeName(text, name, named, duplicate, destination);
    return true;
}

}  // namespace Sorn_Engine_ns
