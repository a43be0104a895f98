// Unit tests of the control-host objects and the service-control object over
// the in-memory fake transport, reached through the public tables. Service
// control talks to a bare module 1 that the test plays, so that every answer
// byte (and none) can be given; control hosts run through the real router.
#include "interfaces/ConnectionManager.h"
#include "interfaces/Framing.h"
#include "interfaces/InterfaceObject.h"
#include "interfaces/RouterTestSupport.h"
#include "interfaces/Sorn_Interfaces.h"
#include "interfaces/internal/Sleep.h"
#include "ipcclient/fake/FakeIPCNetwork.h"
#include "ipcserver/IPCMessage.h"
#include "ipcserver/IPCServer.h"
#include "platform/Clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Sorn_Interfaces;

// Doubles as a loop count: the polling loops sleep 1 ms a turn, so they give up after about 20
// seconds at the earliest.
constexpr int kPatienceMs = 20000;  // generous: loaded CI under sanitizers

// Slot 3 must lie 24 bytes in where pointers take 8 bytes. The check is a static_assert, so a
// moved entry stops the build instead of calling the wrong function at run time.
#define SLOT(table, entry, index) \
    static_assert(offsetof(table, entry) == (index) * sizeof(void*), #table "." #entry " is slot " #index)

// Entries are reached by position, so their order is part of the contract. The sizeof checks catch
// an entry added at the end, which the offset checks alone would let pass.
TEST(ControlTables, EverySlotSitsWhereCallersLookForIt) {
    SLOT(Sorn_IControlHostServer1_1, Release, 0);
    SLOT(Sorn_IControlHostServer1_1, Info, 1);
    SLOT(Sorn_IControlHostServer1_1, SetHostCallback, 2);
    SLOT(Sorn_IControlHostServer1_1, Start, 3);
    static_assert(sizeof(Sorn_IControlHostServer1_1) == 4 * sizeof(void*));
    SLOT(Sorn_IControlHostList1_1, Release, 0);
    SLOT(Sorn_IControlHostList1_1, Info, 1);
    SLOT(Sorn_IControlHostList1_1, SetHostCallback, 2);
    SLOT(Sorn_IControlHostList1_1, QueryControlHosts, 3);
    static_assert(sizeof(Sorn_IControlHostList1_1) == 4 * sizeof(void*));
    SLOT(Sorn_IControlHost1_1, Release, 0);
    SLOT(Sorn_IControlHost1_1, SetDataCallback, 1);
    SLOT(Sorn_IControlHost1_1, Info, 2);
    SLOT(Sorn_IControlHost1_1, Start, 3);
    SLOT(Sorn_IControlHost1_1, Send, 4);
    SLOT(Sorn_IControlHost1_1, Read, 5);
    static_assert(sizeof(Sorn_IControlHost1_1) == 6 * sizeof(void*));
    SLOT(Sorn_IServiceControl1_1, Release, 0);
    SLOT(Sorn_IServiceControl1_1, AddDeviceDriver, 1);
    SLOT(Sorn_IServiceControl1_1, RemoveDeviceDriver, 2);
    static_assert(sizeof(Sorn_IServiceControl1_1) == 3 * sizeof(void*));
}

// Gives 0 both for a table that no object owns and for an object without a client, so tests check
// for 0 before they use the id. The pin holds the object while its client is read, and each
// successful pin needs its ReleaseUse.
template <class Table>
std::uint16_t ModuleOf(Table* table) {
    InterfaceObject* o = InterfaceObject::PinByTable(table);
    if (!o) return 0;
    const std::uint16_t id = o->Client() ? o->Client()->GetModuleId() : 0;
    o->ReleaseUse();
    return id;
}

// Only `payload` is counted in the header; `extra` follows it uncounted. A host list of three ids
// has a 2-byte payload (the count) and 6 extra bytes, so PayloadSize is 2 although 8 bytes follow
// the header.
std::vector<std::uint8_t> Message(std::uint16_t src, std::uint16_t dst, std::uint32_t type,
                                  std::vector<std::uint8_t> payload, const std::vector<std::uint8_t>& extra = {}) {
    IPCMessageHeader h;
    h.Src = src;
    h.Dst = dst;
    h.MsgType = type;
    h.PayloadSize = static_cast<std::uint16_t>(payload.size());
    std::vector<std::uint8_t> b(IPCMessageHeader::kWireSize);
    h.Encode(b.data());
    b.insert(b.end(), payload.begin(), payload.end());
    b.insert(b.end(), extra.begin(), extra.end());
    return b;
}

// Opens the library's core over the fake network.
class LibraryFixture : public ::testing::Test {
protected:
    // The factory goes in before the entry point is called, so that the clients the library makes
    // join this fixture's network. A failed ASSERT leaves only this helper, perhaps with `core`
    // still null, which CloseCore allows for.
    void OpenCore() {
        SetClientFactory([this] { return net.CreateClient(); });
        Sorn_TEntryPointOut1 out{};
        ASSERT_TRUE(Sorn_EntryPoint(SORN_INTERFACES_REQUEST_1_1, nullptr, nullptr,
                                    reinterpret_cast<std::uint8_t*>(&out)));
        ASSERT_EQ(out.uStatus, Sorn_Status_OK);
        core = static_cast<Sorn_ICore1_1*>(out.pvInterface);
        releaseLibrary = out.pfnRelease;
    }
    // The factory is cleared last because it captures this fixture. Setting both pointers to null
    // makes a second call do nothing but clear the factory again.
    void CloseCore() {
        if (core) core->Release(core);
        core = nullptr;
        if (releaseLibrary) releaseLibrary();  // closes and deletes every object still open
        releaseLibrary = nullptr;
        SetClientFactory({});
    }

    FakeIPCNetwork net;
    Sorn_ICore1_1* core = nullptr;
    Sorn_TReleaseLibrary1 releaseLibrary = nullptr;
};

// --- service control -------------------------------------------------------------

class ServiceControlObjectTest : public LibraryFixture {
protected:
    void SetUp() override {
        router.reset(net.CreateServer());  // module 1, played by the test
        ASSERT_TRUE(router);
        OpenCore();
        ASSERT_EQ(core->OpenServiceControl(core, &control, "Installer", "2.0", 3000), Sorn_Status_OK);
    }
    void TearDown() override {
        net.ReleaseWaits();
        CloseCore();
        router.reset();
    }

    // The requests of `type` that reached module 1 so far (their payloads).
    std::vector<std::vector<std::uint8_t>> Requests(std::uint32_t type) {
        std::vector<std::vector<std::uint8_t>> out;
        for (const auto& b : net.DeliveredTo(kRouterModuleId)) {
            if (b.size() < IPCMessageHeader::kWireSize) continue;
            const IPCMessageHeader h = DecodeHeader(b.data());
            if (h.MsgType == type) out.emplace_back(b.begin() + IPCMessageHeader::kWireSize, b.end());
        }
        return out;
    }
    // The module that sent the latest request (of either type).
    std::uint16_t LastSource() {
        std::uint16_t src = 0;
        for (const auto& b : net.DeliveredTo(kRouterModuleId)) {
            if (b.size() < IPCMessageHeader::kWireSize) continue;
            const IPCMessageHeader h = DecodeHeader(b.data());
            if (h.MsgType == MT_AddService || h.MsgType == MT_RemoveService) src = h.Src;
        }
        return src;
    }
    bool WaitForRequests(std::uint32_t type, std::size_t n) {
        for (int i = 0; i < kPatienceMs; ++i) {
            if (Requests(type).size() >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    // An answer to the latest request's module (or to `to`).
    void Answer(std::uint32_t type, std::uint8_t byte, std::uint16_t from = kRouterModuleId, std::uint16_t to = 0) {
        if (to == 0) to = LastSource();
        net.Inject(from, to, Message(from, to, type, {byte}));
    }
    // One request answered with `byte`.
    Sorn_TStatus1 Ask(std::uint32_t type, std::uint8_t byte) {
        const std::size_t before = Requests(type).size();
        auto call = std::async(std::launch::async, [&] {
            return type == MT_AddService ? control->AddDeviceDriver(control, "Lamp", 10000)
                                         : control->RemoveDeviceDriver(control, "Lamp", 10000);
        });
        EXPECT_TRUE(WaitForRequests(type, before + 1));
        Answer(type, byte);
        return call.get();
    }

    IPCommsPtr router;
    Sorn_IServiceControl1_1* control = nullptr;
};

// All cases run on one object, so a result left over from the previous answer would show. Byte 3
// is the one case where the two requests differ: adding what is there counts as done, removing
// reports not installed. Byte 255 gives the same result as 1.
TEST_F(ServiceControlObjectTest, AnswerBytesMapToTheirResults) {
    struct Case {
        std::uint8_t byte;
        Sorn_TStatus1 add, remove;
    };
    const Case cases[] = {
        {0, Sorn_Status_OK, Sorn_Status_OK},
        {1, Sorn_Status_NotInstalled, Sorn_Status_NotInstalled},
        {2, Sorn_Status_InvalidParameters, Sorn_Status_InvalidParameters},
        {3, Sorn_Status_OK, Sorn_Status_NotInstalled},  // "already there"
        {255, Sorn_Status_NotInstalled, Sorn_Status_NotInstalled},
    };
    for (const Case& c : cases) {
        // The cast makes the trace show a number; a std::uint8_t would be printed as a character.
        SCOPED_TRACE(int(c.byte));
        EXPECT_EQ(Ask(MT_AddService, c.byte), c.add);
        EXPECT_EQ(Ask(MT_RemoveService, c.byte), c.remove);
    }
}

// 255 characters and the terminating zero fill the 256 bytes exactly; 256 characters leave no room
// for the zero.
TEST_F(ServiceControlObjectTest, NamesAreSentAs256ZeroPaddedBytesAndLongerOnesRefused) {
    const std::string n255(255, 'x');
    const std::string n256(256, 'x');
    auto add = std::async(std::launch::async, [&] { return control->AddDeviceDriver(control, n255.c_str(), 10000); });
    ASSERT_TRUE(WaitForRequests(MT_AddService, 1));
    Answer(MT_AddService, 0);
    EXPECT_EQ(add.get(), Sorn_Status_OK);
    std::vector<std::uint8_t> want(n255.begin(), n255.end());
    want.push_back(0);
    EXPECT_EQ(Requests(MT_AddService).at(0), want);

    // These calls run on the test's own thread with nobody answering, since a refused name must
    // return before anything is sent.
    EXPECT_EQ(control->AddDeviceDriver(control, n256.c_str(), 1000), Sorn_Status_InvalidParameters);
    EXPECT_EQ(control->RemoveDeviceDriver(control, nullptr, 1000), Sorn_Status_InvalidParameters);

    // An empty name is not refused locally. It travels as 256 zero bytes, and the result comes
    // from the module's answer byte 2.
    auto empty = std::async(std::launch::async, [&] { return control->RemoveDeviceDriver(control, "", 10000); });
    ASSERT_TRUE(WaitForRequests(MT_RemoveService, 1));
    Answer(MT_RemoveService, 2);
    EXPECT_EQ(empty.get(), Sorn_Status_InvalidParameters);
    EXPECT_EQ(Requests(MT_RemoveService).at(0), std::vector<std::uint8_t>(256, 0));
    EXPECT_EQ(Requests(MT_AddService).size(), 1u);  // the long one was never sent
}

// An answer names nothing but its type: a request that gave up leaves its
// connection behind, and the next request asks on a new one, where neither a
// lost answer nor a late one can reach it.
TEST_F(ServiceControlObjectTest, AnAnswerThatNeverCameTakesNothingFromLaterRequests) {
    EXPECT_EQ(control->AddDeviceDriver(control, "Lamp", 100), Sorn_Status_TimeOut);
    EXPECT_EQ(control->RemoveDeviceDriver(control, "Lamp", 100), Sorn_Status_TimeOut);
    // Those answers never come: every later request gets its own.
    EXPECT_EQ(Ask(MT_AddService, 0), Sorn_Status_OK);
    EXPECT_EQ(Ask(MT_AddService, 2), Sorn_Status_InvalidParameters);
    EXPECT_EQ(Ask(MT_RemoveService, 3), Sorn_Status_NotInstalled);
    EXPECT_EQ(Ask(MT_RemoveService, 0), Sorn_Status_OK);
}

TEST_F(ServiceControlObjectTest, ALateAnswerIsNeverTakenForANewerRequest) {
    EXPECT_EQ(control->AddDeviceDriver(control, "Lamp", 100), Sorn_Status_TimeOut);
    const std::uint16_t gaveUp = LastSource();
    auto add = std::async(std::launch::async, [&] { return control->AddDeviceDriver(control, "Fan", 10000); });
    ASSERT_TRUE(WaitForRequests(MT_AddService, 2));
    Answer(MT_AddService, 1, kRouterModuleId, gaveUp);  // the late answer of the request that gave up
    Answer(MT_AddService, 0);
    EXPECT_EQ(add.get(), Sorn_Status_OK);
    // The same when the late one comes between requests.
    EXPECT_EQ(control->RemoveDeviceDriver(control, "Lamp", 100), Sorn_Status_TimeOut);
    Answer(MT_RemoveService, 1);
    EXPECT_EQ(Ask(MT_RemoveService, 0), Sorn_Status_OK);
}

// The two answers differ on purpose: the other module says 0 (OK) first and module 1 says 2.
// InvalidParameters shows that the first was passed over and the call went on waiting.
TEST_F(ServiceControlObjectTest, AnswersFromAnotherModuleAreIgnored) {
    IPCommsPtr rogue(net.CreateClient());
    const std::uint16_t r = rogue->GetModuleId();
    auto add = std::async(std::launch::async, [&] { return control->AddDeviceDriver(control, "Lamp", 10000); });
    ASSERT_TRUE(WaitForRequests(MT_AddService, 1));
    Answer(MT_AddService, 0, r);
    Answer(MT_AddService, 2);
    EXPECT_EQ(add.get(), Sorn_Status_InvalidParameters);
    rogue.reset();
}

// Either thread may get in first, so the name in the first request decides which byte it gets:
// "One" is answered 0 and "Two" 2, whatever the order. Swapped answers would show as swapped
// results.
TEST_F(ServiceControlObjectTest, TwoThreadsAtOnceEachGetTheirOwnAnswer) {
    auto first = std::async(std::launch::async, [&] { return control->AddDeviceDriver(control, "One", 10000); });
    auto second = std::async(std::launch::async, [&] { return control->AddDeviceDriver(control, "Two", 10000); });
    ASSERT_TRUE(WaitForRequests(MT_AddService, 1));
    // Requests are made one after the other: the second is sent only once
    // the first has its answer.
    const auto name = [](const std::vector<std::uint8_t>& p) { return std::string(reinterpret_cast<const char*>(p.data())); };
    // The conversion stops at the first zero byte, so it depends on the padding checked in the
    // names test.
    const std::string firstName = name(Requests(MT_AddService).at(0));
    Answer(MT_AddService, firstName == "One" ? 0 : 2);
    ASSERT_TRUE(WaitForRequests(MT_AddService, 2));
    EXPECT_EQ(Requests(MT_AddService).size(), 2u);
    Answer(MT_AddService, firstName == "One" ? 2 : 0);
    EXPECT_EQ(first.get(), Sorn_Status_OK);
    EXPECT_EQ(second.get(), Sorn_Status_InvalidParameters);
}

// The function pointer is copied out before Release because the table is part of the object.
// Afterwards `gone` is passed only as a value, and the entry has to recognise that it no longer
// names an open object.
TEST_F(ServiceControlObjectTest, AClosedOrStaleObjectAnswersWithoutSending) {
    // A caller that kept the table's entry: the table itself goes with the object.
    Sorn_IServiceControl1_1* gone = control;
    const auto add = control->AddDeviceDriver;
    control->Release(control);
    control = nullptr;
    // Closed (2010) until the connection manager has deleted it, stale (2002) after.
    const Sorn_TStatus1 st = add(gone, "Lamp", 100);
    // Both results are accepted because the test does not control when the deletion happens. No
    // request may have been sent in either case.
    EXPECT_TRUE(st == Sorn_Status_NotAvailable || st == Sorn_Status_InvalidParameters) << st;
    EXPECT_TRUE(Requests(MT_AddService).empty());
}

// Stands outside the fixture because its factory must mark each client as unable to prove its role
// before the library gets to use it.
TEST(ServiceControlRole, AnAccountThatCannotProveTheRoleIsRefused) {
    FakeIPCNetwork net;
    IPCommsPtr router(net.CreateServer());
    SetClientFactory([&] {
        IIPComms* c = net.CreateClient();
        net.RefuseProofs(c->GetModuleId());
        return c;
    });
    Sorn_TEntryPointOut1 out{};
    ASSERT_TRUE(Sorn_EntryPoint(SORN_INTERFACES_REQUEST_1_1, nullptr, nullptr, reinterpret_cast<std::uint8_t*>(&out)));
    auto* core = static_cast<Sorn_ICore1_1*>(out.pvInterface);
    Sorn_IServiceControl1_1* control = nullptr;
    EXPECT_EQ(core->OpenServiceControl(core, &control, "Installer", "2.0", 1000), Sorn_Status_NotAvailable);
    // A failed open must leave the caller's pointer null, so that it cannot be mistaken for an
    // object.
    EXPECT_EQ(control, nullptr);
    core->Release(core);
    out.pfnRelease();
    // The factory captures the local network by reference and must not stay installed after this
    // test returns.
    SetClientFactory({});
}


// --- control hosts -----------------------------------------------------------------

// What one side (host or controller) saw: its pipes and the messages that
// came through them, as "<pipe index> <text>".
class Side {
public:
    // With autoStart false a pipe is recorded and gets its data callback, but the test has to call
    // Start itself.
    explicit Side(bool autoStart = true) : m_autoStart(autoStart) {}
    ~Side() = default;

    // Runs when a server or list hands over a new pipe. The lock covers only the bookkeeping and
    // is dropped before the pipe is called, since OnData takes the same mutex. The data callback
    // is set before Start, so the first message already finds it.
    static void OnPipe(Sorn_IControlHost1_1* pipe, void* context) {
        auto* self = static_cast<Side*>(context);
        auto ctx = std::make_unique<PipeContext>();
        ctx->side = self;
        ctx->pipe = pipe;
        PipeContext* raw = ctx.get();
        {
            std::lock_guard<std::mutex> lock(self->m_mutex);
            raw->index = self->m_pipes.size();
            self->m_pipes.push_back(std::move(ctx));
        }
        pipe->SetDataCallback(pipe, &Side::OnData, raw);
        if (self->m_autoStart) raw->started = pipe->Start(pipe, 1000);
        self->m_changed.notify_all();
    }
    // Reads one message to its end, in pieces of up to 4096 bytes; a message of 65536 bytes takes
    // at least 16 reads. The mutex is taken only after reading, so a slow read does not block the
    // test's queries.
    static void OnData(Sorn_IStreamIn1_1* stream, void* context) {
        auto* ctx = static_cast<PipeContext*>(context);
        std::vector<std::uint8_t> bytes;
        std::uint8_t buf[4096];
        Sorn_TStatus1 st = Sorn_Status_MoreDataAvailable;
        while (st == Sorn_Status_MoreDataAvailable) {
            // Zeroed on each turn so that a read that fails without setting it appends nothing.
            std::uint32_t got = 0;
            st = ctx->pipe->Read(ctx->pipe, stream, buf, sizeof buf, &got, 5000);
            bytes.insert(bytes.end(), buf, buf + got);
        }
        // The callback owns the stream and gives it back on success and failure alike.
        stream->Release(stream);
        std::lock_guard<std::mutex> lock(ctx->side->m_mutex);
        // "on" through pipe 0 becomes "0 on". A read that did not end in OK adds its status in
        // angle brackets, so a cut message never equals the expected text.
        ctx->side->m_messages.push_back(std::to_string(ctx->index) + " " +
                                        std::string(bytes.begin(), bytes.end()) +
                                        (st == Sorn_Status_OK ? "" : " <" + std::to_string(st) + ">"));
        ctx->side->m_sizes.push_back(bytes.size());
        ctx->side->m_changed.notify_all();
    }

    // True once n or more pipes have arrived, false when the time runs out. The condition is
    // checked under the mutex, so a pipe added before the wait starts is not missed.
    bool WaitForPipes(std::size_t n, int ms = kPatienceMs) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_pipes.size() >= n; });
    }
    bool WaitForMessages(std::size_t n, int ms = kPatienceMs) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_messages.size() >= n; });
    }
    // Null for an index that has not arrived. The pointer is lent: it is kept here even after a
    // test has released the pipe, and must not be used from then on.
    Sorn_IControlHost1_1* Pipe(std::size_t i) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return i < m_pipes.size() ? m_pipes[i]->pipe : nullptr;
    }
    // Throws for a missing index, unlike Pipe, so wait for the pipe first.
    Sorn_TStatus1 Started(std::size_t i) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_pipes.at(i)->started;
    }
    std::size_t PipeCount() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_pipes.size();
    }
    // Returns a copy made under the lock, so a test can compare it while callbacks keep adding
    // messages.
    std::vector<std::string> Messages() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }
    std::vector<std::size_t> Sizes() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sizes;
    }

private:
    struct PipeContext {
        Side* side = nullptr;
        Sorn_IControlHost1_1* pipe = nullptr;
        std::size_t index = 0;
        // Stays 0 when the pipe is not started automatically, so it means something only on a side
        // that starts its pipes.
        Sorn_TStatus1 started = 0;
    };
    bool m_autoStart;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    // Held by pointer because each pipe's data callback keeps the raw address of its context; the
    // address must not change when the vector grows.
    std::vector<std::unique_ptr<PipeContext>> m_pipes;
    std::vector<std::string> m_messages;
    std::vector<std::size_t> m_sizes;
};

// Stands in for real pauses by adding them up. The sleep function gets no context, so the total is
// global; it is atomic because sends may run on several threads, and SetUp zeroes it for each
// test.
std::atomic<std::uint64_t> g_slept{0};
void CountSleep(std::uint32_t ms) { g_slept += ms; }

class ControlHostTest : public LibraryFixture {
protected:
    // The router starts on its own and has to be reachable before the core opens objects through
    // it. The loop itself fails nothing if the router never appears.
    void SetUp() override {
        router.Start(net);
        for (int i = 0; i < kPatienceMs && !net.IsModuleLive(kRouterModuleId); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        g_slept = 0;
        previousSleep = SetSleepFunction(&CountSleep);  // sends do not really pause
        OpenCore();
    }
    // The library closes while the router still runs and the counting sleep is still in place;
    // only then are the sleep function and the router taken away.
    void TearDown() override {
        CloseCore();
        SetSleepFunction(previousSleep);
        router.Stop(net);
        manualClock.reset();  // only now: the router's threads read the clock until they end
    }

    // Empty unless a test puts a clock in it.
    std::optional<Sorn_Sys::ManualClock> manualClock;

    // The callback is set before Start, because a controller that is already listening may connect
    // as soon as the host is announced.
    void OpenServer(Side& side, const char* name = "Lamp Driver", const char* version = "4.2") {
        ASSERT_EQ(core->OpenControlHostServer(core, &server, name, version, 3000), Sorn_Status_OK);
        server->SetHostCallback(server, &Side::OnPipe, &side);
        ASSERT_EQ(server->Start(server, 3000), Sorn_Status_OK);
    }
    // Sends no query; a test calls QueryControlHosts when it wants connections.
    void OpenList(Side& side) {
        ASSERT_EQ(core->OpenControlHostList(core, &list, "Settings", "1.5", 3000), Sorn_Status_OK);
        list->SetHostCallback(list, &Side::OnPipe, &side);
    }
    // A pipe on each side, started.
    void Connect() {
        // Connecting goes on after the query has returned, so the two ends may appear in either
        // order and both are waited for.
        OpenServer(host);
        OpenList(controller);
        ASSERT_EQ(list->QueryControlHosts(list, 3000), Sorn_Status_OK);
        ASSERT_TRUE(controller.WaitForPipes(1));
        ASSERT_TRUE(host.WaitForPipes(1));
    }

    FakeNetRouter router;
    SleepFunction previousSleep = nullptr;
    // Members rather than locals, so the callback contexts stay valid until TearDown has closed
    // the library.
    Side host, controller;
    Sorn_IControlHostServer1_1* server = nullptr;
    Sorn_IControlHostList1_1* list = nullptr;
};

TEST_F(ControlHostTest, APipeCarriesWholeMessagesBothWaysAndEachEndKnowsTheOther) {
    Connect();
    Sorn_IControlHost1_1* c = controller.Pipe(0);
    Sorn_IControlHost1_1* h = host.Pipe(0);
    EXPECT_EQ(controller.Started(0), Sorn_Status_OK);
    // The name is a fixed word; the description and version are those the other end was opened
    // with. The controller's end shows "Lamp Driver" 4.2, the host's end "Settings" 1.5.
    EXPECT_STREQ(c->Info->GetName(c->Info), "ControlHost");
    EXPECT_STREQ(c->Info->GetDescription(c->Info), "Lamp Driver");
    EXPECT_STREQ(c->Info->GetVersion(c->Info), "4.2");
    EXPECT_STREQ(h->Info->GetDescription(h->Info), "Settings");
    EXPECT_STREQ(h->Info->GetVersion(h->Info), "1.5");

    EXPECT_EQ(c->Send(c, "on", 2, 1000), Sorn_Status_OK);
    ASSERT_TRUE(host.WaitForMessages(1));
    EXPECT_EQ(h->Send(h, "done", 4, 1000), Sorn_Status_OK);
    ASSERT_TRUE(controller.WaitForMessages(1));
    // One byte more than a 16-bit payload size can express, and many times the reader's buffer,
    // yet it must arrive as a single message.
    const std::string big(65536, 'z');
    EXPECT_EQ(c->Send(c, big.data(), static_cast<std::uint32_t>(big.size()), 5000), Sorn_Status_OK);
    ASSERT_TRUE(host.WaitForMessages(2));
    EXPECT_EQ(host.Messages(), (std::vector<std::string>{"0 on", "0 " + big}));
    EXPECT_EQ(controller.Messages(), (std::vector<std::string>{"0 done"}));
    EXPECT_EQ(g_slept.load(), 3u * 100u);  // each send paused

    // Parameter errors; an empty message sends nothing and does not pause.
    EXPECT_EQ(c->Send(c, nullptr, 3, 1000), Sorn_Status_InvalidParameters);
    // A null pointer is acceptable only together with length 0; the same pointer with length 3 was
    // refused.
    EXPECT_EQ(c->Send(c, nullptr, 0, 1000), Sorn_Status_OK);
    EXPECT_EQ(g_slept.load(), 3u * 100u);
    // Starts at 7 to show that a refused Read still sets the count to 0.
    std::uint32_t read = 7;
    char buf[4];
    EXPECT_EQ(c->Read(c, nullptr, buf, sizeof buf, &read, 100), Sorn_Status_InvalidParameters);
    EXPECT_EQ(read, 0u);
}

// Ten sends at 100 ms each add up to 1000 ms, counted rather than waited.
TEST_F(ControlHostTest, TenSendsPauseAtLeastOneSecond) {
    Connect();
    Sorn_IControlHost1_1* c = controller.Pipe(0);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(c->Send(c, "x", 1, 1000), Sorn_Status_OK);
    EXPECT_GE(g_slept.load(), 1000u);
    ASSERT_TRUE(host.WaitForMessages(10));
}

TEST_F(ControlHostTest, AFailedWriteDeliversNothing) {
    Connect();
    Sorn_IControlHost1_1* c = controller.Pipe(0);
    Sorn_IControlHost1_1* h = host.Pipe(0);
    const std::uint16_t hostModule = ModuleOf(h);
    ASSERT_NE(hostModule, 0);
    // Transfers to the host end break after 15 bytes, the last two being the "he" of "hello". The
    // receiver is left with the start of a message that it must drop.
    net.FailTransfersTo(hostModule, StatusCode(StatusCode::DataFault), 12 + 1 + 2);
    EXPECT_EQ(c->Send(c, "hello", 5, 1000), Sorn_Status_DataFault);
    EXPECT_EQ(g_slept.load(), 100u);  // the message was opened: the pause stays
    net.ClearRules(hostModule);
    EXPECT_EQ(c->Send(c, "next", 4, 1000), Sorn_Status_OK);
    // "next" is sent after the broken message on the same pipe, so once it has arrived the list
    // shows whether a fragment came before it.
    ASSERT_TRUE(host.WaitForMessages(1));
    EXPECT_EQ(host.Messages(), (std::vector<std::string>{"0 next"}));  // no cut "he"
}

TEST_F(ControlHostTest, AHostIsConnectedOnceAndAHostStartedLaterIsAnnounced) {
    OpenList(controller);
    // With no host announced yet, the query still succeeds: an empty answer is not an error.
    ASSERT_EQ(list->QueryControlHosts(list, 3000), Sorn_Status_OK);
    OpenServer(host);  // after the list: its announcement reaches the list
    ASSERT_TRUE(controller.WaitForPipes(1));
    ASSERT_TRUE(host.WaitForPipes(1));
    // Asking again, while the pipe lives, connects nothing new.
    ASSERT_EQ(list->QueryControlHosts(list, 3000), Sorn_Status_OK);
    ASSERT_EQ(list->QueryControlHosts(list, 3000), Sorn_Status_OK);
    Sorn_IControlHost1_1* c = controller.Pipe(0);
    EXPECT_EQ(c->Send(c, "ping", 4, 1000), Sorn_Status_OK);
    ASSERT_TRUE(host.WaitForMessages(1));
    // Checked after a message has gone through, not straight after the queries, because
    // connections are made after the query has returned.
    EXPECT_EQ(controller.PipeCount(), 1u);
    EXPECT_EQ(host.PipeCount(), 1u);
}

TEST_F(ControlHostTest, APipeDeliversNothingUntilItsOwnStart) {
    Side lazyHost(false);
    OpenServer(lazyHost);
    OpenList(controller);
    ASSERT_EQ(list->QueryControlHosts(list, 3000), Sorn_Status_OK);
    ASSERT_TRUE(controller.WaitForPipes(1));
    ASSERT_TRUE(lazyHost.WaitForPipes(1));
    Sorn_IControlHost1_1* c = controller.Pipe(0);
    Sorn_IControlHost1_1* h = lazyHost.Pipe(0);
    EXPECT_EQ(c->Send(c, "early", 5, 1000), Sorn_Status_OK);
    const std::uint16_t hostModule = ModuleOf(h);
    // An empty queue means the host's end has taken the message in. Without this wait, an empty
    // message list could merely mean that it was still on its way.
    for (int i = 0; i < kPatienceMs && net.Queued(hostModule) > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(net.Queued(hostModule), 0u);  // taken in, and held
    EXPECT_TRUE(lazyHost.Messages().empty());
    // A timeout of 0 is enough here, and the held message is then delivered without being sent
    // again.
    EXPECT_EQ(h->Start(h, 0), Sorn_Status_OK);
    ASSERT_TRUE(lazyHost.WaitForMessages(1));
    EXPECT_EQ(lazyHost.Messages(), (std::vector<std::string>{"0 early"}));
}

TEST_F(ControlHostTest, HostListsComeOnlyFromTheRouterAndNameNeitherReservedIdsNorTheListItself) {
    OpenServer(host);
    OpenList(controller);
    const std::uint16_t me = ModuleOf(list);
    const std::uint16_t serverModule = ModuleOf(server);
    IPCommsPtr rogue(net.CreateClient());
    // Ids are written low byte first: 258 becomes 2, 1. The count below uses the same order.
    const auto hosts = [](std::vector<std::uint16_t> ids) {
        std::vector<std::uint8_t> b;
        for (std::uint16_t id : ids) {
            b.push_back(static_cast<std::uint8_t>(id));
            b.push_back(static_cast<std::uint8_t>(id >> 8));
        }
        return b;
    };
    const auto count = [](std::uint16_t n) {
        return std::vector<std::uint8_t>{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)};
    };
    // Names the real server but comes from an ordinary client. If it were believed, a pipe could
    // appear without the router having named the host.
    net.Inject(rogue->GetModuleId(), me,
               Message(rogue->GetModuleId(), me, MT_ControlHostList, count(1), hosts({serverModule})));
    // Comes from the router, but none of its ids may be connected to: 0, 1 and the list's own
    // module.
    net.Inject(kRouterModuleId, me, Message(kRouterModuleId, me, MT_ControlHostList, count(3), hosts({0, 1, me})));
    // The one list that should have an effect; exactly one pipe on each side shows that the other
    // two had none.
    net.Inject(kRouterModuleId, me, Message(kRouterModuleId, me, MT_ControlHostList, count(1), hosts({serverModule})));
    ASSERT_TRUE(controller.WaitForPipes(1));
    ASSERT_TRUE(host.WaitForPipes(1));
    Sorn_IControlHost1_1* c = controller.Pipe(0);
    EXPECT_EQ(c->Send(c, "x", 1, 1000), Sorn_Status_OK);
    ASSERT_TRUE(host.WaitForMessages(1));
    EXPECT_EQ(controller.PipeCount(), 1u);
    EXPECT_EQ(host.PipeCount(), 1u);
}

TEST_F(ControlHostTest, WithoutAHostCallbackANewPipeIsReleasedAndTheControllerMayConnectAgain) {
    OpenServer(host);
    // Clearing the callback does not stop the server: it still accepts the controller, then has
    // nobody to give the pipe to.
    server->SetHostCallback(server, nullptr, nullptr);
    OpenList(controller);
    ASSERT_EQ(list->QueryControlHosts(list, 3000), Sorn_Status_OK);
    ASSERT_TRUE(controller.WaitForPipes(1));
    // The host's end went: the controller's end sees the loss and leaves the list.
    Sorn_IControlHost1_1* c = controller.Pipe(0);
    // Sends may go on succeeding until the loss is noticed, so the first failure ends the loop.
    // The pauses in Send are only counted, which is why the loop sleeps by itself.
    for (int i = 0; i < kPatienceMs && c->Send(c, "x", 1, 200) == Sorn_Status_OK; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    c->Release(c);
    server->SetHostCallback(server, &Side::OnPipe, &host);
    ASSERT_EQ(list->QueryControlHosts(list, 3000), Sorn_Status_OK);
    // Two on the controller's side, since the lost pipe was handed over as well; one on the host's
    // side, whose first pipe never reached a callback.
    ASSERT_TRUE(controller.WaitForPipes(2));
    ASSERT_TRUE(host.WaitForPipes(1));
    EXPECT_EQ(host.PipeCount(), 1u);
}

TEST_F(ControlHostTest, AListReleasedWhileItsPipeConnectsReturnsAndThePipeEnds) {
    OpenServer(host);
    ASSERT_EQ(core->OpenControlHostList(core, &list, "Settings", "1.5", 3000), Sorn_Status_OK);
    list->SetHostCallback(list, &Side::OnPipe, &controller);
    ASSERT_EQ(list->QueryControlHosts(list, 3000), Sorn_Status_OK);
    // Released right after the query, when the connection may be only half made. Release has to
    // return without waiting for the handshake to succeed.
    list->Release(list);
    list = nullptr;
    // The controller end never reaches the released list's callback; a new
    // list connects to the same host.
    Side second;
    OpenList(second);
    ASSERT_EQ(list->QueryControlHosts(list, 3000), Sorn_Status_OK);
    ASSERT_TRUE(second.WaitForPipes(1));
    Sorn_IControlHost1_1* c = second.Pipe(0);
    // A message that reaches the host shows that the server still works after the abandoned
    // connection.
    EXPECT_EQ(c->Send(c, "x", 1, 1000), Sorn_Status_OK);
    ASSERT_TRUE(host.WaitForMessages(1));
    EXPECT_EQ(controller.PipeCount(), 0u);
}

TEST_F(ControlHostTest, AHandshakeThatNeverCompletesGivesUpAtItsDeadlineAndTheHostIsTriedAgain) {
    // Time now moves only through Advance, so the handshake cannot expire on a slow machine before
    // the test wants it to.
    Sorn_Sys::ManualClock& clock = manualClock.emplace(1000000);
    // A host that announces itself and then never answers a connect.
    IPCommsPtr silent(net.CreateClient());
    const std::uint16_t s = silent->GetModuleId();
    // The silent client has to be connected as a control host server before its announcement is
    // injected under its own id.
    ASSERT_EQ(silent->Connect(CT_ControlHostServer, kRouterModuleId, 1000), StatusCode::Ok);
    net.Inject(s, kRouterModuleId, Message(s, kRouterModuleId, MT_ControlHostAnnounce, {0}));
    // Counts the connects delivered to the silent host so far. The length is tested first, so that
    // a header is decoded only from a buffer that holds one.
    const auto connects = [&] {
        int n = 0;
        for (const auto& b : net.DeliveredTo(s))
            n += b.size() >= IPCMessageHeader::kWireSize && DecodeHeader(b.data()).MsgType == MT_Connect;
        return n;
    };
    OpenList(controller);
    ASSERT_EQ(list->QueryControlHosts(list, 3000), Sorn_Status_OK);
    for (int i = 0; i < kPatienceMs && connects() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(connects(), 1);
    // Passes the handshake's deadline in one step, without real waiting. The next query must then
    // try the host again, taking the count from 1 to 2.
    clock.Advance(5001);
    ASSERT_EQ(list->QueryControlHosts(list, 3000), Sorn_Status_OK);
    for (int i = 0; i < kPatienceMs && connects() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(connects(), 2);
    // Neither attempt was answered, so the callback must not have been given a pipe.
    EXPECT_EQ(controller.PipeCount(), 0u);
}

}  // namespace
