/*
 * Runs real jobs through fork, wait and kill, and checks their ids, nice values and the moment
 * they count as ended. Most tests share a gate on the test's stack: the job writes what it saw
 * into it and then blocks until the gate is signalled, so a test chooses whether the job is still
 * running when it waits. Because the job holds a raw pointer to that gate, each such test waits
 * for the job before the gate goes out of scope.
 */
#include "platform/Jobs.h"
#include "platform/WaitEvent.h"
#include "platform/WaitMutex.h"

#include "platform/internal/ThreadProbe.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace Sorn_Sys;

// Shared between a test and its job. The results are atomics because the job's thread writes them
// while the test's thread may read them.
struct Gate {
    WaitEvent open{nullptr, false, true};
    std::atomic<unsigned> seenId{0};
    std::atomic<int> runs{0};
    // -100 lies outside the nice range of -20 to 19, so a job that never stored its value fails
    // the lower bound in the priority tests.
    std::atomic<int> nice{-100};
};

unsigned GatedJob(void* raw) {
    auto* gate = static_cast<Gate*>(raw);
    gate->seenId = GetCurrentJobid();
    errno = 0;
    gate->nice = getpriority(PRIO_PROCESS, static_cast<id_t>(probe::CurrentTid()));
    ++gate->runs;
    // Keeps the job running until the test signals. Tests that need no running job signal before
    // forking, so this wait then passes at once.
    gate->open.Wait(WaitEvent::WE_INFINITE);
    return 7;
}

TEST(Jobs, RunsTheFunctionAndIsWaitedForOnce) {
    Gate gate;
    gate.open.Signal();
    const unsigned job = ForkJob(&GatedJob, &gate, FJ_NORMAL);
    ASSERT_NE(job, 0u);
    EXPECT_EQ(WaitForForkedJob(job, WaitEvent::WE_INFINITE), WFJ_FINISHED);
    EXPECT_EQ(gate.runs.load(), 1);
    EXPECT_EQ(gate.seenId.load(), job);  // the job's own id inside the job
    // The first wait took the job out of the map, and an id that is not found there reports
    // finished.
    EXPECT_EQ(WaitForForkedJob(job, 0), WFJ_FINISHED);  // now an unknown id
}

// A wait that times out returns before the step that removes the job from the map, so the same id
// can be waited for again.
TEST(Jobs, TimedWaitOnARunningJobKeepsIt) {
    Gate gate;
    const unsigned job = ForkJob(&GatedJob, &gate, FJ_NORMAL);
    ASSERT_NE(job, 0u);
    EXPECT_EQ(WaitForForkedJob(job, 0), WFJ_TIMEOUT);
    EXPECT_EQ(WaitForForkedJob(job, 10), WFJ_TIMEOUT);
    gate.open.Signal();
    EXPECT_EQ(WaitForForkedJob(job, WaitEvent::WE_INFINITE), WFJ_FINISHED);
}

// Whichever waiter removes the map entry joins the thread; the other finds the entry gone and must
// still report finished. Which one wins depends on scheduling, hence the repeated rounds.
TEST(Jobs, TwoThreadsWaitingForOneJobJoinItOnce) {
    for (int round = 0; round < 20; ++round) {
        Gate gate;
        const unsigned job = ForkJob(&GatedJob, &gate, FJ_NORMAL);
        ASSERT_NE(job, 0u);
        std::atomic<int> finished{0};
        probe::ProbedThread a([&] { if (WaitForForkedJob(job, WaitEvent::WE_INFINITE) == WFJ_FINISHED) ++finished; });
        probe::ProbedThread b([&] { if (WaitForForkedJob(job, WaitEvent::WE_INFINITE) == WFJ_FINISHED) ++finished; });
        // Both waiters have to be blocked before the signal. One that came later could find the id
        // already forgotten and would pass without ever sharing the wait.
        ASSERT_TRUE(a.WaitUntilBlocked());
        ASSERT_TRUE(b.WaitUntilBlocked());
        gate.open.Signal();
        a.Join();
        b.Join();
        EXPECT_EQ(finished.load(), 2);
    }
}

TEST(Jobs, IdsAreUniqueAndNeverZero) {
    std::set<unsigned> ids{GetCurrentJobid()};
    EXPECT_NE(GetCurrentJobid(), 0u);
    EXPECT_EQ(GetCurrentJobid(), *ids.begin());  // stable for a thread
    // Sized once and never grown, so the addresses handed to the jobs stay valid until every job
    // has been waited for.
    std::vector<Gate> gates(16);
    std::vector<unsigned> jobs;
    for (auto& g : gates) {
        g.open.Signal();
        jobs.push_back(ForkJob(&GatedJob, &g, FJ_NORMAL));
    }
    for (unsigned job : jobs) {
        EXPECT_NE(job, 0u);
        EXPECT_TRUE(ids.insert(job).second);
        EXPECT_EQ(WaitForForkedJob(job, WaitEvent::WE_INFINITE), WFJ_FINISHED);
    }
    unsigned other = 0;
    std::thread([&] { other = GetCurrentJobid(); }).join();
    EXPECT_TRUE(ids.insert(other).second);  // plain threads get their own id
}

// The first kill detaches the thread and the second must not detach it again. The later wait
// therefore relies on the job's finished flag alone, not on a join.
TEST(Jobs, KillCannotEndAThreadAndLeavesItWaitable) {
    EXPECT_FALSE(KillJob(0));
    EXPECT_FALSE(KillJob(0xFFFFFFF0u));
    Gate gate;
    const unsigned job = ForkJob(&GatedJob, &gate, FJ_NORMAL);
    ASSERT_NE(job, 0u);
    EXPECT_FALSE(KillJob(job));
    EXPECT_FALSE(KillJob(job));
    gate.open.Signal();
    EXPECT_EQ(WaitForForkedJob(job, WaitEvent::WE_INFINITE), WFJ_FINISHED);
}

// With a base of 0, FJ_LOWEST must give exactly 10, while FJ_TIME_CRITICAL may end anywhere from
// -20 (raise allowed) to 0 (raise refused, inherited value kept). A base of 15 would give 25 for
// FJ_LOWEST, which is clamped to 19. The value 42 is no enumerator and counts as normal.
TEST(Jobs, PrioritiesApplyAsFarAsAllowed) {
    errno = 0;
    const int base = getpriority(PRIO_PROCESS, 0);
    struct Case {
        ForkJob_Priority priority;
        int expectedAtLeast;  // lowering always works; raising may need privileges
        int expectedAtMost;
    };
    const Case cases[] = {
        {FJ_LOWEST, std::min(19, base + 10), std::min(19, base + 10)},
        {FJ_IDLE, 19, 19},
        {FJ_BELOW_NORMAL, std::min(19, base + 5), std::min(19, base + 5)},
        {FJ_NORMAL, base, base},
        {FJ_TIME_CRITICAL, -20, base},
        {static_cast<ForkJob_Priority>(42), base, base},
    };
    for (const auto& c : cases) {
        Gate gate;
        gate.open.Signal();
        const unsigned job = ForkJob(&GatedJob, &gate, c.priority);
        ASSERT_NE(job, 0u);
        ASSERT_EQ(WaitForForkedJob(job, WaitEvent::WE_INFINITE), WFJ_FINISHED);
        EXPECT_GE(gate.nice.load(), c.expectedAtLeast) << c.priority;
        EXPECT_LE(gate.nice.load(), c.expectedAtMost) << c.priority;
    }
}

// A job forking a job: the inner priority is taken from the process, not
// from the job that forks it.
struct Nested {
    ForkJob_Priority inner;
    Gate gate;
};

// Opens the gate first so that the inner job cannot block, then waits for it, which keeps the
// nested object alive for as long as the inner job uses it.
unsigned ForkingJob(void* raw) {
    auto* nested = static_cast<Nested*>(raw);
    nested->gate.open.Signal();
    const unsigned job = ForkJob(&GatedJob, &nested->gate, nested->inner);
    return job != 0 && WaitForForkedJob(job, WaitEvent::WE_INFINITE) == WFJ_FINISHED ? 0 : 1;
}

TEST(Jobs, PriorityIsRelativeToTheProcessNotToTheForkingJob) {
    errno = 0;
    const int base = getpriority(PRIO_PROCESS, 0);
    struct Case {
        ForkJob_Priority outer;
        ForkJob_Priority inner;
        int expectedAtLeast;  // raising back needs privileges
        int expectedAtMost;
    };
    // With a base of 0, a job at 10 that forks FJ_BELOW_NORMAL aims for 5: it gets 5 with
    // privileges and stays at the inherited 10 without them. Were the step added to the forking
    // job's value, the result would be 15 and break the upper bound.
    const Case cases[] = {
        {FJ_BELOW_NORMAL, FJ_LOWEST, std::min(19, base + 10), std::min(19, base + 10)},
        {FJ_LOWEST, FJ_BELOW_NORMAL, std::min(19, base + 5), std::min(19, base + 10)},
        {FJ_LOWEST, FJ_NORMAL, base, std::min(19, base + 10)},
    };
    for (const auto& c : cases) {
        Nested nested{c.inner, {}};
        const unsigned job = ForkJob(&ForkingJob, &nested, c.outer);
        ASSERT_NE(job, 0u);
        ASSERT_EQ(WaitForForkedJob(job, WaitEvent::WE_INFINITE), WFJ_FINISHED);
        EXPECT_GE(nested.gate.nice.load(), c.expectedAtLeast) << c.outer << " forks " << c.inner;
        EXPECT_LE(nested.gate.nice.load(), c.expectedAtMost) << c.outer << " forks " << c.inner;
    }
}

// Clean-up that the job's thread runs after its function has returned.
struct LateCleanup {
    // Null on threads that never set it, where the destructor then does nothing.
    WaitEvent* gate = nullptr;
    ~LateCleanup() {
        if (gate) gate->Wait(WaitEvent::WE_INFINITE);
    }
};
// Thread-local objects are destroyed in reverse order of construction. The job's end marker is
// made before the job function runs, so this destructor finishes before the job is marked as
// ended.
thread_local LateCleanup t_lateCleanup;

struct Holder {
    WaitMutex mutex;
    WaitEvent cleanupMayEnd{nullptr, false, true};
    std::atomic<pid_t> tid{0};
};

unsigned JobEndingWithTheMutexHeld(void* raw) {
    auto* holder = static_cast<Holder*>(raw);
    if (!holder->mutex.Wait(0)) return 1;
    t_lateCleanup.gate = &holder->cleanupMayEnd;  // runs before the mutex is given up
    // Stored last: the test spins until this is non-zero and may then rely on the mutex being held
    // and the clean-up gate being set.
    holder->tid = probe::CurrentTid();
    return 0;
}

TEST(Jobs, AJobHasNotEndedUntilItsThreadIsDoneWithItsLocks) {
    Holder holder;
    const unsigned job = ForkJob(&JobEndingWithTheMutexHeld, &holder, FJ_NORMAL);
    ASSERT_NE(job, 0u);
    EXPECT_FALSE(KillJob(job));  // detached: no waiter joins the thread any more
    while (holder.tid.load() == 0) std::this_thread::yield();
    ASSERT_TRUE(probe::WaitUntilBlocked(holder.tid.load()));  // in its clean-up
    // The job function has returned, but its thread still sits in the clean-up and holds the
    // mutex, so the job must not count as ended yet.
    EXPECT_EQ(WaitForForkedJob(job, 0), WFJ_TIMEOUT);
    holder.cleanupMayEnd.Signal();
    ASSERT_EQ(WaitForForkedJob(job, WaitEvent::WE_INFINITE), WFJ_FINISHED);
    // Ended means its locks are given up: the mutex is free at once.
    EXPECT_TRUE(holder.mutex.Wait(0));
    holder.mutex.Release();
}

// A null function is refused before an id is drawn or a thread is made.
TEST(Jobs, NoFunctionNoJob) { EXPECT_EQ(ForkJob(nullptr, nullptr, FJ_NORMAL), 0u); }

}  // namespace
