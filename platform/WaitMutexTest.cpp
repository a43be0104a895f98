/*
 * Checks WaitMutex by having the test's own thread hold it while a second thread tries to take it.
 * Quick attempts go through TryFromOtherThread, which releases whatever it gets. Tests that need a
 * sleeping waiter use ProbedThread and go on only once it is blocked, so the release or the
 * owner's end has someone to wake.
 */
#include "platform/WaitMutex.h"

#include "platform/internal/ThreadProbe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

namespace {

using Sorn_Sys::WaitMutex;
using Sorn_Sys::probe::ProbedThread;

// The attempt needs its own thread because a Wait by the owner succeeds by raising the count. The
// join comes before got is read, so a plain bool is enough.
bool TryFromOtherThread(WaitMutex& m, unsigned ms = 0) {
    bool got = false;
    std::thread([&] {
        got = m.Wait(ms);
        if (got) m.Release();
    }).join();
    return got;
}

TEST(WaitMutex, RecursiveHoldNeedsOneReleasePerWait) {
    WaitMutex m;
    ASSERT_TRUE(m.Wait(WaitMutex::WE_INFINITE));
    ASSERT_TRUE(m.Wait(0));
    EXPECT_FALSE(TryFromOtherThread(m));
    m.Release();
    // The two waits made the count 2; the first Release lowers it to 1 and returns early, leaving
    // the mutex held.
    EXPECT_FALSE(TryFromOtherThread(m));
    m.Release();
    EXPECT_TRUE(TryFromOtherThread(m));
}

TEST(WaitMutex, TimedWaitOnAHeldMutexFails) {
    WaitMutex m;
    ASSERT_TRUE(m.Wait(0));
    EXPECT_FALSE(TryFromOtherThread(m, 0));
    // A non-zero time gets past the early return in LockSlow, so this attempt really sleeps until
    // its deadline.
    EXPECT_FALSE(TryFromOtherThread(m, 30));
    m.Release();
}

TEST(WaitMutex, ReleaseByANonOwnerThrows) {
    WaitMutex m;
    auto expectEperm = [&] {
        try {
            m.Release();
            ADD_FAILURE() << "release without owning it";
        } catch (unsigned error) {
            EXPECT_EQ(error, static_cast<unsigned>(EPERM));
        }
    };
    expectEperm();  // nobody holds it
    ASSERT_TRUE(m.Wait(0));
    std::thread(expectEperm).join();  // another thread holds it
    m.Release();
    // The last Release set the owner to 0, so the owner check throws before the count could fall
    // below zero.
    expectEperm();  // released once too often
}

TEST(WaitMutex, NamedMutexIsRefused) {
    EXPECT_THROW(WaitMutex("Local\\x"), unsigned);
}

TEST(WaitMutex, BlockedWaiterGetsItOnRelease) {
    WaitMutex m;
    ASSERT_TRUE(m.Wait(0));
    std::atomic<bool> got{false};
    ProbedThread waiter([&] {
        got = m.Wait(WaitMutex::WE_INFINITE);
        if (got) m.Release();
    });
    // Without this step the Release below could run before the waiter's first Wait, and the test
    // would pass with no wake-up involved.
    ASSERT_TRUE(waiter.WaitUntilBlocked());
    EXPECT_FALSE(got.load());
    m.Release();
    waiter.Join();
    EXPECT_TRUE(got.load());
}

TEST(WaitMutex, ExcludesUnderContention) {
    WaitMutex m;
    long counter = 0;  // guarded by m only
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5000; ++i) {
                // Mix infinite and timed waits; nested holds as callers make them.
                ASSERT_TRUE(m.Wait(t % 2 ? WaitMutex::WE_INFINITE : 60'000));
                // The nested hold raises the count to 2, so the first Release below must keep
                // other threads out.
                ASSERT_TRUE(m.Wait(0));
                ++counter;
                m.Release();
                m.Release();
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 8 * 5000);
}

TEST(WaitMutex, OwnerEndingWithoutReleaseLeavesItAcquirable) {
    WaitMutex m;
    std::thread([&] {
        ASSERT_TRUE(m.Wait(0));
        ASSERT_TRUE(m.Wait(0));  // ends holding it twice
    }).join();
    // Abandoning sets the count to 0 instead of lowering it by one, so both forgotten holds go
    // together and a single Release below frees the mutex.
    ASSERT_TRUE(m.Wait(0));  // the abandoned mutex is acquired, not refused
    EXPECT_FALSE(TryFromOtherThread(m));
    m.Release();
    EXPECT_TRUE(TryFromOtherThread(m));

    // A waiter already blocked gets it when the owner ends.
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    std::thread owner([&] {
        held = m.Wait(WaitMutex::WE_INFINITE);
        while (!release.load()) std::this_thread::yield();
    });
    while (!held.load()) std::this_thread::yield();
    std::atomic<bool> got{false};
    ProbedThread waiter([&] {
        got = m.Wait(WaitMutex::WE_INFINITE);
        if (got) m.Release();
    });
    ASSERT_TRUE(waiter.WaitUntilBlocked());
    release = true;
    owner.join();
    waiter.Join();
    EXPECT_TRUE(got.load());
}

}  // namespace
