/*
 * Sums weighted samples into series keyed by group and item name, and formats a series as one text
 * line. Record and DetachDebugServer first test the link without the mutex and return if it is
 * null, so an unattached registry stays empty.
 */
#include "engine/runtime/StatisticsRegistry.h"

#include "engine/runtime/Singleton.h"
#include "engine/runtime/internal/DebugServerStandIn.h"

#include <cinttypes>
#include <cstdio>

namespace Sorn_Engine_ns {

void StatisticsRegistry::Item::Add(std::uint32_t weight, std::uint64_t value) {
    // A zero weight counts as nothing but still shows its value.
    std::uint64_t perUnit = weight ? value / weight : value;
    auto clipped = static_cast<std::uint32_t>(perUnit > UINT32_MAX ? UINT32_MAX : perUnit);
    // Both zero means no sample has counted yet; testing count alone would let a sample after {0,
    // 40} overwrite min and max.
    if (count == 0 && total == 0) {
        min = max = clipped;
    } else {
        if (clipped < min) min = clipped;
        if (clipped > max) max = clipped;
    }
    count += weight;
    total += value;
}

std::string StatisticsRegistry::Item::Text() const {
    std::uint64_t average = count ? total / count : 0;
    char text[256];
    std::snprintf(text, sizeof text, "%s: (%" PRIu64 "/%" PRIu64 ") = Min:%u Avg:%u Max:%u\r\n", name.Text(),
                  total, count, min, static_cast<unsigned>(average > UINT32_MAX ? UINT32_MAX : average), max);
    return text;
}

// Takes a reference on the holder only; no instance is made and link_ stays null.
StatisticsRegistry::StatisticsRegistry() { Singleton<DebugServerStandIn>::Acquire(); }

StatisticsRegistry::~StatisticsRegistry() { Singleton<DebugServerStandIn>::Release(); }

void StatisticsRegistry::Record(const NameHandle& group, const NameHandle& item, std::uint32_t weight,
                                std::uint64_t value) {
    if (!Publishing()) return;
    std::lock_guard lock(mutex_);
    Item& entry = groups_[group][item];
    if (entry.name.Empty()) entry.name = item;
    entry.Add(weight, value);
}

void StatisticsRegistry::DetachDebugServer() {
    if (!Publishing()) return;
    // Waits for a Record already adding its sample.
    std::lock_guard lock(mutex_);
    link_.store(nullptr, std::memory_order_release);
}

}  // namespace Sorn_Engine_ns
