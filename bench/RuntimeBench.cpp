// The engine's memory pool against the system allocator on the workloads the
// engine puts on it: maps keyed by interned names and deques, single-threaded
// and on 4 threads; and the throughput of interning names.
#include "bench/BenchMain.h"

#include "engine/runtime/ContainerAllocator.h"
#include "engine/runtime/NameHandle.h"

#include <deque>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Sorn_Engine_ns::ContainerAllocator;
using Sorn_Engine_ns::NameHandle;

// The allocator is a template parameter so that the pool and std::allocator run through the same
// map code. The const on the pair's key must stay, as std::map wants an allocator for exactly its
// value type.
template <template <class> class Alloc>
using NameMap = std::map<NameHandle, int, std::less<NameHandle>, Alloc<std::pair<const NameHandle, int>>>;

// Built once, on the first call; threads that arrive together wait for that one build. MapWorkload
// indexes this list unchecked, so its n may be at most 4096, and the mask in BM_CopyNames relies
// on this exact size.
const std::vector<NameHandle>& Names() {
    static const std::vector<NameHandle> names = [] {
        std::vector<NameHandle> v;
        for (int i = 0; i < 4096; ++i) v.emplace_back(("object-" + std::to_string(i)).c_str());
        return v;
    }();
    return names;
}

// Fills a map from shuffled names, looks each up, then erases them in another
// order: the node traffic of a source's or a space's named entries.
template <template <class> class Alloc>
void MapWorkload(benchmark::State& state) {
    const auto& names = Names();
    std::size_t n = static_cast<std::size_t>(state.range(0));
    std::vector<std::size_t> order(n), eraseOrder(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = eraseOrder[i] = i;
    // The seed depends only on the thread's number, so threads differ from each other while the
    // pool and std runs shuffle alike.
    std::mt19937 rng(static_cast<unsigned>(state.thread_index() + 1));
    std::shuffle(order.begin(), order.end(), rng);
    std::shuffle(eraseOrder.begin(), eraseOrder.end(), rng);
    for (auto _ : state) {
        NameMap<Alloc> m;
        for (std::size_t i : order) m.emplace(names[i], static_cast<int>(i));
        long sum = 0;
        // The result of find is used unchecked: order holds each index below n once, and the loop
        // above inserted them all.
        for (std::size_t i : order) sum += m.find(names[i])->second;
        for (std::size_t i : eraseOrder) m.erase(names[i]);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long>(n));
}

// All n values are queued before the first is taken, so the deque reaches its full size and then
// shrinks from the front. With 100000 values of eight bytes that is 800000 bytes of elements at
// the peak.
template <template <class> class Alloc>
void DequeWorkload(benchmark::State& state) {
    std::size_t n = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        std::deque<std::uint64_t, Alloc<std::uint64_t>> d;
        for (std::size_t i = 0; i < n; ++i) d.push_back(i);
        std::uint64_t sum = 0;
        while (!d.empty()) {
            sum += d.front();
            d.pop_front();
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long>(n));
}

void BM_PoolMap(benchmark::State& s) { MapWorkload<ContainerAllocator>(s); }
void BM_StdMap(benchmark::State& s) { MapWorkload<std::allocator>(s); }
void BM_PoolDeque(benchmark::State& s) { DequeWorkload<ContainerAllocator>(s); }
void BM_StdDeque(benchmark::State& s) { DequeWorkload<std::allocator>(s); }

// Names made from fresh buffers: one pool look-up each, the entry shared.
void BM_InternNames(benchmark::State& state) {
    std::vector<std::string> texts;
    for (int i = 0; i < 256; ++i) texts.push_back("device-" + std::to_string(i));
    std::vector<NameHandle> held;  // the entries exist already
    for (const auto& t : texts) held.emplace_back(t.c_str());
    std::size_t i = 0;
    for (auto _ : state) {
        // The mask wraps the index over the 256 texts: i = 256 gives 0 again.
        NameHandle n(texts[i++ & 255].c_str());
        benchmark::DoNotOptimize(n.Identity());
    }
    state.SetItemsProcessed(state.iterations());
}

// Copies an existing handle where BM_InternNames makes one from text.
void BM_CopyNames(benchmark::State& state) {
    const auto& names = Names();
    std::size_t i = 0;
    for (auto _ : state) {
        NameHandle n(names[i++ & 4095]);
        benchmark::DoNotOptimize(n.Identity());
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_PoolMap)->Arg(1000)->UseRealTime();
BENCHMARK(BM_StdMap)->Arg(1000)->UseRealTime();
BENCHMARK(BM_PoolMap)->Arg(1000)->Threads(4)->UseRealTime();
BENCHMARK(BM_StdMap)->Arg(1000)->Threads(4)->UseRealTime();
BENCHMARK(BM_PoolDeque)->Arg(100000)->UseRealTime();
BENCHMARK(BM_StdDeque)->Arg(100000)->UseRealTime();
BENCHMARK(BM_PoolDeque)->Arg(100000)->Threads(4)->UseRealTime();
BENCHMARK(BM_StdDeque)->Arg(100000)->Threads(4)->UseRealTime();
BENCHMARK(BM_InternNames)->UseRealTime();
BENCHMARK(BM_InternNames)->Threads(4)->UseRealTime();
BENCHMARK(BM_CopyNames)->UseRealTime();

}  // namespace

// Each row gives a label, the pool's benchmark and its std counterpart. The names follow from the
// registrations: Arg(1000) gives /1000, UseRealTime gives /real_time and Threads(4) gives
// /threads:4, so a change there must be repeated here.
SORN_BENCH_MAIN({"pool_map_vs_std_allocator", "BM_PoolMap/1000/real_time", "BM_StdMap/1000/real_time"},
                {"pool_map_vs_std_allocator_4_threads", "BM_PoolMap/1000/real_time/threads:4",
                 "BM_StdMap/1000/real_time/threads:4"},
                {"pool_deque_vs_std_allocator", "BM_PoolDeque/100000/real_time",
                 "BM_StdDeque/100000/real_time"})
