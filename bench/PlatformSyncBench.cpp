// Our mutex and event beside the standard library's, measured in the same run.
#include "bench/BenchMain.h"
#include "platform/WaitEvent.h"
#include "platform/WaitMutex.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using Sorn_Sys::WaitEvent;
using Sorn_Sys::WaitMutex;

// glibc's mutexes skip their atomic instructions while the process has never
// had a second thread; the system's processes always have several, so both
// are measured in a process that has had one.
void MakeMultiThreaded() {
    static const bool once = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)once;
}

void BM_WaitMutexUncontended(benchmark::State& state) {
    MakeMultiThreaded();
    WaitMutex m;
    for (auto _ : state) {
        m.Wait(WaitMutex::WE_INFINITE);
        m.Release();
    }
}
BENCHMARK(BM_WaitMutexUncontended);

void BM_RecursiveMutexUncontended(benchmark::State& state) {
    MakeMultiThreaded();
    std::recursive_mutex m;
    for (auto _ : state) {
        m.lock();
        m.unlock();
    }
}
BENCHMARK(BM_RecursiveMutexUncontended);

// Contended: every benchmark thread locks the same mutex around a tiny
// critical section.
WaitMutex g_sharedWaitMutex;
std::recursive_mutex g_sharedStdMutex;
long g_guarded = 0;

void BM_WaitMutexContended(benchmark::State& state) {
    for (auto _ : state) {
        g_sharedWaitMutex.Wait(WaitMutex::WE_INFINITE);
        benchmark::DoNotOptimize(++g_guarded);
        g_sharedWaitMutex.Release();
    }
}
BENCHMARK(BM_WaitMutexContended)->Threads(4)->UseRealTime();

void BM_RecursiveMutexContended(benchmark::State& state) {
    for (auto _ : state) {
        g_sharedStdMutex.lock();
        benchmark::DoNotOptimize(++g_guarded);
        g_sharedStdMutex.unlock();
    }
}
BENCHMARK(BM_RecursiveMutexContended)->Threads(4)->UseRealTime();

// Hand-off: the benchmark thread signals, a partner thread waits and answers
// on a second event; one iteration is one round trip. Both threads pinned, on
// two CPUs and on one.
void BM_WaitEventHandoff(benchmark::State& state) {
    sorn_bench::Pin pin(state, sorn_bench::kFirst);
    if (!pin) return;
    WaitEvent ping, pong;
    std::atomic<bool> stop{false};
    std::thread partner([&] {
        sorn_bench::Pin partnerPin(state, sorn_bench::kSecond);
        for (;;) {
            ping.Wait(WaitEvent::WE_INFINITE);
            if (stop.load(std::memory_order_relaxed)) return;
            pong.Signal();
        }
    });
    for (auto _ : state) {
        ping.Signal();
        pong.Wait(WaitEvent::WE_INFINITE);
    }
    stop = true;
    ping.Signal();
    partner.join();
}
BENCHMARK(BM_WaitEventHandoff)->Apply(sorn_bench::Placements)->UseRealTime();

// The same round trip with a mutex, a condition variable and a flag per side.
struct StdEvent {
    std::mutex m;
    std::condition_variable cv;
    bool set = false;
    void Signal() {
        {
            std::lock_guard<std::mutex> l(m);
            set = true;
        }
        cv.notify_one();
    }
    void Wait() {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return set; });
        set = false;
    }
};

void BM_CondvarHandoff(benchmark::State& state) {
    sorn_bench::Pin pin(state, sorn_bench::kFirst);
    if (!pin) return;
    StdEvent ping, pong;
    std::atomic<bool> stop{false};
    std::thread partner([&] {
        sorn_bench::Pin partnerPin(state, sorn_bench::kSecond);
        for (;;) {
            ping.Wait();
            if (stop.load(std::memory_order_relaxed)) return;
            pong.Signal();
        }
    });
    for (auto _ : state) {
        ping.Signal();
        pong.Wait();
    }
    stop = true;
    ping.Signal();
    partner.join();
}
BENCHMARK(BM_CondvarHandoff)->Apply(sorn_bench::Placements)->UseRealTime();

}  // namespace

SORN_BENCH_MAIN({"waitmutex_uncontended_vs_recursive_mutex", "BM_WaitMutexUncontended",
                 "BM_RecursiveMutexUncontended"},
                {"waitmutex_contended_vs_recursive_mutex", "BM_WaitMutexContended/real_time/threads:4",
                 "BM_RecursiveMutexContended/real_time/threads:4"},
                {"waitevent_handoff_vs_condvar", "BM_WaitEventHandoff/cpus:*/real_time",
                 "BM_CondvarHandoff/cpus:*/real_time"})
