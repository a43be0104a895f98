/*
 * Checks events, mutexes and multi-object waits through the public Platform interfaces only.
 * Objects are mostly held in smart pointers that call Destroy, while the arrays given to WaitAny
 * and WaitAll merely borrow them. Index variables start at values the call should replace, so a
 * result that was never written shows up. Tests of blocked waits let ProbedThread report the block
 * before they signal anything.
 */
#include "platform/Waitables.h"

#include "platform/internal/ThreadProbe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

using Platform::IEvent;
using Platform::IMutex;
using Platform::IWaitable;
using Platform::kWaitIndexNone;
using Sorn_Sys::probe::ProbedThread;

// Lets unique_ptr free objects through Destroy, as the interface requires, instead of its default
// delete.
struct Destroyer {
    template <class T>
    void operator()(T* p) const { p->Destroy(); }
};
using EventPtr = std::unique_ptr<IEvent, Destroyer>;
using MutexPtr = std::unique_ptr<IMutex, Destroyer>;

EventPtr MakeEvent(bool manual = false) { return EventPtr(IEvent::Create(manual)); }
MutexPtr MakeMutex() { return MutexPtr(IMutex::Create()); }

// Runs on a new thread because the owner itself would be let in again by recursion.
bool WaitFromOtherThread(IMutex& m) {
    bool got = false;
    std::thread([&] {
        got = m.Wait(0);
        if (got) m.Release();
    }).join();
    return got;
}

TEST(Waitables, EventsStartResetInTheirMode) {
    auto autoReset = MakeEvent(false);
    auto manual = MakeEvent(true);
    EXPECT_FALSE(autoReset->Wait(0));
    EXPECT_FALSE(manual->Wait(0));
    autoReset->Set();
    manual->Set();
    EXPECT_TRUE(autoReset->Wait(0));
    // The wait before this one used up the auto-reset signal; the manual event below stays set
    // until Reset.
    EXPECT_FALSE(autoReset->Wait(0));
    EXPECT_TRUE(manual->Wait(0));
    EXPECT_TRUE(manual->Wait(0));
    manual->Reset();
    EXPECT_FALSE(manual->Wait(10));
}

TEST(Waitables, MutexIsRecursiveAndOwned) {
    auto m = MakeMutex();
    ASSERT_TRUE(m->Wait(0));
    ASSERT_TRUE(m->Wait(0));
    EXPECT_FALSE(WaitFromOtherThread(*m));
    std::thread([&] { m->Release(); }).join();  // not the owner: no effect
    m->Release();
    // Had the other thread's Release counted, the two holds would both be gone by now and this
    // attempt would succeed.
    EXPECT_FALSE(WaitFromOtherThread(*m));
    m->Release();
    EXPECT_TRUE(WaitFromOtherThread(*m));
}

TEST(Waitables, AbandonedMutexIsAcquired) {
    auto m = MakeMutex();
    std::thread([&] { ASSERT_TRUE(m->Wait(0)); }).join();
    EXPECT_TRUE(m->Wait(0));
    m->Release();

    std::thread([&] { ASSERT_TRUE(m->Wait(0)); }).join();
    // The event is released from its smart pointer, so the array holds the only pointer to it and
    // the test destroys it by hand at the end.
    IWaitable* objects[] = {MakeEvent().release(), m.get()};
    unsigned index = 0;
    EXPECT_TRUE(Platform::WaitAny(objects, 2, &index, 0));
    // The mutex is at position 1 and its owner ended without releasing it, which gives 0x80 + 1 =
    // 0x81.
    EXPECT_EQ(index, 0x80u + 1);
    m->Release();
    static_cast<IEvent*>(objects[0])->Destroy();
}

TEST(Waitables, FailedWaitIsNotReportedAsSuccess) {
    // A mutex that goes away under a waiter ends the wait as failed.
    IMutex* m = IMutex::Create();
    // This hold makes the waiter block, so that Destroy takes the mutex away during its wait.
    ASSERT_TRUE(m->Wait(0));
    // The start value -1 tells a waiter that never stored a result from one whose wait failed,
    // which stores 0.
    std::atomic<int> result{-1};
    ProbedThread waiter([&] { result = m->Wait(0xFFFFFFFF) ? 1 : 0; });
    ASSERT_TRUE(waiter.WaitUntilBlocked());
    m->Destroy();
    waiter.Join();
    EXPECT_EQ(result.load(), 0);
}

TEST(Waitables, WaitAnyGivesTheIndexOfTheReadyObject) {
    auto a = MakeEvent(), b = MakeEvent(true), c = MakeEvent();
    IWaitable* objects[] = {a.get(), b.get(), c.get()};
    unsigned index = 7;
    EXPECT_FALSE(Platform::WaitAny(objects, 3, &index, 0));
    EXPECT_EQ(index, kWaitIndexNone);
    b->Set();
    EXPECT_TRUE(Platform::WaitAny(objects, 3, &index, 0));
    EXPECT_EQ(index, 1u);
    EXPECT_TRUE(Platform::WaitAny(objects, 3, &index, 0));  // manual: still set
    EXPECT_EQ(index, 1u);
    b->Reset();
    EXPECT_FALSE(Platform::WaitAny(objects, 3, &index, 15));

    std::atomic<unsigned> woken{99};
    ProbedThread waiter([&] {
        unsigned i = kWaitIndexNone;
        // woken keeps 99 if the wait fails, so a failure cannot pass for an index.
        if (Platform::WaitAny(objects, 3, &i, 0xFFFFFFFF)) woken = i;
    });
    ASSERT_TRUE(waiter.WaitUntilBlocked());
    c->Set();
    waiter.Join();
    EXPECT_EQ(woken.load(), 2u);
    EXPECT_FALSE(c->Wait(0));  // the auto-reset event was consumed by the wait
}

TEST(Waitables, WaitAllTakesEverythingOrNothing) {
    auto a = MakeEvent(), b = MakeEvent();
    auto m = MakeMutex();
    IWaitable* objects[] = {a.get(), b.get(), m.get()};
    unsigned index = 7;
    a->Set();
    EXPECT_FALSE(Platform::WaitAll(objects, 3, &index, 0));
    EXPECT_EQ(index, kWaitIndexNone);
    // This wait also uses up the signal, which is why the event is set again below.
    EXPECT_TRUE(a->Wait(0));  // not consumed by the failed WaitAll

    a->Set();
    std::atomic<bool> done{false};
    ProbedThread waiter([&] {
        unsigned i = kWaitIndexNone;
        done = Platform::WaitAll(objects, 3, &i, 0xFFFFFFFF) && i == 0;
        // The successful WaitAll made this thread the owner, so it must release the mutex before
        // ending or leave it abandoned.
        m->Release();
    });
    ASSERT_TRUE(waiter.WaitUntilBlocked());
    b->Set();
    waiter.Join();
    EXPECT_TRUE(done.load());
    EXPECT_FALSE(a->Wait(0));
    EXPECT_FALSE(b->Wait(0));

    // A mutex held elsewhere keeps the whole wait from succeeding.
    a->Set();
    b->Set();
    ASSERT_TRUE(m->Wait(0));
    // Another thread has to try, since this one owns the mutex and would get it again by
    // recursion.
    std::thread([&] {
        unsigned i = 0;
        EXPECT_FALSE(Platform::WaitAll(objects, 3, &i, 0));
    }).join();
    m->Release();
    // Succeeds only if the failed wait above left both events set, now that the mutex is free.
    EXPECT_TRUE(Platform::WaitAll(objects, 3, &index, 0));
    m->Release();
}

TEST(Waitables, BadArgumentsFailWithoutOverflow) {
    std::vector<EventPtr> events;
    std::vector<IWaitable*> objects;
    // Eleven is one more than kMaxWaitObjects. All the events are set and manual-reset, so a wait
    // refused below fails because of its arguments and not for lack of a signal.
    for (int i = 0; i < 11; ++i) {
        events.push_back(MakeEvent(true));
        events.back()->Set();
        objects.push_back(events.back().get());
    }
    struct Case {
        const char* what;
        IWaitable** objects;
        unsigned count;
    };
    IWaitable* withNull[] = {objects[0], nullptr};
    IWaitable* twice[] = {objects[0], objects[0]};
    const Case cases[] = {
        {"more than ten", objects.data(), 11},
        {"none", objects.data(), 0},
        {"null array", nullptr, 3},
        {"null object", withNull, 2},
    };
    for (const auto& c : cases) {
        unsigned index = 5;
        EXPECT_FALSE(Platform::WaitAny(c.objects, c.count, &index, 0)) << c.what;
        EXPECT_EQ(index, kWaitIndexNone) << c.what;
        // Set back to 5 so that the value WaitAny left cannot hide a WaitAll that writes nothing.
        index = 5;
        EXPECT_FALSE(Platform::WaitAll(c.objects, c.count, &index, 0)) << c.what;
        EXPECT_EQ(index, kWaitIndexNone) << c.what;
    }
    unsigned index = 5;
    // WaitObjects does not compare the pointers, so this refusal has to come from WaitMany.
    EXPECT_FALSE(Platform::WaitAll(twice, 2, &index, 0)) << "the same object twice";
    EXPECT_FALSE(Platform::WaitAny(objects.data(), 1, nullptr, 0)) << "no index";
    EXPECT_TRUE(Platform::WaitAny(objects.data(), 10, &index, 0));
    // All ten are ready, and the lowest position is the one expected.
    EXPECT_EQ(index, 0u);
    EXPECT_TRUE(Platform::WaitAll(objects.data(), 10, &index, 0));
}

}  // namespace
