// Named timing and memory samples of the engine, grouped by name.
//
// Samples are published only through an attached debug server; the engine
// attaches none, so recording returns at once and nothing can be read back.
// The registry lives as Singleton<StatisticsRegistry>.
#pragma once

#include "engine/runtime/ContainerAllocator.h"
#include "engine/runtime/NameHandle.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace Sorn_Engine_ns {

class DebugServerStandIn;

class StatisticsRegistry {
public:
    // One sample series: the weights add up in count, the values in total, and
    // min and max keep the smallest and largest value per unit of weight.
    struct Item {
        NameHandle name;
        std::uint64_t count = 0;
        std::uint64_t total = 0;
        std::uint32_t min = 0;
        std::uint32_t max = 0;

        void Add(std::uint32_t weight, std::uint64_t value);
        // "name: (total/count) = Min:m Avg:a Max:x\r\n"; the average of an
        // empty series is 0.
        std::string Text() const;
    };

    StatisticsRegistry();
    ~StatisticsRegistry();
    StatisticsRegistry(const StatisticsRegistry&) = delete;
    StatisticsRegistry& operator=(const StatisticsRegistry&) = delete;

    // Adds a sample; returns at once while no debug server is attached.
    void Record(const NameHandle& group, const NameHandle& item, std::uint32_t weight, std::uint64_t value);
    void DetachDebugServer();
    bool Publishing() const { return link_.load(std::memory_order_acquire) != nullptr; }

private:
    template <class K, class V>
    using PoolMap = std::map<K, V, std::less<K>, ContainerAllocator<std::pair<const K, V>>>;

    std::mutex mutex_;
    std::atomic<DebugServerStandIn*> link_{nullptr};
    PoolMap<NameHandle, PoolMap<NameHandle, Item>> groups_;
};

}  // namespace Sorn_Engine_ns
