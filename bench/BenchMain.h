// Shared main for the benchmark programs: runs every registered benchmark with
// the console reporter, then prints one "ratio <name> <value>" line per ratio,
// each taken from two benchmarks of the same run (the machines are noisy, so a
// ratio is only meaningful against a baseline measured beside it).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace sorn_bench {

struct Ratio {
    const char* name;
    const char* numerator;    // full benchmark name, e.g. "BM_WaitMutex/uncontended"
    const char* denominator;  // the baseline's full benchmark name
    // Time ratios divide real time per iteration; throughput ratios (higher is
    // better) divide items or bytes per second.
    enum Kind { Time, Throughput } kind = Time;
};

class RecordingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
            const std::string name = r.benchmark_name();
            time[name] = r.GetAdjustedRealTime();
            auto bytes = r.counters.find("bytes_per_second");
            auto items = r.counters.find("items_per_second");
            if (bytes != r.counters.end()) rate[name] = bytes->second;
            else if (items != r.counters.end()) rate[name] = items->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> time;
    std::map<std::string, double> rate;
};

inline int Main(int argc, char** argv, std::initializer_list<Ratio> ratios) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    int missing = 0;
    for (const Ratio& r : ratios) {
        const auto& table = r.kind == Ratio::Time ? reporter.time : reporter.rate;
        auto n = table.find(r.numerator);
        auto d = table.find(r.denominator);
        if (n == table.end() || d == table.end() || d->second == 0) {
            std::fprintf(stderr, "ratio %s: missing %s or %s\n", r.name, r.numerator, r.denominator);
            ++missing;
            continue;
        }
        std::printf("ratio %s %.3f\n", r.name, n->second / d->second);
    }
    std::fflush(stdout);
    return missing ? 1 : 0;
}

}  // namespace sorn_bench

// Use instead of BENCHMARK_MAIN():
//   SORN_BENCH_MAIN({"waitmutex_uncontended_vs_recursive_mutex",
//                    "BM_WaitMutexUncontended", "BM_RecursiveMutexUncontended"});
#define SORN_BENCH_MAIN(...)                                                    \
    int main(int argc, char** argv) {                                           \
        return sorn_bench::Main(argc, argv, {__VA_ARGS__});                     \
    }
