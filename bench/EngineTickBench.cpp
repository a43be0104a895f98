// The cost of one engine tick (advance every source, then update the devices)
// with 10, 1,000 and 10,000 installed objects that change nothing, and with
// 100 objects that all change every tick; and the time to install a parsed
// 1,000-object script.
//
// The cases run in interleaved rounds (every case once per round, at least
// five rounds) on one pinned CPU; each figure is the median over the rounds.
// Line: ratio tick_10k_idle_vs_tick_period (10,000 idle objects / 10 ms).
#include "engine/core/testing/Harness.h"
#include "engine/script/Parser.h"

#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace Sorn_Engine_ns;

namespace {

// Each case builds XML scripts as text and installs them through a Harness, then either steps
// script time by hand or times one install. A Scene holds a running setup whose ticks are timed in
// batches, while an install measurement builds a fresh setup per call. The main function first
// runs the Google Benchmark cases, then its own rounds over long-lived scenes, and prints medians
// from the samples collected per case.
constexpr double kTickPeriodNs = 10e6;

// Capability i sits at location p<i>, the naming that Objects uses, so both must be given the same
// number of places for every object to have a matching location.
std::string Device(int capabilities) {
    std::string s = "<sorn><device><name>lamps</name><fragment><name>all</name>";
    for (int i = 0; i < capabilities; ++i)
        s += "<capability><name>c" + std::to_string(i) + "</name><type>light</type><location>p" + std::to_string(i) +
             "</location></capability>";
    return s + "</fragment></device></sorn>";
}

// `objects` objects spread over `places` places; idle ones run for ever, busy
// ones switch every 10 ms (10 ms on, a 10 ms gap).
std::string Objects(int objects, int places, bool busy) {
    std::string s = "<sorn><experience><name>e</name><fragment><name>f</name>";
    for (int i = 0; i < objects; ++i) {
        // The modulo wraps objects around the places: with 10 places, objects 3, 13 and 23 all
        // land on p3 and share it.
        s += "<object><name>o" + std::to_string(i) + "</name><state>on</state><location>p" +
             std::to_string(i % places) + "</location><start_time>now</start_time>";
        s += busy ? "<duration>00:00:00.01</duration><repeat><count>0<gap>00:00:00.01</gap></count></repeat>"
                  : "<duration>forever</duration>";
        s += "</object>";
    }
    s += "</fragment></experience><media><name>m</name><fragment><name>g</name>"
         "<asset><name>a</name><state>on</state><type>light</type><value>white</value></asset>"
         "</fragment></media></sorn>";
    return s;
}

struct Scene {
    std::unique_ptr<Harness> h;
    std::uint64_t t;
    // The lamps script goes in before the objects that refer to its locations. The five ticks at
    // the end run the objects' start-up outside any timed loop.
    Scene(int objects, int places, bool busy) : h(std::make_unique<Harness>()) {
        h->App("app");
        h->Device("lamps");
        h->Script("lamps", Device(places));
        h->Script("app", Objects(objects, places, busy));
        t = h->Now();
        for (int i = 0; i < 5; ++i) Tick();
    }
    void Tick() {
        // Script time moves by 10 ms per call however long the round really takes, so ticks can
        // run back to back without sleeping.
        t += 10;
        h->RoundAt(t);
    }
};

double NsPerTick(Scene& s, int ticks) {
    auto a = std::chrono::steady_clock::now();
    for (int i = 0; i < ticks; ++i) s.Tick();
    auto b = std::chrono::steady_clock::now();
    // Called after the second clock reading, so its cost stays out of the figure.
    s.h->DeviceOf("lamps").TakeSent();
    return std::chrono::duration<double, std::nano>(b - a).count() / ticks;
}

// A new Harness per call means every install starts without objects from an earlier one.
// Generating and parsing the text happen before the first clock reading, and both releases after
// the second, so only Install is timed.
double NsPerInstall(int objects) {
    Harness h;
    Source* app = h.App("app");
    h.Device("lamps");
    h.Script("lamps", Device(10));
    std::string text = Objects(objects, 10, false);
    ScriptParser* parser = ScriptParser::Create(2);
    std::uint16_t space = 1;
    ScriptTime time(h.Core().CurrentTime(app), ScriptTime::kAbsolute);
    parser->Begin(&space, &time, &app);
    parser->Parse(text.data(), static_cast<std::uint32_t>(text.size()));
    ScriptInstallCommand* command = parser->TakeInstallCommand();
    auto a = std::chrono::steady_clock::now();
    h.Core().Install(*command);
    auto b = std::chrono::steady_clock::now();
    command->Release();
    parser->Release();
    return std::chrono::duration<double, std::nano>(b - a).count();
}

// Takes a copy, so sorting leaves the caller's samples in round order. The vector must not be
// empty; with seven samples the result is index 3, the true middle.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Google Benchmark's view of the same cases, for the console.
void BM_Tick(benchmark::State& state) {
    // The arguments are objects, places and a busy flag, in that order; building the scene here
    // keeps it out of the timed loop.
    Scene s(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), state.range(2) != 0);
    for (auto _ : state) s.Tick();
    s.h->DeviceOf("lamps").TakeSent();
}
BENCHMARK(BM_Tick)->Args({10, 10, 0})->Args({1000, 10, 0})->Args({10000, 10, 0})->Args({100, 100, 1})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    sched_setaffinity(0, sizeof one, &one);

    // bench/run --quick asks every program for a first look; this one is
    // short already and measures the same either way.
    int kept = 1;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--quick") != 0) argv[kept++] = argv[i];
    argc = kept;
    argv[argc] = nullptr;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    struct Case {
        const char* name;
        int objects, places;
        bool busy;
        std::vector<double> ns;
    } cases[] = {{"tick_10_idle", 10, 10, false, {}},
                 {"tick_1k_idle", 1000, 10, false, {}},
                 {"tick_10k_idle", 10000, 10, false, {}},
                 {"tick_100_changing", 100, 100, true, {}}};
    std::vector<std::unique_ptr<Scene>> scenes;
    for (Case& c : cases) scenes.push_back(std::make_unique<Scene>(c.objects, c.places, c.busy));
    std::vector<double> install;
    const int kRounds = 7;
    for (int r = 0; r < kRounds; ++r) {
        for (std::size_t i = 0; i < scenes.size(); ++i) cases[i].ns.push_back(NsPerTick(*scenes[i], 200));
        install.push_back(NsPerInstall(1000));
    }
    for (Case& c : cases) std::printf("%s: %.1f us per tick (median of %d rounds)\n", c.name, Median(c.ns) / 1e3, kRounds);
    std::printf("install_1000_objects: %.1f us (median of %d rounds)\n", Median(install) / 1e3, kRounds);
    const std::vector<double>& idle = cases[2].ns;
    std::printf("ratio tick_10k_idle_vs_tick_period %.4f\n", Median(idle) / kTickPeriodNs);
    std::printf("spread tick_10k_idle_vs_tick_period %.4f %.4f\n",
                *std::min_element(idle.begin(), idle.end()) / kTickPeriodNs,
                *std::max_element(idle.begin(), idle.end()) / kTickPeriodNs);
    return 0;
}
