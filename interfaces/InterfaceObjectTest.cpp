#include "interfaces/InterfacesTestSupport.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace Sorn_Interfaces {
namespace {

using InterfaceObjectTest = FakeNetTest;


// A one-way gate: it stays open, so a Wait that comes after Open returns at once and no wake-up
// can be lost.
struct Latch {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void Open() {
        std::lock_guard<std::mutex> l(m);
        open = true;
        // Notified under the lock, so that a waiter cannot return, and perhaps destroy the latch,
        // while cv is still in use.
        cv.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return open; });
    }
};


// An object with a client of its own leaves through the receive list's
// rebuild; one without (a stream, an info object) is handed to the worker by
// its last release. Both wait for the call in progress.
TEST_F(InterfaceObjectTest, AClosedObjectInUseAnswers2010AndIsDeletedOnlyAfterTheCall) {
    for (const bool attach : {true, false}) {
        SCOPED_TRACE(attach ? "with a client" : "without a client");
        Latch inside, leave;
        auto* object = new ProbeObject(attach);
        TestTable* t = object->Table();
        const auto call = t->Call;  // a caller that kept the entries: the table goes with the object
        const auto release = t->Release;
        object->onCall = [&](uint32_t) {
            inside.Open();
            leave.Wait();
        };
        const int before = ProbeObject::destroyed;
        std::thread caller([&] { EXPECT_EQ(t->Call(t, 1), 1000u); });
        inside.Wait();
        t->Release(t);                    // closed while the call runs
        EXPECT_EQ(t->Call(t, 2), 2010u);  // found, pinned, closed
        EXPECT_EQ(ProbeObject::destroyed, before);
        leave.Open();
        caller.join();
        EXPECT_TRUE(Eventually([&] { return ProbeObject::destroyed == before + 1; }));
        EXPECT_EQ(call(t, 3), 2002u);  // stale now
        release(t);                    // and harmless
    }
}

TEST_F(InterfaceObjectTest, ConcurrentCallsAndReleaseNeverReachAGoneObject) {
    for (int round = 0; round < 20; ++round) {
        auto* object = new ProbeObject(false);
        TestTable* t = object->Table();
        const auto call = t->Call;  // read once: the table goes with the object
        std::atomic<int> calls{0};
        object->onCall = [&](uint32_t) { ++calls; };
        std::vector<std::thread> callers;
        for (int i = 0; i < 4; ++i)
            callers.emplace_back([t, call] {
                for (int k = 0; k < 200; ++k) {
                    const Sorn_TStatus1 r = call(t, 0);
                    // Timing decides the answer: 1000 before the close, 2010 while the closed
                    // object still exists, 2002 once it is gone.
                    EXPECT_TRUE(r == 1000u || r == 2010u || r == 2002u) << r;
                }
            });
        t->Release(t);
        // onCall refers to the local counter, so the callers must end before the round does.
        for (auto& c : callers) c.join();
    }
}

TEST_F(InterfaceObjectTest, QueuedMessagesWaitForDeliveryAndArriveInOrder) {
    auto* object = new ProbeObject;
    const std::uint16_t id = object->Client()->GetModuleId();
    IPCommsPtr other(net.CreateClient());
    std::vector<std::uint8_t> seen;
    struct Ctx {
        std::vector<std::uint8_t>* seen;
        int which;
    } first{&seen, 1}, second{&seen, 2};
    const MessageHandler record = [](const IPCMessageHeader*, IIPCStream* s, void* c) {
        auto* ctx = static_cast<Ctx*>(c);
        std::uint8_t b = 0;
        std::uint32_t n = 1;
        s->Transfer(&b, n, 100);
        s->Close(false);
        // The tens digit tells which context ran: payload 2 gives 12 through the first and 22
        // through the second.
        ctx->seen->push_back(static_cast<std::uint8_t>(b + 10 * ctx->which));
    };
    ASSERT_TRUE(object->RegisterHandler(MT_Freeze, record, &first));
    ASSERT_TRUE(object->RegisterHandler(MT_Freeze, record, &second));  // replaces the first
    for (std::uint8_t i = 1; i <= 3; ++i)
        net.Inject(other->GetModuleId(), id, Message(other->GetModuleId(), id, MT_Freeze, {i}));
    net.Inject(other->GetModuleId(), id, Message(other->GetModuleId(), id, MT_Suspend, {9}));  // no handler
    ASSERT_TRUE(net.WaitUntilBlocked(id));  // the receive thread took everything
    EXPECT_TRUE(seen.empty());  // delivery is off
    object->EnableDispatch();
    // Checked without polling: the backlog must be delivered by the time EnableDispatch returns.
    // The unhandled 9 leaves no trace.
    EXPECT_EQ(seen, (std::vector<std::uint8_t>{21, 22, 23}));
    object->Close();
}

TEST_F(InterfaceObjectTest, OneDrainerAtATimeKeepsTheOrder) {
    auto* object = new ProbeObject;
    const std::uint16_t id = object->Client()->GetModuleId();
    IPCommsPtr other(net.CreateClient());
    struct Ctx {
        std::atomic<int> inside{0};
        std::atomic<int> overlap{0};
        std::vector<std::uint8_t> seen;
    } ctx;
    object->RegisterHandler(
        MT_Freeze,
        [](const IPCMessageHeader*, IIPCStream* s, void* c) {
            auto* x = static_cast<Ctx*>(c);
            // A count above 1 means that a second thread entered before the first one left.
            if (++x->inside > 1) ++x->overlap;
            std::uint8_t b = 0;
            std::uint32_t n = 1;
            s->Transfer(&b, n, 100);
            s->Close(false);
            x->seen.push_back(b);
            --x->inside;
        },
        &ctx);
    object->EnableDispatch();
    std::atomic<bool> done{false};
    // Competes with the library's own delivery for the same queue.
    std::thread drainer([&] {
        while (!done) object->DrainIncoming();
    });
    for (int i = 0; i < 100; ++i)
        net.Inject(other->GetModuleId(), id,
                   Message(other->GetModuleId(), id, MT_Freeze, {static_cast<std::uint8_t>(i)}));
    EXPECT_TRUE(Eventually([&] { return net.Queued(id) == 0 && ctx.inside == 0 && object->IsAlive(); }));
    // Both counters can read 0 between two messages, so the receive thread must also be back in
    // its wait, and the drainer joined, before the unlocked vector is read.
    ASSERT_TRUE(net.WaitUntilBlocked(id));
    done = true;
    drainer.join();
    EXPECT_EQ(ctx.overlap, 0);
    ASSERT_EQ(ctx.seen.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(ctx.seen[i], i);
    object->Close();
}

TEST_F(InterfaceObjectTest, RemovingAHandlerWaitsForItsCallInProgress) {
    auto* object = new ProbeObject;
    const std::uint16_t id = object->Client()->GetModuleId();
    IPCommsPtr other(net.CreateClient());
    struct Ctx {
        Latch inside, leave;
        std::atomic<bool> finished{false};
    } ctx;
    object->RegisterHandler(
        MT_Freeze,
        [](const IPCMessageHeader*, IIPCStream* s, void* c) {
            auto* x = static_cast<Ctx*>(c);
            s->Close(false);
            x->inside.Open();
            x->leave.Wait();
            x->finished = true;
        },
        &ctx);
    object->EnableDispatch();
    net.Inject(other->GetModuleId(), id, Message(other->GetModuleId(), id, MT_Freeze, {1}));
    ctx.inside.Wait();
    std::atomic<bool> removed{false};
    // Removal needs its own thread, because it blocks until this one opens the second latch.
    std::thread remover([&] {
        object->RemoveHandler(MT_Freeze, &ctx);
        EXPECT_TRUE(ctx.finished);  // the context may go now
        removed = true;
    });
    // Gives a removal that fails to wait at least 50 ms to show itself; ends early if it does.
    for (int i = 0; i < 50 && !removed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(removed);
    ctx.leave.Open();
    remover.join();
    object->Close();
}

}  // namespace
}  // namespace Sorn_Interfaces

namespace Sorn_Interfaces {
namespace {

TEST_F(InterfaceObjectTest, TheLastReleaseWaitsForACallbackInProgress) {
    auto* object = new ProbeObject;
    struct Ctx {
        Latch inside, leave;
        std::atomic<bool> finished{false};
    } ctx;
    ASSERT_TRUE(object->PostJob(MakeJob(object, [&ctx, object] {
        ctx.inside.Open();
        ctx.leave.Wait();
        (void)object->GetStatus();  // the object must still be there
        ctx.finished = true;
    })));
    ctx.inside.Wait();
    const int before = ProbeObject::destroyed;
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        ConnectionManager::Shutdown();
        EXPECT_TRUE(ctx.finished);
        stopped = true;
    });
    for (int i = 0; i < 50 && !stopped; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(stopped);
    EXPECT_EQ(ProbeObject::destroyed, before);
    ctx.leave.Open();
    stopper.join();
    // No polling here: the deletion must be complete when Shutdown returns.
    EXPECT_EQ(ProbeObject::destroyed, before + 1);
}

// Objects without a client, closed while a call is still inside them: their
// last uses end while the wind-down closes and deletes what is left. The
// wind-down holds pointers to them, so each must be deleted by it, once.
TEST_F(InterfaceObjectTest, TheWindDownDeletesEachObjectOnceWhileTheirLastUsesEndBesideIt) {
    constexpr int kObjects = 16;
    for (int round = 0; round < 10; ++round) {
        const int before = ProbeObject::destroyed;
        Latch inside[kObjects];
        std::atomic<bool> leave{false};
        std::vector<std::thread> callers;
        for (int i = 0; i < kObjects; ++i) {
            auto* object = new ProbeObject(false);
            TestTable* t = object->Table();
            object->onCall = [&, i](uint32_t) {
                inside[i].Open();
                while (!leave) std::this_thread::yield();
            };
            callers.emplace_back([t] { t->Call(t, 0); });
            inside[i].Wait();
            t->Release(t);  // closed, still in use
        }
        std::thread stopper([] { ConnectionManager::Shutdown(); });
        std::this_thread::sleep_for(std::chrono::microseconds(20 * round));
        leave = true;
        for (auto& c : callers) c.join();
        stopper.join();
        EXPECT_EQ(ProbeObject::destroyed, before + kObjects);
    }
}

}  // namespace
}  // namespace Sorn_Interfaces

namespace Sorn_Interfaces {
namespace {

// A lost router turns into MT_Disconnected on the object at the receive
// thread's next period; its handler may make objects (which takes the set
// mutex), so the loss is reported after the rebuild let that mutex go.
TEST_F(InterfaceObjectTest, ALostConnectionIsReportedOutsideTheSetMutex) {
    net.SetManualTimeOuts(true);
    IPCommsPtr router(net.CreateServer());
    auto* object = new ProbeObject;
    General::TimeOutManager timeout(1000);
    ASSERT_EQ(object->ConnectToRouter(CT_EngineList, timeout), StatusCode::Ok);
    const std::uint16_t id = object->Client()->GetModuleId();
    struct Ctx {
        std::atomic<int> lost{0};
        std::atomic<ProbeObject*> made{nullptr};
    } ctx;
    object->RegisterHandler(
        MT_Disconnected,
        [](const IPCMessageHeader* h, IIPCStream* s, void* c) {
            auto* x = static_cast<Ctx*>(c);
            s->Close(false);
            EXPECT_EQ(h->Src, 1);
            // Were the set mutex still held, this constructor would block, lost would stay 0 and
            // the wait below would time out.
            if (!x->made) x->made = new ProbeObject(false);
            ++x->lost;
        },
        &ctx);
    object->EnableDispatch();
    // The receive thread must already be waiting, or ReleaseWaits would have nothing to wake.
    ASSERT_TRUE(net.WaitUntilBlocked(id));
    net.KillModule(1);
    net.ReleaseWaits();  // a period passes without a message
    EXPECT_TRUE(Eventually([&] { return ctx.lost >= 1; }));
    // The handler stores the object before it counts the loss, so a count of 1 guarantees that the
    // pointer is set.
    EXPECT_NE(ctx.made.load(), nullptr);
    object->Close();
}

// An object whose delivery is off (a debug client or a pipe never started)
// holds one notice of its lost peer however often the receive thread looks;
// once that one has been handed on, the next look may queue another.
TEST_F(InterfaceObjectTest, AnObjectWithDeliveryOffHoldsOneNoticeOfItsLostPeer) {
    net.SetManualTimeOuts(true);
    IPCommsPtr router(net.CreateServer());
    auto* object = new ProbeObject;
    General::TimeOutManager timeout(1000);
    ASSERT_EQ(object->ConnectToRouter(CT_EngineList, timeout), StatusCode::Ok);
    std::atomic<int> lost{0};
    object->RegisterHandler(
        MT_Disconnected,
        [](const IPCMessageHeader*, IIPCStream* s, void* c) {
            s->Close(false);
            ++*static_cast<std::atomic<int>*>(c);
        },
        &lost);
    // Another object keeps the receive list from running empty, so that the
    // receive thread goes on looking.
    auto* other = new ProbeObject;
    const std::uint16_t otherId = other->Client()->GetModuleId();
    ASSERT_TRUE(net.WaitUntilBlocked(otherId));
    net.KillModule(1);
    for (int look = 0; look < 5; ++look) ASSERT_TRUE(net.ExpireWait(otherId));
    EXPECT_EQ(lost.load(), 0);  // delivery is off
    object->EnableDispatch();
    EXPECT_EQ(lost.load(), 1);
    object->Close();
    other->Close();
}

}  // namespace
}  // namespace Sorn_Interfaces
