/*
 * Checks the connection manager's connect, stop, idle and loop behaviour against a fake library
 * and fake engine state. The fake tables log their calls as text, so a test can compare the whole
 * order of a connect or teardown at once. Time comes from a manual clock that moves when a test
 * advances it or when the fake state runs a round, which makes the loop's timing exact. The idle
 * memory test is the exception to the fakes: it uses the real pool and asks the system which pages
 * are resident.
 */
#include "engine/core/ConnectionMgr.h"

#include "engine/runtime/MemServer.h"
#include "platform/Clock.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace Sorn_Engine_ns;

namespace {

// Library tables of a fake core and engine endpoint, recording their calls.
struct FakeLibrary {
    // The table has to stay the first member: Of casts the table pointer the manager passes back
    // to the enclosing struct to find the fake.
    struct Core {
        Sorn_ICore1_1 table{};
        FakeLibrary* lib;
    } core;
    struct Server {
        Sorn_IEngineServer1_1 table{};
        FakeLibrary* lib;
    } server;
    std::uint32_t openStatus = 1000;
    std::uint32_t startStatus = 1000;
    std::vector<std::string> calls;
    bool callbacksSet = false;

    FakeLibrary() {
        core.lib = this;
        server.lib = this;
        core.table.Release = [](Sorn_ICore1_1* t) { Of(t)->calls.push_back("core release"); };
        core.table.OpenEngineServer = [](Sorn_ICore1_1* t, Sorn_IEngineServer1_1** out, const char* name,
                                         const char* version, std::uint32_t ms) -> Sorn_TStatus1 {
            FakeLibrary* l = Of(t);
            l->calls.push_back(std::string("open ") + name + " " + version + " " + std::to_string(ms));
            // A refused open leaves `out` untouched, so the manager has no endpoint to release.
            if (l->openStatus != 1000) return l->openStatus;
            *out = &l->server.table;
            return 1000;
        };
        server.table.Release = [](Sorn_IEngineServer1_1* t) { Of(t)->calls.push_back("server release"); };
        server.table.SetCallbacks = [](Sorn_IEngineServer1_1* t, Sorn_TCreateSpaceCallback1_1 a, void*,
                                       Sorn_TDeviceConnectionCallback1_1, void*,
                                       Sorn_TApplicationConnectionCallback1_1, void*) {
            // The first callback alone decides between set and cleared, which is why Make fills in
            // createSpace.
            Of(t)->callbacksSet = a != nullptr;
            Of(t)->calls.push_back(a ? "callbacks" : "callbacks cleared");
        };
        server.table.Start = [](Sorn_IEngineServer1_1* t, std::uint32_t ms) -> Sorn_TStatus1 {
            Of(t)->calls.push_back("start " + std::to_string(ms));
            return Of(t)->startStatus;
        };
        server.table.Stop = [](Sorn_IEngineServer1_1* t) { Of(t)->calls.push_back("stop"); };
    }
    static FakeLibrary* Of(Sorn_ICore1_1* t) { return reinterpret_cast<Core*>(t)->lib; }
    static FakeLibrary* Of(Sorn_IEngineServer1_1* t) { return reinterpret_cast<Server*>(t)->lib; }
};

void CreateSpace(std::uint32_t, void*) {}

// Engine state that counts rounds and moves the fake clock on per round.
class FakeWork final : public EngineWork {
public:
    explicit FakeWork(Sorn_Sys::ManualClock* clock) : m_clock(clock) {}
    void AdvanceAll(std::uint64_t now) override {
        advances.push_back(now);
        // Moves time on inside the round. At 25 ms a round outlasts the 10 ms tick, so the loop
        // goes on without a timed wait.
        m_clock->Advance(roundMs);
    }
    void UpdateDevices() override {
        // An int rather than a C string, to reach the handler that replaces unknown exceptions
        // with a fixed text.
        if (throwInUpdate) throw 7;
    }
    void Install(ScriptInstallCommand*) override {}
    void DestroyAll() override { ++destroyed; }

    std::vector<std::uint64_t> advances;
    std::uint64_t roundMs = 25;
    bool throwInUpdate = false;
    int destroyed = 0;

private:
    Sorn_Sys::ManualClock* m_clock;
};

class Manager : public ::testing::Test {
protected:
    std::unique_ptr<ConnectionMgr> Make() {
        EngineCallbacks cb;
        cb.createSpace = &CreateSpace;
        // Handing in the fake core keeps the manager from opening the COM link.
        return std::make_unique<ConnectionMgr>(&m_work, &m_queue, cb, &m_lib.core.table);
    }
    // Declared before the manager can exist in a test body, so the clock and the fakes outlive it
    // and still record its teardown.
    Sorn_Sys::ManualClock m_clock{1000};
    FakeLibrary m_lib;
    FakeWork m_work{&m_clock};
    ParseWorkQueue m_queue;
};

}  // namespace

TEST_F(Manager, ConnectRegistersAndTeardownReleasesInOrder) {
    auto mgr = Make();
    EXPECT_EQ(m_lib.calls, (std::vector<std::string>{"open Sorn Engine 1.1.2.8 3000", "callbacks", "start 3000"}));
    mgr.reset();
    EXPECT_EQ(m_lib.calls, (std::vector<std::string>{"open Sorn Engine 1.1.2.8 3000", "callbacks", "start 3000",
                                                     "stop", "server release", "core release"}));
    EXPECT_EQ(m_work.destroyed, 1);
    EXPECT_FALSE(m_queue.Running());
}

TEST_F(Manager, FailedConnectLeavesNothingOpenOrRegistered) {
    struct Case {
        std::uint32_t open, start;
        const char* thrown;
        std::vector<std::string> calls;
    };
    // The first case fails at the open, before callbacks are registered; the second fails at
    // Start, so they must be cleared before the endpoint is released. Neither list holds a "stop",
    // because the destructor of an object whose constructor threw does not run.
    const Case cases[] = {
        {2010, 1000, "No Engine Interface.", {"open Sorn Engine 1.1.2.8 3000", "core release"}},
        {1000, 2001, "No Network Manager Ready.",
         {"open Sorn Engine 1.1.2.8 3000", "callbacks", "start 3000", "callbacks cleared", "server release",
          "core release"}},
    };
    for (const Case& c : cases) {
        m_lib.calls.clear();
        m_lib.openStatus = c.open;
        m_lib.startStatus = c.start;
        std::string thrown;
        try {
            Make();
        } catch (const char* text) {
            thrown = text;
        }
        EXPECT_EQ(thrown, c.thrown);
        EXPECT_EQ(m_lib.calls, c.calls);
        EXPECT_FALSE(m_lib.callbacksSet);
    }
}

TEST_F(Manager, StopsByItselfOnlyMoreThan5000MsAfterTheLastApplicationLeft) {
    auto mgr = Make();
    m_clock.Advance(1000000);
    EXPECT_FALSE(mgr->IsStopping());  // never had an application
    mgr->ConnectionAdded();
    mgr->ConnectionAdded();
    mgr->ConnectionRemoved();
    m_clock.Advance(10000);
    EXPECT_FALSE(mgr->IsStopping());  // one is still connected
    mgr->ConnectionRemoved();
    // Exactly 5000 ms is still within the limit; the one further millisecond below makes the
    // difference 5001 and triggers the stop.
    m_clock.Advance(5000);
    EXPECT_FALSE(mgr->IsStopping());
    EXPECT_TRUE(mgr->BeginRequest());
    mgr->EndRequest();
    m_clock.Advance(1);
    EXPECT_TRUE(mgr->IsStopping());
    EXPECT_FALSE(mgr->BeginRequest());
    // The destructor asks for a stop again, yet the library must have seen just the one from the
    // idle stop.
    mgr.reset();
    EXPECT_EQ(std::count(m_lib.calls.begin(), m_lib.calls.end(), "stop"), 1);
}

TEST_F(Manager, StopRunsOnceFromManyThreads) {
    auto mgr = Make();
    std::vector<std::thread> threads;
    // With the destructor's own request this makes five, of which one may reach the library.
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { mgr->StopEnginesOneAtAtimePlease(); });
    for (auto& t : threads) t.join();
    EXPECT_TRUE(mgr->IsStopping());
    mgr.reset();
    EXPECT_EQ(std::count(m_lib.calls.begin(), m_lib.calls.end(), "stop"), 1);
}

TEST_F(Manager, LoopWithAnEndTimeEndsAfterTheRoundThatReachesIt) {
    auto mgr = Make();
    mgr->ScheduleLoop(100);  // rounds of 25 ms: each next round starts at once
    // The end time is 1000 + 100 = 1100. The fourth round starts at 1075 and leaves the clock at
    // 1100, so the loop ends there.
    EXPECT_EQ(m_work.advances, (std::vector<std::uint64_t>{1000, 1025, 1050, 1075}));
}

// Every half second the loop has the pool give back the pages of the blocks
// that stayed free since its previous turn: a block freed before the loop
// starts is idle at the first turn (500 ms) and given back at the second.
TEST_F(Manager, TheLoopGivesBackTheEnginesIdleMemoryEveryHalfSecond) {
    struct Case {
        std::uint64_t runMs;
        bool givenBack;
    };
    // Turns fall 500 and 1000 ms after the loop's start: a run of 900 ms sees just the first, one
    // of 1100 ms sees both.
    const Case cases[] = {{900, false}, {1100, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.runMs);
        MemServer* pool = GetMemServer();
        ASSERT_NE(pool, nullptr);
        // Whatever earlier tests left free is aged out first.
        pool->GiveBackIdlePages();
        pool->GiveBackIdlePages();
        constexpr std::size_t kBytes = 4u << 20;
        auto* p = static_cast<unsigned char*>(pool->Allocate(kBytes));
        ASSERT_NE(p, nullptr);
        // Writing to the block makes its pages resident; pages never touched could count as absent
        // without having been given back.
        std::memset(p, 0x5A, kBytes);
        pool->Release(p);
        auto mgr = Make();
        mgr->ScheduleLoop(c.runMs);
        // The pages of the block's middle; the engine's own small allocations
        // may take its first ones.
        const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
        // Starts a quarter into the block and is rounded down to a page boundary, which mincore
        // requires. The range checked is half the block, here 2 MiB.
        void* middle = reinterpret_cast<void*>((reinterpret_cast<std::uintptr_t>(p) + kBytes / 4) & ~(page - 1));
        // mincore fills one byte per page, so pages of 4096 bytes give 512 entries; the lowest bit
        // of each tells whether the page is resident.
        std::vector<unsigned char> in(kBytes / 2 / page);
        ASSERT_EQ(mincore(middle, kBytes / 2, in.data()), 0);
        const auto resident = std::count_if(in.begin(), in.end(), [](unsigned char v) { return v & 1; });
        EXPECT_EQ(resident, c.givenBack ? 0 : static_cast<long>(in.size()));
    }
}

TEST_F(Manager, LoopEndsOnAStopAndOnAFailedUpdate) {
    auto mgr = Make();
    mgr->StopEnginesOneAtAtimePlease();
    // The stop is seen before the first round, so even an endless run returns without advancing
    // the state.
    mgr->ScheduleLoop(ConnectionMgr::kInfinite);
    EXPECT_TRUE(m_work.advances.empty());

    // The first manager stays stopped for good, so the failing round needs a new one; both share
    // the same fakes.
    auto second = std::make_unique<ConnectionMgr>(&m_work, &m_queue, EngineCallbacks{}, &m_lib.core.table);
    m_work.throwInUpdate = true;
    std::string thrown;
    try {
        second->ScheduleLoop(ConnectionMgr::kInfinite);
    } catch (const char* text) {
        thrown = text;
    }
    // The thrown 7 is turned into this text by the inner handler, and the outer one passes it on
    // after unlocking.
    EXPECT_EQ(thrown, "UpdateDevice Exception thrown.");
    second->LockEngine();  // the mutex is free again
    second->WakeAndUnlock();
}
