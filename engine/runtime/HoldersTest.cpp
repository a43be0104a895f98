#include "engine/runtime/DebugNode.h"
#include "engine/runtime/Factory.h"
#include "engine/runtime/Singleton.h"
#include "engine/runtime/StartupOrder.h"
#include "engine/runtime/internal/MemServerLayout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace Sorn_Engine_ns {
namespace {

using pool_detail::Inspector;

std::size_t UsedBlocks() {
    std::size_t n = 0;
    for (const auto& b : Inspector::Blocks(*GetMemServer())) n += b.used;
    return n;
}

struct Counted {
    static inline int alive = 0;
    int value;
    explicit Counted(int v = 0) : value(v) { ++alive; }
    ~Counted() { --alive; }
};

struct Throwing {
    Throwing() { throw "constructor failed"; }
};

struct ThrowingDestructor {
    static inline int destroyed = 0;
    ~ThrowingDestructor() noexcept(false) {
        ++destroyed;
        throw "destructor failed";
    }
};

// Larger than any request the pool serves.
struct Huge {
    char bytes[MemServer::kMaxRequest + 16];
};

TEST(Factory, CreatesInThePoolAndDestroysWhileHeld) {
    Factory<Counted>::Acquire();
    EXPECT_TRUE(Factory<Counted>::Exists());
    std::size_t used = UsedBlocks();
    Counted* c = Factory<Counted>::Create(42);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->value, 42);
    EXPECT_EQ(UsedBlocks(), used + 1);
    Factory<Counted>::Destroy(c);
    EXPECT_EQ(Counted::alive, 0);
    EXPECT_EQ(UsedBlocks(), used);
    Factory<Counted>::Destroy(nullptr);
    Factory<Counted>::Release();
    EXPECT_FALSE(Factory<Counted>::Exists());
    EXPECT_EQ(Factory<Counted>::UseCount(), 0u);
}

TEST(Factory, DestroyAfterTheFactoryHasGoneLeavesTheObject) {
    Factory<Counted>::Acquire();
    Counted* c = Factory<Counted>::Create(7);
    Factory<Counted>::Release();
    std::size_t used = UsedBlocks();
    Factory<Counted>::Destroy(c);  // too late: nothing happens
    EXPECT_EQ(Counted::alive, 1);
    EXPECT_EQ(c->value, 7);
    EXPECT_EQ(UsedBlocks(), used);
    // Clean up by hand so the test leaves the pool as it found it.
    c->~Counted();
    GetMemServer()->Release(c);
}

TEST(Factory, ThrowingConstructorGivesItsBlockBack) {
    HeldReference<Factory<Throwing>> held;
    std::size_t used = UsedBlocks();
    try {
        Factory<Throwing>::Create();
        ADD_FAILURE() << "no throw";
    } catch (const char* text) {
        EXPECT_STREQ(text, "constructor failed");
    }
    EXPECT_EQ(UsedBlocks(), used);
    EXPECT_EQ(Factory<Huge>::Create(), nullptr);  // the pool refuses: null, no exception
}

TEST(Factory, ReleaseWithoutReferencesDoesNotUnderflow) {
    Factory<Counted>::Release();
    Factory<Counted>::Release();
    EXPECT_EQ(Factory<Counted>::UseCount(), 0u);
    Factory<Counted>::Acquire();
    EXPECT_EQ(Factory<Counted>::UseCount(), 1u);
    Factory<Counted>::Release();
    EXPECT_FALSE(Factory<Counted>::Exists());
}

// Many threads taking and dropping references while they build and destroy
// objects: the holder comes and goes with the count, is never made twice and
// never freed under a thread that holds a reference.
struct Tracked {
    static inline std::atomic<int> alive{0};
    int value;
    explicit Tracked(int v) : value(v) { ++alive; }
    ~Tracked() { --alive; }
};

TEST(Factory, ConcurrentAcquireCreateDestroyRelease) {
    std::size_t used = UsedBlocks();
    std::uint32_t poolRefs = MemServerHolder::UseCount();  // one per live holder
    std::atomic<bool> wrong{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                Factory<Tracked>::Acquire();
                if (!Factory<Tracked>::Exists() || Factory<Tracked>::UseCount() == 0) wrong = true;
                Tracked* object = Factory<Tracked>::Create(t * 10000 + i);
                if (!object || object->value != t * 10000 + i) wrong = true;
                Factory<Tracked>::Destroy(object);
                Factory<Tracked>::Release();
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_FALSE(wrong);
    EXPECT_EQ(Tracked::alive, 0);
    EXPECT_EQ(Factory<Tracked>::UseCount(), 0u);
    EXPECT_FALSE(Factory<Tracked>::Exists());
    EXPECT_EQ(MemServerHolder::UseCount(), poolRefs);  // no holder made twice and lost
    EXPECT_EQ(UsedBlocks(), used);
}

struct Solo {
    static inline int built = 0, destroyed = 0;
    std::string label;
    explicit Solo(std::string l = "default") : label(std::move(l)) { ++built; }
    ~Solo() { ++destroyed; }
};

TEST(Singleton, LastReleaseDestroysAndALaterInstanceStartsAfresh) {
    Solo::built = Solo::destroyed = 0;
    Singleton<Solo>::Acquire();
    EXPECT_EQ(Singleton<Solo>::Peek(), nullptr);  // no instance until asked for
    Solo& first = Singleton<Solo>::Instance("first");
    EXPECT_EQ(first.label, "first");
    EXPECT_EQ(&Singleton<Solo>::Instance("second"), &first);  // arguments ignored once it exists
    // The holder already existed, so Instance took no reference of its own.
    EXPECT_EQ(Singleton<Solo>::UseCount(), 1u);
    Singleton<Solo>::Release();
    EXPECT_EQ(Solo::destroyed, 1);
    EXPECT_FALSE(Singleton<Solo>::Exists());
    Singleton<Solo>::Release();  // already gone: nothing
    // Instance on no holder makes one with a reference nobody else drops.
    Solo& again = Singleton<Solo>::Instance("again");
    EXPECT_EQ(again.label, "again");
    EXPECT_EQ(Solo::built, 2);
    EXPECT_EQ(Singleton<Solo>::UseCount(), 1u);
    Singleton<Solo>::Acquire();
    Singleton<Solo>::Release();
    EXPECT_EQ(Solo::destroyed, 1);
    Singleton<Solo>::Release();  // the test drops Instance's reference itself
    EXPECT_EQ(Solo::destroyed, 2);
}

TEST(Singleton, FailuresAreThrownAsTextsAndDestructorExceptionsSwallowed) {
    try {
        Singleton<Huge>::Instance();
        ADD_FAILURE() << "no throw";
    } catch (const char* text) {
        EXPECT_STREQ(text, "Singleton Allocation Error");
    }
    EXPECT_TRUE(Singleton<Huge>::Exists());  // the holder stays for a later try
    Singleton<Huge>::Release();

    std::size_t used = UsedBlocks();
    try {
        Singleton<Throwing>::Instance();
        ADD_FAILURE() << "no throw";
    } catch (const char* text) {
        EXPECT_STREQ(text, "constructor failed");
    }
    EXPECT_EQ(Singleton<Throwing>::Peek(), nullptr);
    EXPECT_EQ(UsedBlocks(), used);  // the constructor's block went back
    Singleton<Throwing>::Release();

    ThrowingDestructor::destroyed = 0;
    Singleton<ThrowingDestructor>::Instance();
    EXPECT_NO_THROW(Singleton<ThrowingDestructor>::Release());
    EXPECT_EQ(ThrowingDestructor::destroyed, 1);
    EXPECT_FALSE(Singleton<ThrowingDestructor>::Exists());
    EXPECT_EQ(UsedBlocks(), used);  // the block went back despite the exception
}

TEST(Singleton, ConcurrentAcquireReleaseAndInstance) {
    Solo::built = Solo::destroyed = 0;
    std::vector<std::thread> threads;
    std::atomic<bool> mismatch{false};
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                Singleton<Solo>::Acquire();
                Singleton<Counted>::Acquire();
                Singleton<Counted>::Release();
                Singleton<Solo>::Release();
                // Counted holders come and go with their instance.
                Singleton<Counted>::Acquire();
                if (Singleton<Counted>::UseCount() == 0) mismatch = true;
                Singleton<Counted>::Release();
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_FALSE(mismatch);
    EXPECT_EQ(Singleton<Solo>::UseCount(), 0u);
    EXPECT_EQ(Singleton<Counted>::UseCount(), 0u);
    EXPECT_FALSE(Singleton<Solo>::Exists());

    // Many threads asking for the instance at once build exactly one.
    threads.clear();
    std::atomic<Solo*> seen{nullptr};
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            Solo* s = &Singleton<Solo>::Instance();
            Solo* expected = nullptr;
            if (!seen.compare_exchange_strong(expected, s) && expected != s) mismatch = true;
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_FALSE(mismatch);
    EXPECT_EQ(Solo::built, 1);
    Singleton<Solo>::Release();  // Instance's permanent reference, dropped for the test's sake
}

// Recording members show the order in which the start-up object builds and
// tears down the references it holds.
std::vector<std::string>& Journal() {
    static std::vector<std::string> j;
    return j;
}
struct FirstCommand {};
struct SecondCommand {};
struct Manager {};
struct Stream {};

struct Probe {
    explicit Probe(const char* n) : name(n) {
        Journal().push_back(std::string("build ") + name + " " + State());
    }
    ~Probe() { Journal().push_back(std::string("drop ") + name + " " + State()); }
    static std::string State() {
        return std::to_string(Factory<FirstCommand>::UseCount()) + std::to_string(Factory<SecondCommand>::UseCount()) +
               std::to_string(Singleton<Manager>::UseCount()) + std::to_string(Singleton<Stream>::UseCount());
    }
    const char* name;
};

struct StaticsInOrder {
    HeldReference<Factory<FirstCommand>> first;
    HeldReference<Factory<SecondCommand>> second;
    HeldReference<Singleton<Manager>> manager;
    Probe queue{"queue"};  // stands for the parse work queue
    HeldReference<Singleton<Stream>> stream;
};

TEST(StartupOrder, MembersTakeReferencesInOrderAndDropThemInReverse) {
    Journal().clear();
    {
        Probe before("before");
        StaticsInOrder statics;
        Probe after("after");
    }
    std::vector<std::string> expected = {
        "build before 0000",
        "build queue 1110",   // commands and manager held, stream not yet
        "build after 1111",
        "drop after 1111",
        "drop queue 1110",    // the stream went first
        "drop before 0000",   // everything released
    };
    EXPECT_EQ(Journal(), expected);
    EXPECT_FALSE(Factory<FirstCommand>::Exists());
    EXPECT_FALSE(Singleton<Manager>::Exists());
}

TEST(DebugNode, RootNodeKeepsItsFirstNameAndLogCreatesItUnnamed) {
    // The log call before anything else creates an unnamed root.
    while (Singleton<DebugNode>::Exists()) Singleton<DebugNode>::Release();
    DebugNode::Log("Scheduling loop started.");
    ASSERT_NE(Singleton<DebugNode>::Peek(), nullptr);
    EXPECT_TRUE(Singleton<DebugNode>::Instance().Name().Empty());
    Singleton<DebugNode>::Release();  // drop Instance's reference for a fresh start

    DebugNode& named = Singleton<DebugNode>::Instance("Current");
    EXPECT_STREQ(named.Name().Text(), "Current");
    EXPECT_EQ(&Singleton<DebugNode>::Instance("Other"), &named);
    EXPECT_STREQ(Singleton<DebugNode>::Instance("Other").Name().Text(), "Current");
    DebugNode::Log("New Application Connection.");
    EXPECT_EQ(Singleton<DebugNode>::Peek(), &named);

    {
        DebugNode child("Script", &named);
        child.SetValue("playing");
        EXPECT_EQ(child.Value(), "playing");
        EXPECT_EQ(child.ParentNode(), &named);
        DebugNode loose;
        EXPECT_TRUE(loose.Name().Empty());
    }
    Singleton<DebugNode>::Release();
}

}  // namespace
}  // namespace Sorn_Engine_ns
