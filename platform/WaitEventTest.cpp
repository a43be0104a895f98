#include "platform/WaitEvent.h"

#include "platform/internal/ThreadProbe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

namespace {

using Sorn_Sys::WaitEvent;
using Sorn_Sys::probe::ProbedThread;

// Steps: 'S' signal, 'R' reset, 's' expect Wait(0) signalled, 't' expect Wait(0) time-out.
struct StateCase {
    const char* what;
    bool initialState;
    bool manualReset;
    const char* steps;
};

TEST(WaitEvent, StateMachine) {
    const StateCase cases[] = {
        {"auto starts signalled; one wait consumes it", true, false, "st"},
        {"auto starts reset", false, false, "t"},
        {"manual starts reset", false, true, "t"},
        {"manual stays signalled until reset", false, true, "SsssRt"},
        {"manual starts signalled", true, true, "ssRtSs"},
        {"auto: signals do not count up", false, false, "SSSst"},
        {"auto: a pending signal waits for a waiter", false, false, "Sst"},
        {"auto: reset drops a pending signal", false, false, "SRt"},
        {"reset of a reset event does nothing", false, false, "RRtSs"},
    };
    for (const auto& c : cases) {
        WaitEvent event(nullptr, c.initialState, c.manualReset);
        int step = 0;
        for (const char* p = c.steps; *p; ++p, ++step) {
            switch (*p) {
                case 'S': event.Signal(); break;
                case 'R': event.Reset(); break;
                case 's': EXPECT_EQ(event.Wait(0), WaitEvent::WE_SIGNALLED) << c.what << " step " << step; break;
                case 't': EXPECT_EQ(event.Wait(0), WaitEvent::WE_TIMEOUT) << c.what << " step " << step; break;
            }
        }
    }
}

TEST(WaitEvent, NamedEventIsRefused) {
    try {
        WaitEvent named("Global\\Something");
        FAIL() << "a named event was made";
    } catch (unsigned error) {
        EXPECT_EQ(error, static_cast<unsigned>(ENOTSUP));
    }
}

TEST(WaitEvent, TimedWaitRunsOut) {
    WaitEvent event;
    EXPECT_EQ(event.Wait(20), WaitEvent::WE_TIMEOUT);
}

TEST(WaitEvent, BlockedWaiterIsReleasedBySignal) {
    WaitEvent event;
    std::atomic<int> result{-1};
    ProbedThread waiter([&] { result = event.Wait(WaitEvent::WE_INFINITE); });
    ASSERT_TRUE(waiter.WaitUntilBlocked());
    event.Signal();
    waiter.Join();
    EXPECT_EQ(result, WaitEvent::WE_SIGNALLED);
    EXPECT_EQ(event.Wait(0), WaitEvent::WE_TIMEOUT);  // consumed by the waiter
}

TEST(WaitEvent, AutoResetReleasesOneWaiterPerSignal) {
    WaitEvent event;
    std::atomic<int> released{0};
    ProbedThread a([&] { if (event.Wait(WaitEvent::WE_INFINITE) == WaitEvent::WE_SIGNALLED) ++released; });
    ProbedThread b([&] { if (event.Wait(WaitEvent::WE_INFINITE) == WaitEvent::WE_SIGNALLED) ++released; });
    ASSERT_TRUE(a.WaitUntilBlocked());
    ASSERT_TRUE(b.WaitUntilBlocked());
    event.Signal();
    while (!a.Done() && !b.Done()) std::this_thread::yield();
    ProbedThread& still = a.Done() ? b : a;
    EXPECT_TRUE(still.WaitUntilBlocked());
    EXPECT_EQ(released.load(), 1);
    event.Signal();
    a.Join();
    b.Join();
    EXPECT_EQ(released.load(), 2);
}

// A Set of an auto-reset event belongs to a thread that waits at that
// moment: a Reset that follows at once cannot take it back, and a Wait that
// begins after it cannot take it first. Single and multi-object waits alike;
// a lost release shows as a wait running out instead of hanging the test.
TEST(WaitEvent, AutoResetSetBelongsToAThreadThatWaitsThen) {
    constexpr unsigned kLong = 30'000;
    struct Case {
        const char* what;
        bool multi;      // the waiting thread waits for two objects
        bool thenReset;  // else a new Wait(0) comes at once
    };
    const Case cases[] = {
        {"set, then reset", false, true},
        {"set, then a new wait", false, false},
        {"set, then reset; multi-object waiter", true, true},
        {"set, then a new wait; multi-object waiter", true, false},
    };
    for (const Case& c : cases) {
        for (int round = 0; round < 20; ++round) {
            WaitEvent event, other;
            std::atomic<bool> released{false};
            ProbedThread waiter([&] {
                if (c.multi) {
                    void* handles[] = {other.GetObjectID(), event.GetObjectID()};
                    released = Sorn_Sys::TimedWaitForMultipleEvent(2, handles, kLong) == 1;
                } else {
                    released = event.Wait(kLong) == WaitEvent::WE_SIGNALLED;
                }
            });
            ASSERT_TRUE(waiter.WaitUntilBlocked()) << c.what;
            event.Signal();
            if (c.thenReset) event.Reset();
            else EXPECT_EQ(event.Wait(0), WaitEvent::WE_TIMEOUT) << c.what << ", round " << round;
            waiter.Join();
            ASSERT_TRUE(released.load()) << c.what << ", round " << round;
            EXPECT_EQ(event.Wait(0), WaitEvent::WE_TIMEOUT) << c.what;  // one Set, one release
        }
    }
}

// A signal handed to a multi-object wait that another of its objects ended
// is not lost: it goes on to the next waiter.
TEST(WaitEvent, AutoResetSignalNotTakenByAMultiWaitGoesOn) {
    WaitEvent event, other;
    std::atomic<unsigned> multiResult{0xFFFF};
    ProbedThread multi([&] {
        void* handles[] = {other.GetObjectID(), event.GetObjectID()};
        multiResult = static_cast<unsigned>(Sorn_Sys::TimedWaitForMultipleEvent(2, handles, 30'000));
    });
    ASSERT_TRUE(multi.WaitUntilBlocked());
    std::atomic<bool> single{false};
    ProbedThread second([&] { single = event.Wait(30'000) == WaitEvent::WE_SIGNALLED; });
    ASSERT_TRUE(second.WaitUntilBlocked());
    other.Signal();  // ends the multi-object wait with index 0 ...
    event.Signal();  // ... which may have been handed this one too
    multi.Join();
    second.Join();
    EXPECT_EQ(multiResult.load(), 0u);  // the first ready object
    EXPECT_TRUE(single.load());
    EXPECT_EQ(event.Wait(0), WaitEvent::WE_TIMEOUT);
}

TEST(WaitEvent, ManualResetReleasesEveryWaiter) {
    WaitEvent event(nullptr, false, true);
    std::atomic<int> released{0};
    std::vector<std::unique_ptr<ProbedThread>> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.push_back(std::make_unique<ProbedThread>([&] {
            if (event.Wait(WaitEvent::WE_INFINITE) == WaitEvent::WE_SIGNALLED) ++released;
        }));
    for (auto& w : waiters) ASSERT_TRUE(w->WaitUntilBlocked());
    event.Signal();
    waiters.clear();  // joins
    EXPECT_EQ(released.load(), 4);
}

// A manual-reset event releases every thread that was waiting when it was
// set, also when it is reset again before they run, and also when the first
// released thread resets it (the "cancel every waiter" use).
TEST(WaitEvent, ManualResetSetReleasesEveryWaiterEvenIfResetAtOnce) {
    WaitEvent event(nullptr, false, true);
    WaitEvent other;  // never signalled: the multi-object waits end by `event`
    // A lost release shows as a wait running out instead of hanging the test.
    constexpr unsigned kLong = 30'000;
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> released{0};
        std::vector<std::unique_ptr<ProbedThread>> waiters;
        for (int i = 0; i < 3; ++i)
            waiters.push_back(std::make_unique<ProbedThread>([&] {
                if (event.Wait(kLong) == WaitEvent::WE_SIGNALLED) ++released;
                event.Reset();
            }));
        for (int i = 0; i < 2; ++i)
            waiters.push_back(std::make_unique<ProbedThread>([&] {
                void* handles[] = {other.GetObjectID(), event.GetObjectID()};
                if (Sorn_Sys::TimedWaitForMultipleEvent(2, handles, kLong) == 1) ++released;
            }));
        for (auto& w : waiters) ASSERT_TRUE(w->WaitUntilBlocked());
        event.Signal();
        event.Reset();
        waiters.clear();  // joins: every one of them must have been released
        ASSERT_EQ(released.load(), 5) << "round " << round;
        EXPECT_EQ(event.Wait(0), WaitEvent::WE_TIMEOUT);  // the pulse is not kept
    }
}

TEST(WaitEvent, DestroyingReleasesEveryWaiter) {
    auto event = std::make_unique<WaitEvent>();
    std::atomic<int> signalled{0};
    std::vector<std::unique_ptr<ProbedThread>> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.push_back(std::make_unique<ProbedThread>([&, e = event.get()] {
            if (e->Wait(WaitEvent::WE_INFINITE) == WaitEvent::WE_SIGNALLED) ++signalled;
        }));
    for (auto& w : waiters) ASSERT_TRUE(w->WaitUntilBlocked());
    event.reset();  // returns once every waiter has left the event
    waiters.clear();
    EXPECT_EQ(signalled.load(), 3);
}

TEST(WaitEvent, DestroyingReleasesAMultiObjectWaiter) {
    WaitEvent stays;
    auto goes = std::make_unique<WaitEvent>();
    void* handles[] = {stays.GetObjectID(), goes->GetObjectID()};
    std::atomic<unsigned> index{99};
    ProbedThread waiter([&] { index = Sorn_Sys::WaitForMultipleEvent(2, handles); });
    ASSERT_TRUE(waiter.WaitUntilBlocked());
    goes.reset();  // returns once the waiter has left it
    waiter.Join();
    EXPECT_EQ(index.load(), 1u);
    EXPECT_EQ(stays.Wait(0), WaitEvent::WE_TIMEOUT);
}

TEST(WaitEvent, HandleLevelWaits) {
    WaitEvent first, second, third;
    void* handles[] = {first.GetObjectID(), second.GetObjectID(), third.GetObjectID()};
    EXPECT_EQ(Sorn_Sys::TimedWaitForMultipleEvent(3, handles, 0), -1);
    second.Signal();
    EXPECT_EQ(Sorn_Sys::TimedWaitForMultipleEvent(3, handles, 0), 1);
    EXPECT_EQ(Sorn_Sys::TimedWaitForMultipleEvent(3, handles, 0), -1);  // auto-reset: consumed
    third.Signal();
    EXPECT_EQ(Sorn_Sys::WaitForMultipleEvent(3, handles), 2u);

    // A blocked multi-wait is ended by the object that is signalled.
    std::atomic<unsigned> index{99};
    ProbedThread waiter([&] { index = Sorn_Sys::WaitForMultipleEvent(3, handles); });
    ASSERT_TRUE(waiter.WaitUntilBlocked());
    first.Signal();
    waiter.Join();
    EXPECT_EQ(index.load(), 0u);

    ProbedThread single([&] { Sorn_Sys::WaitForSingleEvent(third.GetObjectID()); });
    ASSERT_TRUE(single.WaitUntilBlocked());
    third.Signal();
    single.Join();
    EXPECT_EQ(third.Wait(0), WaitEvent::WE_TIMEOUT);
}

TEST(WaitEvent, HandleLevelWaitsRefuseBadArguments) {
    WaitEvent event(nullptr, true, true);
    std::vector<void*> many(65, event.GetObjectID());
    void* withNull[] = {event.GetObjectID(), nullptr};
    EXPECT_EQ(Sorn_Sys::WaitForMultipleEvent(0, many.data()), 0xFFFFFFFFu);
    EXPECT_EQ(Sorn_Sys::WaitForMultipleEvent(1, nullptr), 0xFFFFFFFFu);
    EXPECT_EQ(Sorn_Sys::WaitForMultipleEvent(65, many.data()), 0xFFFFFFFFu);
    EXPECT_EQ(Sorn_Sys::TimedWaitForMultipleEvent(2, withNull, 0), static_cast<int>(0xFFFFFFFF));
    EXPECT_EQ(Sorn_Sys::WaitForMultipleEvent(64, many.data()), 0u);
    Sorn_Sys::WaitForSingleEvent(nullptr);  // nothing to wait for: returns
}

}  // namespace
