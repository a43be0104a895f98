// For the endpoint tests and the benchmark: the bytes a sender writes (a known
// pattern that a cut, a reorder or a mix-up of two messages changes) and the
// hash by which a receiver reports what it got.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace interfaces_internal {

inline std::vector<std::uint8_t> Pattern(std::size_t n, std::uint32_t seed) {
    std::vector<std::uint8_t> b(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        b[i] = static_cast<std::uint8_t>(x >> 16);
    }
    return b;
}

inline std::uint32_t Fnv1a(const std::uint8_t* p, std::size_t n) {
    std::uint32_t h = 2166136261u;
    for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
    return h;
}

inline std::uint32_t Fnv1a(const std::vector<std::uint8_t>& bytes) { return Fnv1a(bytes.data(), bytes.size()); }

}  // namespace interfaces_internal
