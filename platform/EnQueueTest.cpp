#include "platform/EnQueue.h"

#include "platform/internal/ThreadProbe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {

using Sorn_Sys::EnQueue;
using Sorn_Sys::probe::ProbedThread;

// True when another thread can take the lock `name` right now; a thread that
// blocks instead is left waiting until `unblock` has run.
struct Attempt {
    explicit Attempt(std::string name)
        : text(std::move(name)), thread([this] {
              EnQueue hold(text.c_str());
              taken = true;
          }) {}
    std::string text;
    std::atomic<bool> taken{false};
    ProbedThread thread;
};

TEST(EnQueue, EqualTextsAtDifferentAddressesExclude) {
    char first[] = "EnQueueTest.equal";
    std::string second = first;  // same text, another address
    ASSERT_NE(static_cast<const void*>(first), static_cast<const void*>(second.c_str()));
    auto outer = std::make_unique<EnQueue>(first);
    std::strcpy(first, "EnQueueTest.XXXXX");  // the lock copied the text
    Attempt other(second);
    ASSERT_TRUE(other.thread.WaitUntilBlocked());
    EXPECT_FALSE(other.taken.load());
    outer.reset();
    other.thread.Join();
    EXPECT_TRUE(other.taken.load());
}

TEST(EnQueue, DifferentTextsDoNotExclude) {
    EnQueue mine("EnQueueTest.one");
    Attempt other("EnQueueTest.two");
    other.thread.Join();
    EXPECT_TRUE(other.taken.load());
}

TEST(EnQueue, NestedHoldsAreRecursiveAndReleaseOnce) {
    std::unique_ptr<Attempt> other;
    {
        EnQueue outer("EnQueueTest.nested");
        {
            EnQueue inner("EnQueueTest.nested");  // same thread: no deadlock
            inner.Release();
            inner.Release();  // a second Release must not end the outer hold
        }
        other = std::make_unique<Attempt>("EnQueueTest.nested");
        ASSERT_TRUE(other->thread.WaitUntilBlocked());
        EXPECT_FALSE(other->taken.load());
    }
    other->thread.Join();
    EXPECT_TRUE(other->taken.load());
}

TEST(EnQueue, NullNameThrowsLockFailed) {
    try {
        EnQueue bad(nullptr);
        FAIL() << "no throw";
    } catch (const char* text) {
        EXPECT_STREQ(text, "Sorn_Sys::EnQueue - lock failed.");
    }
}

TEST(EnQueue, ReleaseOnAnotherThreadThrowsAndDestructionNeverDoes) {
    auto hold = std::make_unique<EnQueue>("EnQueueTest.foreign");
    std::thread([&] {
        try {
            hold->Release();
            ADD_FAILURE() << "released another thread's hold";
        } catch (const char* text) {
            EXPECT_STREQ(text, "Sorn_Sys::EnQueue - unlock failed.");
        }
        EXPECT_NO_THROW(hold.reset());
    }).join();
    // The foreign thread could not end the hold; this thread still owns the
    // name (taking it again nests instead of blocking).
    EnQueue again("EnQueueTest.foreign");
}

}  // namespace
