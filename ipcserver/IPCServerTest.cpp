/*
 * Runs an IPCServer on its own thread over an in-process fake transport, while the test thread
 * plays the clients that connect, send messages and read the answers. The fixture waits for the
 * router to block again after each message, so a test can compare inboxes, recorded manager calls
 * and captured log lines with no race. The router's waits and the manual clock stand still until a
 * test moves them, but the sanity thread runs in real time and has to be polled for. A test that
 * needs another router calls Stop first, because both would use kRouterModuleId on the same fake
 * network. The last test runs its router in a child process, since that run is expected to end the
 * process.
 */
#include "ipcserver/IPCServer.h"

#include "ipcclient/fake/FakeIPCNetwork.h"
#include "ipcserver/IPCMessage.h"
#include "ipcserver/PlugInManager.h"
#include "platform/Clock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Stands in for the plug-in manager and notes the calls the tests care about, in order, as plain
// strings. The router's threads add to the list while the test thread reads it, so each access to
// it goes through the mutex.
class RecordingManager : public PlugInManager {
public:
    int LoadDeviceDrivers() override { return Record("LoadDeviceDrivers", 0); }
    int UnloadDeviceDrivers() override { return Record("UnloadDeviceDrivers", 0); }
    // Returns without recording, like the other overrides that skip Record, so a call here does
    // not show up in Calls() or disturb a test that compares the whole list.
    int GetLoadedItems(std::vector<std::string>&) override { return 0; }
    int LoadEngine() override { return Record("LoadEngine", loadEngineResult.load()); }
    int UnloadEngine() override { return Record("UnloadEngine", 0); }
    int StartServer() override { return 0; }
    int StopServer() override { return 0; }
    int UnloadAll() override { return 0; }
    std::string GetLoadedItemsText() override { return {}; }
    // The argument becomes part of the recorded string, so a test sees the exact name the router
    // passed on: "Lamp" is noted as "AddDeviceDriver Lamp".
    int AddDeviceDriver(const char* s) override { return Record(std::string("AddDeviceDriver ") + s, serviceResult); }
    int RemoveDeviceDriver(const char* s) override {
        return Record(std::string("RemoveDeviceDriver ") + s, serviceResult);
    }

    int Count(const std::string& call) const {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<int>(std::count(calls.begin(), calls.end(), call));
    }
    std::vector<std::string> Calls() const {
        // Hands out a copy, so the caller can look through it after the lock is released while the
        // router goes on recording.
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
    void Forget() {
        std::lock_guard<std::mutex> lock(mutex);
        calls.clear();
    }

    std::atomic<int> loadEngineResult{0};
    // Not atomic, unlike loadEngineResult: a test sets it between messages, while the router is
    // blocked, and must not change it during a call.
    int serviceResult = 0;
    // Runs inside LoadDeviceDrivers (tests throw from here).
    std::function<void()> onLoadDeviceDrivers;

private:
    int Record(const std::string& call, int result) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            calls.push_back(call);
        }
        // The hook runs after the inner block has released the mutex, so it may take its time or
        // throw without holding up the other methods. The call is already in the list by then, so
        // a call that throws is counted too.
        if (call == "LoadDeviceDrivers" && onLoadDeviceDrivers) onLoadDeviceDrivers();
        return result;
    }

    mutable std::mutex mutex;
    std::vector<std::string> calls;
};

// One module on the fake network. The id is held beside the connection so that headers and
// expected log lines can be built from it without asking the connection again.
struct Client {
    IPCommsPtr comms;
    std::uint16_t id = 0;
};

struct Received {
    std::uint16_t src, dst;
    std::uint32_t type;
    std::vector<std::uint8_t> payload, extra;
    // Reads two bytes at the offset with no length check, so a test has to know that the payload
    // reaches at least to at + 2.
    std::uint16_t U16(std::size_t at = 0) const { return GetU16(payload.data() + at); }
};

// Owns a server together with what its seams write to. The seams capture this object's address, so
// it has to stay in place, and the network has to outlive it, for as long as the server runs.
class Router {
public:
    explicit Router(FakeIPCNetwork& net, RecordingManager* manager) : m_net(net) {
        IPCServer::Seams seams;
        seams.createServer = [this] { return m_net.CreateServer(); };
        // Liveness is asked of the fake network, which is how KillModule in a test becomes visible
        // to the router.
        seams.isModuleLive = [this](std::uint16_t id) { return m_net.IsModuleLive(id); };
        seams.sanityTick = [this] { ++ticks; };
        seams.log = [this](const char* line) {
            // Lines can come from the router's thread or its sanity thread while a test reads the
            // log. The text is copied into a string here, so the pointer is not kept beyond the
            // call.
            std::lock_guard<std::mutex> lock(m_logMutex);
            m_log.emplace_back(line);
        };
        server = std::make_unique<IPCServer>(manager, seams);
    }

    std::vector<std::string> Log() {
        std::lock_guard<std::mutex> lock(m_logMutex);
        return m_log;
    }
    int LogCount(const std::string& line) {
        auto log = Log();
        // Compares whole lines. An expected text that differs in one character counts as 0, so a
        // check for 0 proves something only if its text is exactly what the router would write.
        return static_cast<int>(std::count(log.begin(), log.end(), line));
    }
    void ForgetLog() {
        std::lock_guard<std::mutex> lock(m_logMutex);
        m_log.clear();
    }

    std::unique_ptr<IPCServer> server;
    std::atomic<int> ticks{0};

private:
    FakeIPCNetwork& m_net;
    std::mutex m_logMutex;
    std::vector<std::string> m_log;
};

// The router on the fake transport, with the clock and the router's waits in
// the test's hands: the router handles what it is sent, then blocks until the
// test lets its 500 ms wait pass (Idle).
class IPCServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Has to come before the router starts, or its first wait could already run out by itself.
        net.SetManualTimeOuts(true);
        router = std::make_unique<Router>(net, &manager);
        // Start does not return until the router is shut down, so it needs a thread of its own.
        // std::launch::async forces one; the default policy could put the call off until someone
        // asks for the result.
        runner = std::async(std::launch::async, [this] { router->server->Start(); });
        ASSERT_TRUE(net.WaitUntilBlocked(kRouterModuleId));
        // Drops whatever the start-up asked of the manager, so the counts in a test begin at zero.
        manager.Forget();
    }

    void TearDown() override { Stop(); }

    void Stop() {
        // A finished Stop leaves the future without a state, because get() gives it up. A test may
        // therefore stop the router itself, and the call from TearDown then does nothing.
        if (!runner.valid()) return;
        router->server->Shutdown();
        // The router may be between two waits: keep ending its waits until it returns.
        while (runner.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) net.ReleaseWaits();
        // Passes on an exception that escaped Start, so a router that ended that way fails the
        // test instead of looking like a normal stop.
        runner.get();
        // The server goes while the Router object that its seams point into is still whole.
        router->server.reset();
    }

    Client Connect(std::uint8_t type) {
        Client c;
        c.comms.reset(net.CreateClient());
        c.id = c.comms->GetModuleId();
        // EXPECT and not ASSERT, because ASSERT leaves the function with a plain return, which
        // does not compile in one that returns a value.
        EXPECT_EQ(c.comms->Connect(type, kRouterModuleId, 100), StatusCode::Ok);
        // Once the router is blocked again it has handled the connect, so the role is in its
        // records before the test sends anything that depends on it.
        Settle();
        return c;
    }

    void Settle() { ASSERT_TRUE(net.WaitUntilBlocked(kRouterModuleId)); }
    // One pass of the router's wait without a message: the idle work.
    void Idle() { ASSERT_TRUE(net.ExpireWait(kRouterModuleId)); }

    void Send(Client& c, std::uint32_t type, std::vector<std::uint8_t> payload = {},
              std::vector<std::uint8_t> extra = {}) {
        IPCMessage m(c.comms.get());
        // The header names the client itself. To claim another module's id, tests build the bytes
        // with Wire and hand them to net.Inject.
        m.Header.Src = c.id;
        m.Header.Dst = kRouterModuleId;
        m.Header.MsgType = type;
        // The length is cut to 16 bits, so a payload here has to stay below 65,536 bytes.
        m.SetPayloadSize(static_cast<std::uint16_t>(payload.size()));
        // An empty vector may return a null data(), and memcpy must not be given a null pointer
        // even for zero bytes.
        if (!payload.empty()) std::memcpy(m.Payload(), payload.data(), payload.size());
        m.SetExtraSize(static_cast<std::uint32_t>(extra.size()));
        if (!extra.empty()) std::memcpy(m.Extra(), extra.data(), extra.size());
        // Ok means only that the bytes were written. Messages that the router later refuses pass
        // this check as well, so a refusal has to be read from the inbox, the manager's calls or
        // the log.
        ASSERT_EQ(IPCWrite(m, 100), StatusCode::Ok);
        Settle();
    }

    // The bytes of a message as written by hand: a header naming `src`, then the payload.
    static std::vector<std::uint8_t> Wire(std::uint16_t src, std::uint32_t type, std::vector<std::uint8_t> payload) {
        IPCMessageHeader h;
        h.Src = src;
        h.Dst = kRouterModuleId;
        h.MsgType = type;
        h.PayloadSize = static_cast<std::uint16_t>(payload.size());
        // The encoded header fills 12 bytes and the payload follows directly. Nothing here gives a
        // length for extra data; a test appends that after the payload.
        std::vector<std::uint8_t> wire(12);
        h.Encode(wire.data());
        wire.insert(wire.end(), payload.begin(), payload.end());
        return wire;
    }

    void RequestEngine(Client& c, std::uint16_t space, std::uint64_t epoch = 0) {
        IPCMessage r = IPCMessage::EngineRequest(space, epoch);
        // The payload is 10 bytes: the space in the first two and the epoch in the other eight,
        // which is why a test reads the epoch back at offset 2.
        Send(c, MT_EngineRequest, std::vector<std::uint8_t>(r.Payload(), r.Payload() + 10));
    }

    static std::vector<std::uint8_t> U16(std::uint16_t v) {
        // Low byte first: 258 becomes {2, 1}, since 258 & 0xFF is 2 and 258 >> 8 is 1.
        return {static_cast<std::uint8_t>(v & 0xFF), static_cast<std::uint8_t>(v >> 8)};
    }

    // Every message waiting for the client, oldest first.
    std::vector<Received> Inbox(Client& c) {
        std::vector<Received> out;
        // A timeout of 0 ends the loop as soon as nothing is waiting. Reading takes the messages
        // away, so a second call returns just what came since, and a call whose result is ignored
        // empties the inbox.
        while (IIPCStream* s = c.comms->WaitForReader(c.id, 0)) {
            IPCMessage m;
            EXPECT_EQ(m.Read(s), StatusCode::Ok);
            // Payload and extra data are copied out, because the message they lie in ends with
            // this pass of the loop.
            out.push_back(Received{m.Header.Src, m.Header.Dst, m.Header.MsgType,
                                   std::vector<std::uint8_t>(m.Payload(), m.Payload() + m.PayloadSize()),
                                   std::vector<std::uint8_t>(m.Extra(), m.Extra() + m.ExtraSize())});
        }
        return out;
    }

    // Waits (real time, generous) until the client has `n` messages.
    std::vector<Received> AwaitInbox(Client& c, std::size_t n) {
        // Measured on the steady clock, since the manual clock does not move by itself and the
        // wait would not end. When time runs out the result is short, so callers check its size.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::vector<Received> got;
        while (got.size() < n && std::chrono::steady_clock::now() < until) {
            auto more = Inbox(c);
            got.insert(got.end(), more.begin(), more.end());
            if (got.size() < n) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return got;
    }

    template <class Pred>
    bool Eventually(Pred pred) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!pred()) {
            // The deadline is looked at only after the condition has failed, so a condition that
            // holds at the first try succeeds at once.
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    // Members are destroyed from the bottom up. The future goes first, and one from std::async
    // waits for its task; then the router goes, and after it the manager, the network and the
    // clock that it uses.
    Sorn_Sys::ManualClock clock{1'000'000};
    FakeIPCNetwork net;
    RecordingManager manager;
    std::unique_ptr<Router> router;
    std::future<void> runner;
};

// --- engine brokering ---------------------------------------------------------

TEST_F(IPCServerTest, WithoutAnEngineARequestIsKeptAndTheEngineAskedForAgainWhenIdle) {
    Client app = Connect(CT_EngineList);
    RequestEngine(app, 2);
    EXPECT_EQ(manager.Count("LoadEngine"), 1);
    EXPECT_TRUE(Inbox(app).empty());

    Idle();
    Idle();
    // One call came with the request and one with each idle pass: 1 + 2 = 3. The log line below
    // belongs to the two idle passes, and it appears although the manager returned 0. Its spelling
    // has to stay as the router writes it.
    EXPECT_EQ(manager.Count("LoadEngine"), 3);
    EXPECT_EQ(router->LogCount("An error occured trying to load the engine, retrying in 500ms"), 2);

    // Result 6 picks a different log line from the one above, and the request goes on being
    // retried.
    manager.loadEngineResult = 6;
    Idle();
    EXPECT_EQ(router->LogCount("Engine has not shutdown yet, retrying in 500ms"), 1);

    // The same source asks for the same space while its first request is still pending. The second
    // one is logged and ignored, so it adds no entry.
    RequestEngine(app, 2);
    EXPECT_EQ(router->LogCount("Ignoring engine request from source " + std::to_string(app.id)), 1);
    EXPECT_TRUE(Inbox(app).empty());
}

TEST_F(IPCServerTest, AFailedEngineLoadIsAnsweredAtOnceAndTheRequestStaysPending) {
    // A result of 2 counts as a failed load here. Compare the test above, where results 0 and 6
    // bring the application no answer at all.
    manager.loadEngineResult = 2;
    Client app = Connect(CT_EngineList);
    RequestEngine(app, 2);
    auto in = Inbox(app);
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].type, MT_EngineUnavailable);
    EXPECT_EQ(in[0].src, kRouterModuleId);
    EXPECT_EQ(in[0].U16(), 2);

    // The refusal did not remove the request: once an engine reports ready, it receives the
    // request made before it existed.
    Client engine = Connect(CT_EngineServer);
    Send(engine, MT_EngineReady, {0});
    auto forwarded = Inbox(engine);
    ASSERT_EQ(forwarded.size(), 1u);
    EXPECT_EQ(forwarded[0].type, MT_EngineRequest);
}

TEST_F(IPCServerTest, ReadinessSendsOneRequestPerPendingSpace) {
    Client a = Connect(CT_EngineList);
    Client b = Connect(CT_EngineList);
    // Three requests for two spaces. Space 2 goes to the engine in the name of a, who asked first,
    // with the epoch 258 that a gave; b's request for the same space is not sent as well, and b's
    // request for space 3 is.
    RequestEngine(a, 2, 258);
    RequestEngine(b, 2);
    RequestEngine(b, 3);
    Client engine = Connect(CT_EngineServer);
    Send(engine, MT_EngineReady, {0});

    auto in = Inbox(engine);
    ASSERT_EQ(in.size(), 2u);
    EXPECT_EQ(in[0].src, a.id);
    EXPECT_EQ(in[0].U16(), 2);
    // The epoch starts after the two bytes of the space and has to reach the engine unchanged.
    EXPECT_EQ(GetU64(in[0].payload.data() + 2), 258u);
    EXPECT_EQ(in[1].src, b.id);
    EXPECT_EQ(in[1].U16(), 3);
    EXPECT_EQ(router->LogCount("Send EngineRequest for space 2"), 1);

    // With an engine ready the idle work no longer starts one.
    manager.Forget();
    Idle();
    EXPECT_EQ(manager.Count("LoadEngine"), 0);

    // A request that arrives now goes straight to the engine, Src unchanged.
    Client c = Connect(CT_EngineList);
    RequestEngine(c, 9);
    in = Inbox(engine);
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].src, c.id);
    EXPECT_EQ(in[0].dst, engine.id);
    EXPECT_EQ(in[0].U16(), 9);
}

TEST_F(IPCServerTest, AnAnnouncementAnswersRequestsForItsSpaceOnly) {
    Client app = Connect(CT_EngineList);
    Client devices = Connect(CT_DeviceList);
    Client engine = Connect(CT_EngineServer);
    // Space 7 differs from the announced space 2 on purpose, so that the announcement cannot be
    // the engine this request wants.
    RequestEngine(app, 7);
    Send(engine, MT_EngineAvailable, U16(2));
    EXPECT_EQ(manager.Count("LoadDeviceDrivers"), 1);

    // The announcement reaches applications and device lists, from the engine.
    for (Client* c : {&app, &devices}) {
        auto in = Inbox(*c);
        // Exactly one message, so the pending request for space 7 gets no answer of its own when
        // the announcement drops it.
        ASSERT_EQ(in.size(), 1u);
        EXPECT_EQ(in[0].type, MT_EngineAvailable);
        EXPECT_EQ(in[0].src, engine.id);
        EXPECT_EQ(in[0].U16(), 2);
    }
    EXPECT_TRUE(Inbox(engine).empty());

    // With an engine known in space 2, a request for that space is answered in the engine's name,
    // addressed to the asker alone. One for space 5 is refused in the router's own name.
    RequestEngine(app, 2);
    RequestEngine(app, 5);
    auto in = Inbox(app);
    ASSERT_EQ(in.size(), 2u);
    EXPECT_EQ(in[0].type, MT_EngineAvailable);
    EXPECT_EQ(in[0].src, engine.id);
    EXPECT_EQ(in[0].dst, app.id);
    EXPECT_EQ(in[0].U16(), 2);
    EXPECT_EQ(in[1].type, MT_EngineUnavailable);
    EXPECT_EQ(in[1].src, kRouterModuleId);
    EXPECT_EQ(in[1].U16(), 5);
    EXPECT_EQ(router->LogCount("Space (5) is different from the existing engine (2)"), 1);

    // The announcement dropped the pending request for space 7.
    manager.Forget();
    // If the request for space 7 were still pending, this idle pass would ask for the engine
    // again.
    Idle();
    EXPECT_EQ(manager.Count("LoadEngine"), 0);
}

TEST_F(IPCServerTest, FindEngineIsAnsweredButNeverStartsOne) {
    Client devices = Connect(CT_DeviceList);
    // Unlike an engine request, this leaves nothing pending behind. The answer comes at once, and
    // the idle pass below has no reason to load an engine.
    Send(devices, MT_FindEngine, U16(4));
    auto in = Inbox(devices);
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].type, MT_EngineUnavailable);
    EXPECT_EQ(in[0].U16(), 4);
    Idle();
    EXPECT_EQ(manager.Count("LoadEngine"), 0);

    Client engine = Connect(CT_EngineServer);
    Send(engine, MT_EngineAvailable, U16(4));
    // Throws away the broadcast announcement, which has the same type as the answer expected next
    // and would be taken for it.
    Inbox(devices);
    Send(devices, MT_FindEngine, U16(4));
    Send(devices, MT_FindEngine, U16(6));
    in = Inbox(devices);
    ASSERT_EQ(in.size(), 2u);
    EXPECT_EQ(in[0].type, MT_EngineAvailable);
    EXPECT_EQ(in[0].src, engine.id);
    EXPECT_EQ(in[1].type, MT_EngineUnavailable);
    EXPECT_EQ(in[1].U16(), 6);
    EXPECT_EQ(router->LogCount("Finding engine in space (6) is different from the existing engine (4)"), 1);
}

TEST_F(IPCServerTest, UnavailabilityDropsThatSpaceFromEveryRequesterAndReachesApplications) {
    Client a = Connect(CT_EngineList);
    Client b = Connect(CT_EngineList);
    Client devices = Connect(CT_DeviceList);
    RequestEngine(a, 2);
    RequestEngine(b, 2);
    RequestEngine(b, 3);
    Client engine = Connect(CT_EngineServer);
    // The engine has announced nothing yet, but its role as an engine is enough for this message
    // to count.
    Send(engine, MT_EngineUnavailable, U16(2));
    EXPECT_EQ(Inbox(a).size(), 1u);
    // One message, although b has two requests pending: the notice is sent per application and not
    // per request.
    EXPECT_EQ(Inbox(b).size(), 1u);
    EXPECT_TRUE(Inbox(devices).empty());

    // Shows what was left: both requests for space 2 are gone and b's request for space 3 is the
    // one that is forwarded.
    Send(engine, MT_EngineReady, {0});
    auto in = Inbox(engine);
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].U16(), 3);
}

// --- what the router refuses ---------------------------------------------------

TEST_F(IPCServerTest, EngineMessagesCountOnlyFromEngines) {
    Client app = Connect(CT_EngineList);
    Client other = Connect(CT_EngineList);
    RequestEngine(app, 2);
    // These three messages are well formed and carry their writer's real id. What disqualifies
    // them is that the sender registered as an engine list.
    Send(other, MT_EngineReady, {0});
    Send(other, MT_EngineAvailable, U16(2));
    Send(other, MT_EngineUnavailable, U16(2));
    EXPECT_TRUE(Inbox(other).empty());
    EXPECT_TRUE(Inbox(app).empty());
    EXPECT_EQ(manager.Count("LoadDeviceDrivers"), 0);

    // The request is still pending: a real engine gets it.
    Client engine = Connect(CT_EngineServer);
    Send(engine, MT_EngineReady, {0});
    EXPECT_EQ(Inbox(engine).size(), 1u);
}

TEST_F(IPCServerTest, AMessageWhoseSrcIsNotItsWriterIsDropped) {
    Client app = Connect(CT_EngineList);
    Client engine = Connect(CT_EngineServer);
    Send(engine, MT_EngineReady, {0});

    // The application claims to be the engine and says it has gone.
    net.Inject(app.id, kRouterModuleId, Wire(engine.id, MT_Disconnected, {}));
    Settle();
    EXPECT_EQ(router->LogCount("Engine has disconnected"), 0);

    // The engine still receiving a request proves that it kept its ready state, which the log
    // check alone would not show.
    RequestEngine(app, 3);
    EXPECT_EQ(Inbox(engine).size(), 1u);
}

// The engine's and service control's roles go only to a writer whose stream
// carries the kernel-checked proof; an MT_Connect written by hand (a group
// member that writes the shared objects directly) has none.
TEST_F(IPCServerTest, PrivilegedRolesNeedTheKernelCheckedProof) {
    Client app = Connect(CT_EngineList);
    Client rogue;
    rogue.comms.reset(net.CreateClient());
    rogue.id = rogue.comms->GetModuleId();
    for (const std::uint8_t type : {CT_EngineServer, CT_ServiceControl}) {
        // A connect payload has three bytes with the connection type first. The header's source
        // matches the writer here, so the message gets past the source check and fails on the
        // proof alone.
        net.Inject(rogue.id, kRouterModuleId, Wire(rogue.id, MT_Connect, {type, static_cast<std::uint8_t>(rogue.id), 0}));
        Settle();
        // std::to_string turns the 8-bit type into an int first, so the line contains its number
        // and not a character.
        EXPECT_EQ(router->LogCount("Refusing connection type " + std::to_string(type) + " from " +
                                   std::to_string(rogue.id) + " without the service account's proof"),
                  1);
    }
    // It acts neither as the engine nor as service control.
    Send(rogue, MT_EngineReady, {0});
    Send(rogue, MT_EngineAvailable, U16(3));
    // Had the rogue become the engine, this request would land in its inbox, or the announcement
    // for space 3 would have answered the application. Both inboxes stay empty.
    RequestEngine(app, 3);
    EXPECT_TRUE(Inbox(rogue).empty());
    EXPECT_TRUE(Inbox(app).empty());
    Send(rogue, MT_AddService, std::vector<std::uint8_t>{'L', 'a', 'm', 'p', 0});
    const auto answer = Inbox(rogue);
    ASSERT_EQ(answer.size(), 1u);
    // 2 is the answer for a request refused before it gets to the manager, the same one the table
    // of service requests expects for a bad name.
    EXPECT_EQ(answer[0].payload, std::vector<std::uint8_t>{2});
    EXPECT_EQ(manager.Count("AddDeviceDriver Lamp"), 0);

    // A process the kernel places in another account: its Connect fails.
    Client other;
    other.comms.reset(net.CreateClient());
    other.id = other.comms->GetModuleId();
    net.RefuseProofs(other.id);
    // Called directly and not through the fixture's Connect, which expects Ok.
    EXPECT_EQ(other.comms->Connect(CT_EngineServer, kRouterModuleId, 100), StatusCode::NotAvailable);

    // The library's own Connect carries the proof.
    Client engine = Connect(CT_EngineServer);
    Send(engine, MT_EngineReady, {0});
    EXPECT_EQ(Inbox(engine).size(), 1u);  // the pending request of app

    // A connect in the engine's name without its proof, of any type, leaves
    // the engine's role as it is.
    for (const std::uint8_t type : {std::uint8_t{CT_EngineList}, std::uint8_t{CT_DeviceList}, std::uint8_t{CT_ServiceControl}, std::uint8_t{99}}) {
        net.Inject(engine.id, kRouterModuleId, Wire(engine.id, MT_Connect, {type, 0, 0}));
        Settle();
    }
    // One line for each of the four types, 99 included: for a module that holds the engine's role,
    // the role is protected whether or not the type is a known one.
    EXPECT_EQ(router->LogCount("Keeping the role of " + std::to_string(engine.id) +
                               ": a connect without its proof cannot change it"),
              4);
    RequestEngine(app, 5);
    const auto forwarded = Inbox(engine);
    ASSERT_EQ(forwarded.size(), 1u);
    EXPECT_EQ(forwarded[0].U16(), 5);
}

// MT_Disconnected in another's name (its writer field rewritten, as a rogue
// can) changes nothing while that module lives; the engine's own notice, which
// carries its proof, and a module's end are handled at once.
TEST_F(IPCServerTest, ADisconnectInAnothersNameIsOnlyAHint) {
    Client app = Connect(CT_EngineList);
    Client engine = Connect(CT_EngineServer);
    Send(engine, MT_EngineReady, {0});
    RequestEngine(app, 3);
    ASSERT_EQ(Inbox(engine).size(), 1u);
    Client devices = Connect(CT_DeviceList);
    // Here the writer field is forged too, so the check that source and writer agree lets the
    // message through. What keeps the roles is that both modules are still live.
    for (const std::uint16_t victim : {engine.id, app.id}) {
        net.Inject(victim, kRouterModuleId, Wire(victim, MT_Disconnected, {}));
        Settle();
    }
    EXPECT_EQ(router->LogCount("Engine has disconnected"), 0);
    EXPECT_EQ(router->LogCount("Application " + std::to_string(app.id) + " has disappeared"), 0);
    // A new space, because a forwarded request stays pending and a repeat of it would be ignored,
    // which would look like a lost engine.
    RequestEngine(app, 4);
    EXPECT_EQ(Inbox(engine).size(), 1u);

    engine.comms->Disconnect();
    Settle();
    EXPECT_EQ(router->LogCount("Engine has disconnected"), 1);
}

TEST_F(IPCServerTest, MalformedPayloadsAreRefusedBeforeAnyFieldIsRead) {
    Client app = Connect(CT_EngineList);
    Send(app, MT_EngineRequest, {2});
    Send(app, MT_EngineRequest, {2, 0, 0});
    EXPECT_EQ(manager.Count("LoadEngine"), 0);
    Send(app, MT_FindEngine, {1});
    EXPECT_TRUE(Inbox(app).empty());
    // Two of the three messages had one byte, the first engine request and the search. The engine
    // request with three bytes is logged with its own size and does not count here.
    EXPECT_EQ(router->LogCount("Invalid payload size 1"), 2);

    // A connect of the wrong size registers nothing.
    Client odd;
    odd.comms.reset(net.CreateClient());
    odd.id = odd.comms->GetModuleId();
    // Two bytes where a connect has three. The type in the first byte is a valid one, so it is the
    // size alone that stops the registration.
    Send(odd, MT_Connect, {CT_EngineServer, 0});
    EXPECT_EQ(router->LogCount("Invalid payload size 2"), 1);
    Send(odd, MT_EngineReady, {0});
    RequestEngine(app, 2);
    // Had the short connect been accepted, this module would be a ready engine and would have been
    // sent the request for space 2.
    EXPECT_TRUE(Inbox(odd).empty());

    Client unknown;
    unknown.comms.reset(net.CreateClient());
    unknown.id = unknown.comms->GetModuleId();
    // The size is right this time, so the check on the type itself is what answers.
    Send(unknown, MT_Connect, {99, 0, 0});
    EXPECT_EQ(router->LogCount("Invalid connection type 99"), 1);
}

TEST_F(IPCServerTest, OversizedOrTricklingMessagesAreDroppedWithoutHoldingTheRouter) {
    Client devices = Connect(CT_DeviceList);
    // Extra data far beyond what any message to the router carries.
    const std::vector<std::uint8_t> wire = Wire(devices.id, MT_FindEngine, {1, 0});
    std::vector<std::uint8_t> big = wire;
    big.resize(big.size() + 20000, 7);
    net.Inject(devices.id, kRouterModuleId, big);
    Settle();
    // A search that is handled always brings an answer in these tests, so an empty inbox means
    // that the message was not acted on.
    EXPECT_TRUE(Inbox(devices).empty());
    // The sender's write went in whole, so the drop is said in the log.
    EXPECT_EQ(router->LogCount("Dropping a message from " + std::to_string(devices.id) +
                               " with more than 4083 bytes of extra data"),
              1);

    // A stream that never ends: the read gives up once its deadline passes.
    net.SetTransferHook([this](bool writer) {
        // Each transfer on the reading side moves the clock by 100 ms, so a single one is enough
        // to pass the 60 ms limit named in the log line below.
        if (!writer) clock.Advance(100);
    });
    net.Inject(devices.id, kRouterModuleId, wire, {0, false, true});
    Settle();
    net.SetTransferHook(nullptr);
    EXPECT_TRUE(Inbox(devices).empty());
    EXPECT_EQ(router->LogCount("Dropping a message from " + std::to_string(devices.id) +
                               " that did not come whole within 60ms"),
              1);

    // The router goes on as before.
    Send(devices, MT_FindEngine, U16(1));
    EXPECT_EQ(Inbox(devices).size(), 1u);
}

TEST_F(IPCServerTest, ServiceRequestsAreCheckedBeforeTheyReachTheManager) {
    Client control = Connect(CT_ServiceControl);
    Client app = Connect(CT_EngineList);
    auto name = [](const std::string& s, std::size_t pad = 256) {
        // Fills the name up with zero bytes to the given length. With a pad of 3, "Fan" has no
        // terminator at all, which tests that the payload's length also ends a name. A name longer
        // than the pad is not cut.
        std::vector<std::uint8_t> b(s.begin(), s.end());
        if (b.size() < pad) b.resize(pad, 0);
        return b;
    };
    struct Case {
        const char* what;
        Client* from;
        std::uint32_t type;
        std::vector<std::uint8_t> payload;
        // What the manager returns and what the client is told are different numbers: 0 gives
        // answer 0, 6 gives 3 and 2 gives 1. Answer 2 is for requests that the router turns down
        // itself.
        int managerResult;
        std::uint8_t answer;
        const char* managerCall;  // null: the manager is not called
    };
    // Kept in a named string because the table holds only a pointer to its characters, which has
    // to remain valid through the loop.
    const std::string fullCall = "AddDeviceDriver " + std::string(256, 'a');
    // The limit lies at 256 bytes: 256 times 'a' is passed on whole and 300 is refused. The
    // control byte case is written as two literals because "\x01b" would be read as one
    // hexadecimal escape that takes in the b.
    const Case cases[] = {
        {"added", &control, MT_AddService, name("Lamp"), 0, 0, "AddDeviceDriver Lamp"},
        {"already there", &control, MT_AddService, name("Lamp"), 6, 3, "AddDeviceDriver Lamp"},
        {"failed", &control, MT_AddService, name("Lamp"), 2, 1, "AddDeviceDriver Lamp"},
        {"removed, short payload", &control, MT_RemoveService, name("Fan", 3), 0, 0, "RemoveDeviceDriver Fan"},
        {"too long", &control, MT_AddService, std::vector<std::uint8_t>(300, 'a'), 0, 2, nullptr},
        {"empty payload", &control, MT_AddService, {}, 0, 2, nullptr},
        {"256 zero bytes", &control, MT_RemoveService, name(""), 0, 2, nullptr},
        {"path", &control, MT_AddService, name("../x"), 0, 2, nullptr},
        {"section", &control, MT_AddService, name("[Engine]"), 0, 2, nullptr},
        {"key", &control, MT_AddService, name("a=b"), 0, 2, nullptr},
        {"comment", &control, MT_AddService, name("#a"), 0, 2, nullptr},
        {"line break", &control, MT_AddService, name("a\nb"), 0, 2, nullptr},
        {"carriage return", &control, MT_AddService, name("a\rb"), 0, 2, nullptr},
        {"control byte", &control, MT_AddService, name("a\x01" "b"), 0, 2, nullptr},
        {"not a service control", &app, MT_AddService, name("Lamp"), 0, 2, nullptr},
        // Names that would not read back from the configuration file as themselves.
        {"leading blank", &control, MT_AddService, name(" Lamp"), 0, 2, nullptr},
        {"trailing blank", &control, MT_AddService, name("Lamp "), 0, 2, nullptr},
        {"trailing high byte", &control, MT_AddService, name("Lamp\xE9"), 0, 2, nullptr},
        {"leading high byte", &control, MT_RemoveService, name("\xA0Lamp"), 0, 2, nullptr},
        {"dot dot", &control, MT_AddService, name(".."), 0, 2, nullptr},
        {"dot", &control, MT_AddService, name("."), 0, 2, nullptr},
        {"dots inside", &control, MT_RemoveService, name("a..b"), 0, 2, nullptr},
        {"inner blank and high byte kept", &control, MT_AddService, name("My L\xE9mp"), 0, 0,
         "AddDeviceDriver My L\xE9mp"},
        // A full payload without a zero byte is the name, never read past.
        {"256 bytes, no zero", &control, MT_AddService, std::vector<std::uint8_t>(256, 'a'), 0, 0,
         fullCall.c_str()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        manager.serviceResult = c.managerResult;
        // Cleared for each case, so the comparison with the whole call list below sees this case's
        // calls alone.
        manager.Forget();
        Send(*c.from, c.type, c.payload);
        auto in = Inbox(*c.from);
        ASSERT_EQ(in.size(), 1u);
        EXPECT_EQ(in[0].type, c.type);
        EXPECT_EQ(in[0].src, kRouterModuleId);
        ASSERT_EQ(in[0].payload.size(), 1u);
        EXPECT_EQ(in[0].payload[0], c.answer);
        EXPECT_TRUE(in[0].extra.empty());
        // Checking the complete list also catches a second or a different call, which a count of
        // the expected one would let pass.
        if (c.managerCall) EXPECT_THAT(manager.Calls(), ElementsAre(c.managerCall));
        else EXPECT_TRUE(manager.Calls().empty());
    }
    EXPECT_GE(router->LogCount("Service name is too long"), 1);

    // Gets no reply, unlike the add and remove requests; the log line is its only trace.
    Send(control, MT_ServiceRequest3, {1});
    EXPECT_TRUE(Inbox(control).empty());
    EXPECT_EQ(router->LogCount("Feature not supported in this version"), 1);
}

TEST_F(IPCServerTest, ServiceRequestsWithoutAManagerFail) {
    Stop();
    Router bare(net, nullptr);
    // Reuses the fixture's future and module id, so Connect, Send and the other helpers work with
    // this router unchanged.
    runner = std::async(std::launch::async, [&] { bare.server->Start(); });
    ASSERT_TRUE(net.WaitUntilBlocked(kRouterModuleId));
    Client control = Connect(CT_ServiceControl);
    Send(control, MT_AddService, {'L', 'a', 'm', 'p', 0});
    auto in = Inbox(control);
    ASSERT_EQ(in.size(), 1u);
    // 1 is the answer for a failed request, the same as when a manager reports a failure, and not
    // the 2 of a refused one.
    EXPECT_EQ(in[0].payload[0], 1);
    // Stop cannot do this, because it works on the fixture's server, which is already gone. The
    // local router has to end before it is destroyed, and the get() below leaves the future empty,
    // so TearDown finds nothing to stop.
    bare.server->Shutdown();
    while (runner.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) net.ReleaseWaits();
    runner.get();
}

// --- queries and broadcasts -----------------------------------------------------

TEST_F(IPCServerTest, DebugServerEndpointsAreAnnouncedAndListedWhileTheyLive) {
    Client list = Connect(CT_DebugClientList);
    Client first = Connect(CT_DebugServerEndpoint);
    auto in = Inbox(list);
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].type, MT_DebugServerList);
    EXPECT_EQ(in[0].src, kRouterModuleId);
    // The payload carries the number of endpoints and the extra data two bytes for each id, so the
    // extra size has to be twice the count.
    EXPECT_EQ(in[0].U16(), 1);
    ASSERT_EQ(in[0].extra.size(), 2u);
    EXPECT_EQ(GetU16(in[0].extra.data()), first.id);
    EXPECT_TRUE(Inbox(first).empty());

    Client second = Connect(CT_DebugServerEndpoint);
    // Empties the announcement of the second endpoint, so that the next read holds just the answer
    // to the query.
    Inbox(list);
    Send(list, MT_DebugServerQuery, {1, 2, 3, 4});
    in = Inbox(list);
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].U16(), 2);
    ASSERT_EQ(in[0].extra.size(), 4u);
    // Relies on the fake network giving the later client the higher id.
    EXPECT_EQ(GetU16(in[0].extra.data()), second.id);  // from the highest id down
    EXPECT_EQ(GetU16(in[0].extra.data() + 2), first.id);

    // The module ends without a disconnect of its own, and the next answer must leave it out all
    // the same.
    net.KillModule(second.id);
    Send(list, MT_DebugServerQuery, {0, 0, 0, 0});
    in = Inbox(list);
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].U16(), 1);
    ASSERT_EQ(in[0].extra.size(), 2u);
    EXPECT_EQ(GetU16(in[0].extra.data()), first.id);
}

TEST_F(IPCServerTest, ControlHostAnnouncementsAreBroadcastAndListedWhileTheHostLives) {
    Client listA = Connect(CT_ControlHostList);
    Client listB = Connect(CT_ControlHostList);
    Client host = Connect(CT_ControlHostServer);
    // Connected with the host role but sends no announcement. The counts of 1 below therefore show
    // that announcing, and not connecting, puts a host on the list.
    Client unannounced = Connect(CT_ControlHostServer);
    Send(host, MT_ControlHostAnnounce, {0});
    for (Client* c : {&listA, &listB}) {
        auto in = Inbox(*c);
        ASSERT_EQ(in.size(), 1u);
        EXPECT_EQ(in[0].type, MT_ControlHostList);
        EXPECT_EQ(in[0].src, kRouterModuleId);
        EXPECT_EQ(in[0].U16(), 1);
        ASSERT_EQ(in[0].extra.size(), 2u);
        EXPECT_EQ(GetU16(in[0].extra.data()), host.id);
    }

    manager.Forget();
    Send(listA, MT_ControlHostQuery, {0});
    // A query for control hosts also makes the router ask for the device drivers, once for this
    // one query.
    EXPECT_EQ(manager.Count("LoadDeviceDrivers"), 1);
    auto in = Inbox(listA);
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].U16(), 1);
    ASSERT_EQ(in[0].extra.size(), 2u);
    EXPECT_EQ(GetU16(in[0].extra.data()), host.id);

    net.KillModule(host.id);
    Send(listA, MT_ControlHostQuery, {0});
    in = Inbox(listA);
    ASSERT_EQ(in.size(), 1u);
    // An empty list is still answered, with a count of 0 and no extra data, so the asker is not
    // left waiting.
    EXPECT_EQ(in[0].U16(), 0);
    EXPECT_TRUE(in[0].extra.empty());
}

// A message to the router fits its stream's ring whole; a larger one (a
// payload of 4,200 bytes, which no sender writes) is dropped, not passed on.
TEST_F(IPCServerTest, MessagesLargerThanTheRingAreDropped) {
    Client e1 = Connect(CT_EngineServer);
    Client e2 = Connect(CT_EngineServer);
    // With the 12 header bytes, 4083 makes a message of 4095 bytes, which passes, and 4084 makes
    // 4096, which does not. Splitting the same total between payload and extra data, as in 2000 +
    // 2083, gives the same result.
    struct Case {
        std::size_t payload, extra;
        bool passed;
    } cases[] = {
        {4000, 0, true}, {4083, 0, true}, {4084, 0, false}, {4200, 0, false}, {2000, 2083, true}, {2000, 2084, false},
    };
    for (const Case& c : cases) {
        Send(e1, MT_EngineBroadcast, std::vector<std::uint8_t>(c.payload, 1), std::vector<std::uint8_t>(c.extra, 2));
        EXPECT_EQ(Inbox(e2).size(), c.passed ? 1u : 0u) << c.payload << " + " << c.extra;
    }
    // 12 + 4200 = 4212. Two other cases are dropped at 4096 bytes, so the size in the line picks
    // out this one.
    EXPECT_EQ(router->LogCount("Dropping MsgType:100001 from " + std::to_string(e1.id) +
                               " of 4212 bytes, more than its stream's ring holds"),
              1);
}

TEST_F(IPCServerTest, EngineBroadcastsReachTheOtherEnginesOnly) {
    Client e1 = Connect(CT_EngineServer);
    Client e2 = Connect(CT_EngineServer);
    Client app = Connect(CT_EngineList);
    Send(e1, MT_EngineBroadcast, {1, 2, 3}, {4, 5});
    // A broadcast is not echoed to the engine that sent it, and applications are left out as well.
    EXPECT_TRUE(Inbox(e1).empty());
    EXPECT_TRUE(Inbox(app).empty());
    auto in = Inbox(e2);
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].src, e1.id);
    EXPECT_THAT(in[0].payload, ElementsAre(1, 2, 3));
    EXPECT_THAT(in[0].extra, ElementsAre(4, 5));
}

// A write that fails costs a module its role only once the module no longer
// lives: a live one (whose reader refused one stream) keeps getting broadcasts.
TEST_F(IPCServerTest, AFailedWriteClearsTheRoleOnlyOfAModuleThatHasGone) {
    Client good = Connect(CT_EngineList);
    Client refusing = Connect(CT_EngineList);
    Client gone = Connect(CT_EngineList);
    Client engine = Connect(CT_EngineServer);
    // Both get the same failing transfers. They differ only later, when one of them is killed, so
    // the outcome depends on liveness and not on the error.
    for (Client* c : {&refusing, &gone}) net.FailTransfersTo(c->id, StatusCode(StatusCode::Cancelled), 0);
    Send(engine, MT_EngineAvailable, U16(1));
    for (Client* c : {&refusing, &gone})
        EXPECT_EQ(router->LogCount("!!! Failed to write to " + std::to_string(c->id)), 1);
    // The failures on the other two did not end the round of the broadcast.
    EXPECT_EQ(Inbox(good).size(), 1u);

    net.ClearRules(refusing.id);
    net.KillModule(gone.id);
    Send(engine, MT_EngineAvailable, U16(1));
    EXPECT_EQ(Inbox(good).size(), 1u);
    EXPECT_EQ(Inbox(refusing).size(), 1u);
    // The second announcement still tried the dead module, as its role had survived the first
    // failure. This second failure removes the role, so the third announcement leaves the count at
    // 2.
    EXPECT_EQ(router->LogCount("!!! Failed to write to " + std::to_string(gone.id)), 2);
    Send(engine, MT_EngineAvailable, U16(1));
    EXPECT_EQ(router->LogCount("!!! Failed to write to " + std::to_string(gone.id)), 2);  // no longer a receiver
}

// The engine's role survives a failed write to it: an application's
// request still reaches the engine afterwards.
TEST_F(IPCServerTest, AFailedWriteToTheLiveEngineKeepsItReady) {
    Client engine = Connect(CT_EngineServer);
    Send(engine, MT_EngineReady, {0});
    // A second engine is needed because a broadcast reaches the engines other than its sender,
    // which makes it a way to cause a write to the first one.
    Client other = Connect(CT_EngineServer);
    net.FailTransfersTo(engine.id, StatusCode(StatusCode::Cancelled), 0);
    Send(other, MT_EngineBroadcast, {1, 2, 3});
    EXPECT_EQ(router->LogCount("!!! Failed to write to " + std::to_string(engine.id)), 1);
    net.ClearRules(engine.id);
    Client app = Connect(CT_EngineList);
    RequestEngine(app, 4);
    auto in = Inbox(engine);
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].type, MT_EngineRequest);
}

// A broadcast to a module that has as many streams waiting as it may have is
// not lost: it waits in the retry list (the newest per sender, receiver and
// type) and arrives once the module reads again.
TEST_F(IPCServerTest, ABroadcastToAModuleAtItsCapArrivesOnceItReadsAgain) {
    // Read on the router's thread while the test changes it, hence atomic. At 0 it matches none of
    // the clients here, so no module counts as full.
    std::atomic<std::uint16_t> full{0};
    Stop();  // the fixture's router, for one that knows which module is at its cap
    IPCServer::Seams seams;
    seams.createServer = [this] { return net.CreateServer(); };
    seams.isModuleLive = [this](std::uint16_t id) { return net.IsModuleLive(id); };
    seams.isOfferQueueFull = [&full](std::uint16_t id) { return id == full.load(); };
    // Log lines are discarded, so the log helpers have nothing to count in this test; it judges by
    // the inboxes.
    seams.log = [](const char*) {};
    // Placed in the fixture's Router so that TearDown shuts it down like the first one.
    router->server = std::make_unique<IPCServer>(&manager, seams);
    runner = std::async(std::launch::async, [this] { router->server->Start(); });
    ASSERT_TRUE(net.WaitUntilBlocked(kRouterModuleId));

    Client behind = Connect(CT_DeviceList);
    Client other = Connect(CT_DeviceList);
    Client engine = Connect(CT_EngineServer);
    full = behind.id;
    // Both have the same sender, receiver and type, so the one for space 2 takes the place of the
    // one for space 1 in the list. The other device list, which is not full, gets both.
    Send(engine, MT_EngineAvailable, U16(1));
    Send(engine, MT_EngineAvailable, U16(2));
    EXPECT_EQ(Inbox(other).size(), 2u);
    Idle();  // still at its cap: nothing is written to it
    EXPECT_TRUE(Inbox(behind).empty());

    full = 0;
    Idle();
    auto in = Inbox(behind);
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].type, MT_EngineAvailable);
    EXPECT_EQ(in[0].src, engine.id);
    EXPECT_EQ(in[0].U16(), 2);
    // Delivery has to take the entry off the list, or this pass would write it a second time.
    Idle();
    EXPECT_TRUE(Inbox(behind).empty());
}

// --- the retry list ---------------------------------------------------------------

TEST_F(IPCServerTest, TimedOutWritesWaitInTheRetryListNewestWins) {
    Client app = Connect(CT_EngineList);
    Client engine = Connect(CT_EngineServer);
    net.SetOpenRule(app.id, FakeIPCNetwork::OpenRule::TimeOut);
    Send(engine, MT_EngineAvailable, U16(1));
    Idle();  // times out again: stays
    Send(engine, MT_EngineAvailable, U16(2));  // same Src, Dst and type: replaces it
    Idle();
    EXPECT_TRUE(Inbox(app).empty());

    net.ClearRules(app.id);
    Idle();
    auto in = Inbox(app);
    ASSERT_EQ(in.size(), 1u);
    // The announcement for space 1 was replaced before the module could be reached, so it must not
    // arrive late, after or in place of the newer one.
    EXPECT_EQ(in[0].U16(), 2);
    Idle();
    EXPECT_TRUE(Inbox(app).empty());
}

TEST_F(IPCServerTest, RetriesForAModuleThatHasGoneAreDropped) {
    Client app = Connect(CT_EngineList);
    Client engine = Connect(CT_EngineServer);
    net.SetOpenRule(app.id, FakeIPCNetwork::OpenRule::TimeOut);
    Send(engine, MT_EngineAvailable, U16(1));
    // The router logs this line for each attempt to write, which lets the test count attempts to a
    // module that can no longer read them.
    const std::string toApp = "WriteMessage:IPCWrite writing from " + std::to_string(engine.id) + " to " +
                              std::to_string(app.id) + " msgtype=40001";
    EXPECT_EQ(router->LogCount(toApp), 1);

    app.comms->Disconnect();
    Settle();
    // This pass would try the write again if the entry were still listed; the count has to stay at
    // 1.
    Idle();
    EXPECT_EQ(router->LogCount(toApp), 1);
}

TEST_F(IPCServerTest, IdleWorkAlsoRunsWhenMessagesNeverStop) {
    Client app = Connect(CT_EngineList);
    Client busy = Connect(CT_DeviceList);
    RequestEngine(app, 2);
    ASSERT_EQ(manager.Count("LoadEngine"), 1);
    for (int i = 0; i < 4; ++i) {
        // Four steps of 250 ms make 1000 ms, which holds two of the 500 ms periods. With the call
        // made at the request that gives 1 + 2 = 3, although no wait ran out in between.
        clock.Advance(250);
        Send(busy, MT_FindEngine, U16(1));
    }
    EXPECT_EQ(manager.Count("LoadEngine"), 3);
}

// --- disconnects ------------------------------------------------------------------

TEST_F(IPCServerTest, AKilledEngineIsFoundByTheSanityThreadAndPendingRequestsAnswered) {
    Client app = Connect(CT_EngineList);
    RequestEngine(app, 2);
    RequestEngine(app, 5);
    Client engine = Connect(CT_EngineServer);
    Send(engine, MT_EngineReady, {0});
    // Both requests were handed to the engine, yet they stay pending, and that is how the router
    // knows whom to answer when the engine dies.
    ASSERT_EQ(Inbox(engine).size(), 2u);
    manager.Forget();

    // Sends the router nothing, so it learns of the death from its sanity thread and the answers
    // have to be awaited in real time.
    net.KillModule(engine.id);
    auto in = AwaitInbox(app, 2);
    ASSERT_EQ(in.size(), 2u);
    EXPECT_EQ(in[0].type, MT_EngineUnavailable);
    EXPECT_EQ(in[0].src, kRouterModuleId);
    EXPECT_EQ(in[0].U16(), 2);
    EXPECT_EQ(in[1].U16(), 5);
    EXPECT_EQ(manager.Count("UnloadDeviceDrivers"), 1);
    EXPECT_EQ(router->LogCount("Engine has disconnected"), 1);

    // No engine is ready any more: a new request is kept and the engine asked for.
    manager.Forget();
    RequestEngine(app, 2);
    EXPECT_EQ(manager.Count("LoadEngine"), 1);
}

TEST_F(IPCServerTest, DriversStayLoadedWhileAnEngineOrAControlHostListRemains) {
    Client hosts = Connect(CT_ControlHostList);
    Client engine = Connect(CT_EngineServer);
    Send(engine, MT_EngineReady, {0});
    // Clears the calls made so far, so the checks below concern unloading from here on.
    manager.Forget();

    // A control host list that goes while an engine is ready changes nothing...
    Client hosts2 = Connect(CT_ControlHostList);
    hosts2.comms->Disconnect();
    Settle();
    EXPECT_EQ(manager.Count("UnloadDeviceDrivers"), 0);

    // ...the engine going while a list remains keeps the drivers...
    engine.comms->Disconnect();
    Settle();
    EXPECT_EQ(router->LogCount("Engine has disconnected"), 1);
    EXPECT_EQ(manager.Count("UnloadDeviceDrivers"), 0);

    // ...and the last list going unloads them.
    hosts.comms->Disconnect();
    Settle();
    EXPECT_EQ(manager.Count("UnloadDeviceDrivers"), 1);
}

TEST_F(IPCServerTest, AnApplicationThatGoesTakesItsPendingRequestsWithIt) {
    Client app = Connect(CT_EngineList);
    RequestEngine(app, 2);
    RequestEngine(app, 3);
    const std::uint16_t id = app.id;
    app.comms->Disconnect();
    Settle();
    EXPECT_EQ(router->LogCount("Application " + std::to_string(id) + " has disappeared"), 1);
    // One line for the application, although it had two requests pending.
    EXPECT_EQ(router->LogCount("Removing pending engine request from " + std::to_string(id)), 1);

    Client engine = Connect(CT_EngineServer);
    Send(engine, MT_EngineReady, {0});
    EXPECT_TRUE(Inbox(engine).empty());
}

TEST_F(IPCServerTest, ADisconnectFromAnUnregisteredModuleChangesNothing) {
    Client app = Connect(CT_EngineList);
    RequestEngine(app, 2);
    Client stranger;
    stranger.comms.reset(net.CreateClient());
    stranger.id = stranger.comms->GetModuleId();
    // Drops the earlier lines, so the substring checks below look only at what this disconnect
    // causes.
    router->ForgetLog();
    manager.Forget();
    // The stranger uses its own id and so passes the source check, but it has not connected and
    // holds no role that could be removed.
    Send(stranger, MT_Disconnected);
    EXPECT_THAT(router->Log(), Not(Contains(HasSubstr("disappeared"))));
    EXPECT_THAT(router->Log(), Not(Contains(HasSubstr("disconnected"))));
    EXPECT_TRUE(manager.Calls().empty());
    Idle();
    EXPECT_EQ(manager.Count("LoadEngine"), 1);  // app's request still pending
}

TEST_F(IPCServerTest, TheSanityThreadTicksWithNothingRegistered) {
    const int before = router->ticks.load();
    // Three more ticks and not one, to show that the thread keeps going round even when there is
    // no module for it to check.
    EXPECT_TRUE(Eventually([&] { return router->ticks.load() >= before + 3; }));
}

// --- start, stop and faults --------------------------------------------------------

TEST_F(IPCServerTest, ShutdownUnloadsTheDriversAndTheEngine) {
    Stop();
    // The list is compared in order: the drivers have to be unloaded before the engine, and
    // nothing else may be asked of the manager while stopping.
    EXPECT_THAT(manager.Calls(), ElementsAre("UnloadDeviceDrivers", "UnloadEngine"));
}

TEST_F(IPCServerTest, ALateExceptionRestartsTheDispatchLoop) {
    Client engine = Connect(CT_EngineServer);
    Client app = Connect(CT_EngineList);
    std::atomic<bool> thrown{false};
    manager.onLoadDeviceDrivers = [&] {
        // Throws on the first call only, so the second announcement can show that the router has
        // recovered.
        if (!thrown.exchange(true)) {
            // Puts the exception 20 s into the run. The death test below throws after 3 s, and
            // there the process ends instead.
            clock.Advance(20000);
            throw std::runtime_error("driver start failed");
        }
    };
    Send(engine, MT_EngineAvailable, U16(2));
    EXPECT_TRUE(thrown.load());
    // The message that threw is lost, the router works on with its records.
    Send(engine, MT_EngineAvailable, U16(3));
    auto in = Inbox(app);
    // Only space 3 arrives. The first announcement was lost because loading the drivers threw
    // before it was passed on, while neither client had to connect again.
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].U16(), 3);
}

// Runs a router whose plug-in manager throws 3 s into the run.
void RunRouterThatThrowsEarly() {
    Sorn_Sys::ManualClock clock(1'000'000);
    FakeIPCNetwork net;
    RecordingManager manager;
    manager.onLoadDeviceDrivers = [&] {
        clock.Advance(3000);
        throw std::runtime_error("driver start failed");
    };
    Router router(net, &manager);
    IPCommsPtr engine(net.CreateClient());
    const std::uint16_t id = engine->GetModuleId();
    // The streams wait for the server module, which Start creates. The
    // engine connects as the library does, so that its messages carry the proof.
    std::thread feeder([&] {
        while (!net.IsModuleLive(kRouterModuleId)) std::this_thread::yield();
        engine->Connect(CT_EngineServer, kRouterModuleId, 100);
        IPCMessage available(engine.get());
        available.Header.Src = id;
        available.Header.Dst = kRouterModuleId;
        available.Header.MsgType = MT_EngineAvailable;
        available.SetPayloadSize(2);
        // The space as two bytes, low byte first, which makes space 2.
        available.Payload()[0] = 2;
        available.Payload()[1] = 0;
        IPCWrite(available, 100);
    });
    // Nobody joins this thread: Start is expected to end the process, and destroying a thread that
    // is still joinable would call std::terminate.
    feeder.detach();
    router.server->Start();
}

TEST(IPCServerDeathTest, AnEarlyExceptionEndsTheProcessWithAFailure) {
    // This style runs the test binary anew for the child instead of only forking, which matters
    // for code that starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Asks for a regular exit with status 1. A process brought down by a signal, as std::terminate
    // does by default on POSIX systems, would not match.
    EXPECT_EXIT(RunRouterThatThrowsEarly(), ::testing::ExitedWithCode(1), "");
}

}  // namespace
