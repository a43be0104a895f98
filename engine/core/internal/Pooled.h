// Containers in the engine's memory pool, the engine's time arithmetic and the
// identity serials of engine things.
#pragma once

#include "engine/runtime/ContainerAllocator.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace Sorn_Engine_ns {

template <class K, class V, class C = std::less<K>>
using PMap = std::map<K, V, C, ContainerAllocator<std::pair<const K, V>>>;
template <class K, class V, class C = std::less<K>>
using PMultiMap = std::multimap<K, V, C, ContainerAllocator<std::pair<const K, V>>>;
template <class K, class C = std::less<K>>
using PSet = std::set<K, C, ContainerAllocator<K>>;
template <class T>
using PDeque = std::deque<T, ContainerAllocator<T>>;
template <class T>
using PVector = std::vector<T, ContainerAllocator<T>>;

// Undefined / never / infinite time.
inline constexpr std::uint64_t kNever = 0x7FFFFFFFFFFFFFFFull;
inline constexpr std::uint64_t kDay = 86'400'000ull;
inline constexpr std::uint32_t kNoPriority = 0x7FFFFFFF;

inline constexpr bool Defined(std::uint64_t t) { return t < kNever; }
// a + b, never past kNever (an undefined operand gives kNever).
inline constexpr std::uint64_t SatAdd(std::uint64_t a, std::uint64_t b) {
    if (a >= kNever || b >= kNever || b > kNever - a) return kNever;
    return a + b;
}
inline constexpr std::uint64_t Midnight(std::uint64_t wall) { return wall / kDay * kDay; }

// Priority words and scores compare as signed 32-bit numbers; smaller wins.
inline constexpr bool PriorityLess(std::uint32_t a, std::uint32_t b) {
    return static_cast<std::int32_t>(a) < static_cast<std::int32_t>(b);
}
struct PriorityOrder {
    bool operator()(std::uint32_t a, std::uint32_t b) const { return PriorityLess(a, b); }
};

// 32-bit identities: never 0, never given to two live things of one kind.
// They stand where a 32-bit build used addresses (identifiers in device
// commands, a source's id in a Ref, "the same object as last time"), and they
// give every pointer-keyed set a stable order from run to run.
class SerialSet {
public:
    std::uint32_t Take() {
        do {
            if (++last_ == 0) last_ = 1;
        } while (live_.count(last_));
        live_.insert(last_);
        return last_;
    }
    void Give(std::uint32_t serial) { live_.erase(serial); }

private:
    std::uint32_t last_ = 0;
    PSet<std::uint32_t> live_;
};

// Order of a set of pointers to things that carry a serial.
template <class T>
struct BySerial {
    bool operator()(const T* a, const T* b) const { return a->Serial() < b->Serial(); }
};

}  // namespace Sorn_Engine_ns
