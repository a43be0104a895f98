// Shared main and helpers for the benchmark programs. The machine is shared
// and noisy, so a figure only means something as a ratio against a baseline
// measured beside it; this header does that once for every program.
//
// How to use it
//
// 1. End the program with SORN_BENCH_MAIN instead of BENCHMARK_MAIN, listing
//    its ratios: {name, numerator run, denominator run[, kind]}. A run is the
//    full benchmark name as the console shows it. Time ratios divide real
//    time per iteration (lower is better for ours); Throughput ratios divide
//    bytes or items per second (higher is better for ours).
//
//      SORN_BENCH_MAIN({"waitmutex_uncontended_vs_recursive_mutex",
//                       "BM_WaitMutexUncontended",
//                       "BM_RecursiveMutexUncontended"});
//
// 2. Every registered benchmark runs in rounds: round 1 runs them all in
//    registration order, then round 2, and so on (at least 5 rounds), so ours
//    and its baseline are measured interleaved (A, B, A, B ...). Register the
//    baseline next to ours. Each ratio is the median of the per-round ratios
//    and is followed by their range:
//      ratio <name> <median>
//      spread <name> <min> <max>
//    --sorn_rounds=N sets the rounds; --quick (bench/run --quick) keeps 5
//    rounds with a short minimum time per run, for a first look.
//
// 3. Two processes or two threads: pin both sides and measure both
//    placements, two CPUs and one. Give the benchmark the placement argument
//    with ->Apply(sorn_bench::Placements) (runs ".../cpus:2" and ".../cpus:1")
//    and pin each side at its start:
//
//      void BM_X(benchmark::State& state) {
//          sorn_bench::Pin pin(state, sorn_bench::kFirst);   // this thread
//          if (!pin) return;                                 // skipped with a
//          reason std::thread peer([&] { sorn_bench::Pin p(state,
//          sorn_bench::kSecond); ... });
//          // a forked child: sorn_bench::PinSelf(sorn_bench::CpuOf(state,
//          sorn_bench::kSecond));
//          // another process or all its threads: sorn_bench::PinProcess(pid,
//          cpu) for (auto _ : state) ...
//      }
//      BENCHMARK(BM_X)->Apply(sorn_bench::Placements)->UseRealTime();
//
//    A ratio whose runs contain "cpus:*" stands for both placements: it gives
//    <name> (two CPUs) and <name>_1cpu (one CPU).
//
//      SORN_BENCH_MAIN({"x_vs_y", "BM_X/cpus:*/real_time",
//      "BM_Y/cpus:*/real_time"});
//
//    The two CPUs are the least busy two the process may use, sampled at
//    start (so `taskset -c 2,3 prog` uses 2 and 3); SORN_BENCH_CPUS=a,b
//    names them. With one usable CPU the two-CPU runs are skipped.
#pragma once

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace sorn_bench {

struct Ratio {
    std::string name;
    std::string numerator;    // full benchmark name, e.g. "BM_WaitMutex/uncontended"
    std::string denominator;  // the baseline's full benchmark name
    enum Kind { Time, Throughput } kind = Time;
};

// ---- placement: which CPU each side runs on ----

enum Side { kFirst = 0, kSecond = 1 };

namespace detail {

inline std::vector<int> AllowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) cpus.push_back(c);
    return cpus;
}

// Idle ticks per CPU from /proc/stat.
inline std::map<int, unsigned long long> IdleTicks() {
    std::map<int, unsigned long long> idle;
    std::ifstream in("/proc/stat");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
        std::istringstream fields(line.substr(3));
        int cpu = -1;
        unsigned long long user = 0, nice = 0, sys = 0, idl = 0, iowait = 0;
        fields >> cpu >> user >> nice >> sys >> idl >> iowait;
        idle[cpu] = idl + iowait;
    }
    return idle;
}

// The two CPUs of the placements, chosen once.
inline const std::vector<int>& Chosen() {
    static const std::vector<int> chosen = [] {
        std::vector<int> allowed = AllowedCpus();
        if (const char* env = std::getenv("SORN_BENCH_CPUS")) {
            std::vector<int> named;
            std::istringstream in(env);
            std::string part;
            while (std::getline(in, part, ','))
                if (!part.empty()) named.push_back(std::atoi(part.c_str()));
            if (!named.empty()) return named;
        }
        if (allowed.size() > 2) {
            // The least busy ones over a short look, so a shared machine's
            // busy CPUs are left alone.
            const auto before = IdleTicks();
            usleep(300000);
            const auto after = IdleTicks();
            std::stable_sort(allowed.begin(), allowed.end(), [&](int a, int b) {
                auto gain = [&](int c) {
                    auto i = before.find(c), j = after.find(c);
                    return i == before.end() || j == after.end() ? 0ull : j->second - i->second;
                };
                return gain(a) > gain(b);
            });
            allowed.resize(2);
            std::sort(allowed.begin(), allowed.end());
        }
        return allowed;
    }();
    return chosen;
}

}  // namespace detail

// The CPU of `side` in a placement over `cpus` CPUs (1 or 2); -1 when the
// placement cannot be had.
inline int CpuOf(int cpus, Side side) {
    const std::vector<int>& c = detail::Chosen();
    if (c.empty() || (cpus >= 2 && c.size() < 2)) return -1;
    return cpus >= 2 ? c[side] : c[0];
}
inline int CpuOf(const benchmark::State& state, Side side) {
    return CpuOf(static_cast<int>(state.range(0)), side);
}

// Pins one thread (0: the calling one) or the main thread of a process.
inline bool PinSelf(int cpu, pid_t tid = 0) {
    if (cpu < 0) return false;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return sched_setaffinity(tid, sizeof set, &set) == 0;
}

// Pins every thread of process `pid` (0: this one); threads it makes later
// inherit the mask from the thread that makes them.
inline bool PinProcess(pid_t pid, int cpu) {
    const std::string dir = "/proc/" + (pid ? std::to_string(pid) : std::string("self")) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d) return PinSelf(cpu, pid);
    bool ok = true;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ok = PinSelf(cpu, static_cast<pid_t>(std::atoi(e->d_name))) && ok;
    closedir(d);
    return ok;
}

// A placement of processes: `first` (0: this one) on the placement's first
// CPU, every process of `second` on its second (the same CPU in the one-CPU
// placement). False when the placement cannot be had or a pin failed.
inline bool PlaceProcesses(int cpus, pid_t first, const std::vector<pid_t>& second) {
    const int here = CpuOf(cpus, kFirst);
    const int there = CpuOf(cpus, kSecond);
    if (here < 0 || there < 0) return false;
    bool ok = PinProcess(first, here);
    for (pid_t p : second) ok = PinProcess(p, there) && ok;
    return ok;
}

// Pins the calling thread for a scope and restores its mask afterwards.
// With a benchmark state it skips the run (with a reason) when the placement
// cannot be had; test it before measuring.
class Pin {
public:
    Pin(int cpus, Side side) { Apply(CpuOf(cpus, side)); }
    Pin(benchmark::State& state, Side side) {
        Apply(CpuOf(state, side));
        if (!m_ok && side == kFirst) state.SkipWithError("placement not available (too few usable CPUs)");
    }
    ~Pin() {
        if (m_saved) sched_setaffinity(0, sizeof m_old, &m_old);
    }
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;
    explicit operator bool() const { return m_ok; }
    int Cpu() const { return m_cpu; }

private:
    void Apply(int cpu) {
        m_cpu = cpu;
        m_saved = sched_getaffinity(0, sizeof m_old, &m_old) == 0;
        m_ok = PinSelf(cpu);
    }
    cpu_set_t m_old{};
    bool m_saved = false;
    bool m_ok = false;
    int m_cpu = -1;
};

// Both placements as the benchmark's (last) argument: cpus:2 and cpus:1.
inline void Placements(benchmark::internal::Benchmark* b) {
    b->ArgName("cpus")->Arg(2)->Arg(1);
}

// ---- rounds, medians, ratios ----

namespace detail {

inline double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Records every run of every round; the console shows each round as usual.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
            const std::string name = r.benchmark_name();
            time[name].push_back(r.GetAdjustedRealTime());
            auto bytes = r.counters.find("bytes_per_second");
            auto items = r.counters.find("items_per_second");
            if (bytes != r.counters.end())
                rate[name].push_back(bytes->second);
            else if (items != r.counters.end())
                rate[name].push_back(items->second);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, std::vector<double>> time;  // one value per round
    std::map<std::string, std::vector<double>> rate;
};

inline std::string Replace(std::string s, const std::string& from, const std::string& to) {
    const auto at = s.find(from);
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

// A ratio over "cpus:*" stands for both placements.
inline std::vector<Ratio> Expand(std::initializer_list<Ratio> ratios) {
    std::vector<Ratio> out;
    for (const Ratio& r : ratios) {
        if (r.numerator.find("cpus:*") == std::string::npos) {
            out.push_back(r);
            continue;
        }
        out.push_back(
            {r.name, Replace(r.numerator, "cpus:*", "cpus:2"), Replace(r.denominator, "cpus:*", "cpus:2"), r.kind});
        out.push_back({r.name + "_1cpu", Replace(r.numerator, "cpus:*", "cpus:1"),
                       Replace(r.denominator, "cpus:*", "cpus:1"), r.kind});
    }
    return out;
}

// Takes our own options out of argv: --sorn_rounds=N and --quick.
inline int TakeOptions(int& argc, char** argv, bool& quick) {
    int rounds = 5;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--sorn_rounds=", 14) == 0)
            rounds = std::max(1, std::atoi(argv[i] + 14));
        else if (std::strcmp(argv[i], "--quick") == 0)
            quick = true;
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    argv[argc] = nullptr;
    return rounds;
}

// The programs that run their own rounds say first where they measure:
// "placements: two CPUs a,b; one CPU a; <what>".
inline void PrintPlacements(const std::string& what) {
    const std::vector<int>& cpus = Chosen();
    std::printf("placements: two CPUs %d,%d; one CPU %d; %s\n", cpus.empty() ? -1 : cpus[0],
                cpus.size() > 1 ? cpus[1] : -1, cpus.empty() ? -1 : cpus[0], what.c_str());
}

}  // namespace detail

inline int Main(int argc, char** argv, std::initializer_list<Ratio> declared) {
    bool quick = false;
    const int rounds = detail::TakeOptions(argc, argv, quick);
    std::vector<char*> args(argv, argv + argc);
    static char quickTime[] = "--benchmark_min_time=0.05";
    bool timeGiven = false, filtered = false;
    for (char* a : args) {
        timeGiven = timeGiven || std::strncmp(a, "--benchmark_min_time", 20) == 0;
        filtered = filtered || std::strncmp(a, "--benchmark_filter", 18) == 0;
    }
    if (quick && !timeGiven) args.push_back(quickTime);
    int n = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
    const std::vector<Ratio> ratios = detail::Expand(declared);
    const std::vector<int>& cpus = detail::Chosen();
    std::printf("placements: two CPUs %d,%d; one CPU %d; %d rounds\n", cpus.empty() ? -1 : cpus[0],
                cpus.size() > 1 ? cpus[1] : -1, cpus.empty() ? -1 : cpus[0], rounds);
    detail::RecordingReporter reporter;
    for (int round = 1; round <= rounds; ++round) {
        std::printf("-- round %d of %d\n", round, rounds);
        std::fflush(stdout);
        benchmark::RunSpecifiedBenchmarks(&reporter);
    }
    benchmark::Shutdown();
    int missing = 0;
    for (const Ratio& r : ratios) {
        const auto& table = r.kind == Ratio::Time ? reporter.time : reporter.rate;
        auto a = table.find(r.numerator);
        auto b = table.find(r.denominator);
        std::vector<double> each;
        if (a != table.end() && b != table.end())
            for (std::size_t i = 0; i < a->second.size() && i < b->second.size(); ++i)
                if (b->second[i] != 0) each.push_back(a->second[i] / b->second[i]);
        if (each.empty() && r.numerator.find("cpus:2") != std::string::npos && CpuOf(2, kSecond) < 0) {
            std::fprintf(stderr, "ratio %s: skipped, one usable CPU\n", r.name.c_str());
            continue;
        }
        if (each.empty() && filtered) continue;  // a filter left one of its runs out
        if (each.empty()) {
            std::fprintf(stderr, "ratio %s: missing %s or %s\n", r.name.c_str(), r.numerator.c_str(),
                         r.denominator.c_str());
            ++missing;
            continue;
        }
        std::printf("ratio %s %.3f\n", r.name.c_str(), detail::Median(each));
        std::printf("spread %s %.3f %.3f\n", r.name.c_str(), *std::min_element(each.begin(), each.end()),
                    *std::max_element(each.begin(), each.end()));
    }
    std::fflush(stdout);
    return missing ? 1 : 0;
}

}  // namespace sorn_bench

#define SORN_BENCH_MAIN(...)                                \
    int main(int argc, char** argv) {                       \
        return sorn_bench::Main(argc, argv, {__VA_ARGS__}); \
    }
