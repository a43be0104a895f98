// The value by which commands and actions name a device, a media or an
// experience (and optionally one fragment of it) of one source in one space.
#pragma once

#include "engine/runtime/NameHandle.h"

#include <cstdint>

namespace Sorn_Engine_ns {

enum RefKind : std::uint32_t { kRefDevice = 1, kRefMedia = 2, kRefExperience = 3 };

struct Ref {
    std::uint16_t spaceId = 0xFFFF;
    std::uint32_t sourceId = 0;  // the source's serial
    std::uint32_t kind = 0;
    NameHandle name;
    NameHandle itemName;  // empty: the whole

    Ref() = default;
    Ref(std::uint16_t space, std::uint32_t source, std::uint32_t k, NameHandle n, NameHandle item)
        : spaceId(space), sourceId(source), kind(k), name(std::move(n)), itemName(std::move(item)) {}

    // "DEVICE", "MEDIA", "EXPERIENCE" or "UNKNOWN".
    static const char* KindName(std::uint32_t kind);
    // "Ref::<source id, 8 hex digits>::<kind>::<name>::<item>".
    NameHandle Describe() const;
};

// A location key: {height, place}, ordered by height, then place (pooled
// text addresses).
struct LocationKey {
    NameHandle height;
    NameHandle place;
    friend bool operator<(const LocationKey& a, const LocationKey& b) {
        if (a.height < b.height) return true;
        if (b.height < a.height) return false;
        return a.place < b.place;
    }
    friend bool operator==(const LocationKey& a, const LocationKey& b) {
        return a.height == b.height && a.place == b.place;
    }
};

}  // namespace Sorn_Engine_ns
