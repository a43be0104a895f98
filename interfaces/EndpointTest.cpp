// Unit tests of the engine, application and device endpoints over the
// in-memory fake transport: the real router runs on the fake network in a
// thread, the engine side and the application or device side are objects of
// this one process, reached through the public tables as their users do.
#include "interfaces/ConnectionManager.h"
#include "interfaces/Framing.h"
#include "interfaces/InterfaceObject.h"
#include "interfaces/Job.h"
#include "interfaces/RouterTestSupport.h"
#include "interfaces/Sorn_Interfaces.h"
#include "interfaces/internal/Pinned.h"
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
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Sorn_Interfaces;

// The limit serves both as a time for condition variable waits and as a count of 1 ms sleeps in
// the polling loops. A wait ends as soon as its condition holds, so the full length is spent just
// where something is wrong.
constexpr int kPatienceMs = 20000;  // generous: loaded CI under sanitizers

// --- every slot of every table of these endpoints -------------------------------

#define SLOT(table, entry, index) \
    static_assert(offsetof(table, entry) == (index) * sizeof(void*), #table "." #entry " is slot " #index)

// Every check here is a static_assert, so a moved entry stops the build and the test body does
// nothing at run time. Callers reach an entry by its position, and the Info pointer takes up a
// slot like the functions do. The offsets alone would not notice an entry added at the end; the
// sizeof checks do, for example 13 pointers for the engine client, whose last slot is 12.
TEST(EndpointTables, EverySlotSitsWhereCallersLookForIt) {
    SLOT(Sorn_IStreamOut1_1, Release, 0);
    SLOT(Sorn_IStreamOut1_1, Send, 1);
    SLOT(Sorn_IStreamOut1_1, Cancel, 2);
    SLOT(Sorn_IStreamOut1_1, IsLocal, 3);
    static_assert(sizeof(Sorn_IStreamOut1_1) == 4 * sizeof(void*));
    SLOT(Sorn_IStreamIn1_1, Release, 0);
    SLOT(Sorn_IStreamIn1_1, Cancel, 1);
    SLOT(Sorn_IStreamIn1_1, IsLocal, 2);
    static_assert(sizeof(Sorn_IStreamIn1_1) == 3 * sizeof(void*));
    SLOT(Sorn_IEngineList1_1, Release, 0);
    SLOT(Sorn_IEngineList1_1, Info, 1);
    SLOT(Sorn_IEngineList1_1, ConnectEngine, 2);
    static_assert(sizeof(Sorn_IEngineList1_1) == 3 * sizeof(void*));
    SLOT(Sorn_IEngineClient1_1, Release, 0);
    SLOT(Sorn_IEngineClient1_1, Info, 1);
    SLOT(Sorn_IEngineClient1_1, SendScript, 2);
    SLOT(Sorn_IEngineClient1_1, BeginScript, 3);
    SLOT(Sorn_IEngineClient1_1, Write, 4);
    SLOT(Sorn_IEngineClient1_1, SetTime, 5);
    SLOT(Sorn_IEngineClient1_1, GetTime, 6);
    SLOT(Sorn_IEngineClient1_1, GetEndOfTime, 7);
    SLOT(Sorn_IEngineClient1_1, Freeze, 8);
    SLOT(Sorn_IEngineClient1_1, Unfreeze, 9);
    SLOT(Sorn_IEngineClient1_1, Suspend, 10);
    SLOT(Sorn_IEngineClient1_1, Resume, 11);
    SLOT(Sorn_IEngineClient1_1, Reserved12, 12);
    static_assert(sizeof(Sorn_IEngineClient1_1) == 13 * sizeof(void*));
    SLOT(Sorn_IEngineServer1_1, Release, 0);
    SLOT(Sorn_IEngineServer1_1, Info, 1);
    SLOT(Sorn_IEngineServer1_1, SetCallbacks, 2);
    SLOT(Sorn_IEngineServer1_1, Start, 3);
    SLOT(Sorn_IEngineServer1_1, Stop, 4);
    SLOT(Sorn_IEngineServer1_1, ReplyCreateSpace, 5);
    static_assert(sizeof(Sorn_IEngineServer1_1) == 6 * sizeof(void*));
    SLOT(Sorn_IApplicationClient1_1, Release, 0);
    SLOT(Sorn_IApplicationClient1_1, Accept, 1);
    SLOT(Sorn_IApplicationClient1_1, Info, 2);
    SLOT(Sorn_IApplicationClient1_1, SetCallbacks, 3);
    SLOT(Sorn_IApplicationClient1_1, Read, 4);
    SLOT(Sorn_IApplicationClient1_1, ReplyTime, 5);
    SLOT(Sorn_IApplicationClient1_1, ReplyEndOfTime, 6);
    static_assert(sizeof(Sorn_IApplicationClient1_1) == 7 * sizeof(void*));
    SLOT(Sorn_IDeviceClient1_1, Release, 0);
    SLOT(Sorn_IDeviceClient1_1, Accept, 1);
    SLOT(Sorn_IDeviceClient1_1, Info, 2);
    SLOT(Sorn_IDeviceClient1_1, SetCallbacks, 3);
    SLOT(Sorn_IDeviceClient1_1, Read, 4);
    SLOT(Sorn_IDeviceClient1_1, BeginCommand, 5);
    SLOT(Sorn_IDeviceClient1_1, Write, 6);
    static_assert(sizeof(Sorn_IDeviceClient1_1) == 7 * sizeof(void*));
    SLOT(Sorn_IDeviceList1_1, Release, 0);
    SLOT(Sorn_IDeviceList1_1, Info, 1);
    SLOT(Sorn_IDeviceList1_1, SetSpaceCallback, 2);
    SLOT(Sorn_IDeviceList1_1, OpenDevice, 3);
    static_assert(sizeof(Sorn_IDeviceList1_1) == 4 * sizeof(void*));
    SLOT(Sorn_IDevice1_1, Release, 0);
    SLOT(Sorn_IDevice1_1, Info, 1);
    SLOT(Sorn_IDevice1_1, SetDataCallback, 2);
    SLOT(Sorn_IDevice1_1, BeginScript, 3);
    SLOT(Sorn_IDevice1_1, Write, 4);
    SLOT(Sorn_IDevice1_1, Read, 5);
    static_assert(sizeof(Sorn_IDevice1_1) == 6 * sizeof(void*));
}

#undef SLOT

// --- a writer whose reader was quicker ------------------------------------------

// The communication system answers Stopped when the reader took every byte
// and released its end before the write returned.
class QuickReaderStream final : public IIPCStream {
public:
    void Close(bool) override {}
    // The length goes in as the bytes offered and comes back as the bytes taken. The status is
    // Stopped either way, so the caller can tell a whole transfer from a cut one just by comparing
    // the two lengths.
    StatusCode Transfer(void*, std::uint32_t& length, std::uint32_t) override {
        if (length > room) length = room;
        room -= length;
        return StatusCode(StatusCode::Stopped);
    }
    std::uint16_t GetWriterModule() override { return 0; }
    // Bytes the reader will still take before it is gone; each transfer uses some up, so a test
    // sets it anew before each write.
    std::uint32_t room = 0;
};

TEST(EndpointFraming, AWriteThatTheReaderTookWholeSucceedsOneItCutShortFails) {
    QuickReaderStream s;
    s.room = 10;
    const char bytes[10] = {};
    // All 10 bytes fit, so Transfer reports length 10 together with Stopped, and WriteAll has to
    // turn that into Ok.
    EXPECT_EQ(WriteAll(&s, bytes, 10, 100), StatusCode::Ok);
    s.room = 4;
    // Here 4 of the 10 bytes are taken and 6 are missing, so the same Stopped now means a loss and
    // must reach the caller.
    EXPECT_EQ(WriteAll(&s, bytes, 10, 100), StatusCode::Stopped);
}

// --- what the parties saw ------------------------------------------------------

class EventLog {
public:
    void Add(const std::string& line) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(line);
        m_changed.notify_all();
    }
    // The whole history is searched for an exact match, so a line added before the call counts too
    // and there is no race with the callback that writes it. A second occurrence of the same line
    // cannot be awaited this way. False means that the time ran out.
    bool WaitFor(const std::string& line, int ms = kPatienceMs) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] {
            return std::find(m_lines.begin(), m_lines.end(), line) != m_lines.end();
        });
    }
    // Returns a copy, so that callers can walk the lines without the lock while callbacks go on
    // adding.
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    int Count(const std::string& prefix) {
        int n = 0;
        // The lock is taken inside Lines and must not be held here as well, since std::mutex is
        // not recursive. rfind with position 0 matches at the start of the line alone, so counting
        // "script" leaves "devicescript caps 0 0" out.
        for (const std::string& l : Lines()) n += l.rfind(prefix, 0) == 0;
        return n;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
};

// The module id of the object behind a table.
template <class Table>
std::uint16_t ModuleOf(Table* table) {
    // The result is 0 when the table leads to no object or the object has no client; a test that
    // needs a real module checks for that.
    Pinned<InterfaceObject> o(table);
    return o && o->Client() ? o->Client()->GetModuleId() : 0;
}

// Waits until every job queued so far for `table`'s object has run.
template <class Table>
bool AfterQueuedJobs(Table* table) {
    // The job keeps its own share of the flag. If the wait below gives up first, a job that runs
    // later still writes to live memory and not to a dead stack frame.
    auto done = std::make_shared<std::atomic<bool>>(false);
    {
        // The pin lasts for this block, so the object is not held while the loop below waits. The
        // marker job goes behind those already queued, and the method relies on one object's jobs
        // running in that order.
        Pinned<InterfaceObject> o(table);
        if (!o) return false;
        o->PostJob(MakeJob(o.get(), [done] { *done = true; }));
    }
    for (int i = 0; i < kPatienceMs && !*done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return *done;
}

// Builds a message as it travels: the encoded header, then the payload, then the extra data.
// PayloadSize counts the payload alone, so a reader finds the extra data as what follows it. A
// payload of {9, 0} with no extra gives 12 + 2 = 14 bytes and a PayloadSize of 2. The size field
// has 16 bits, which limits the payload to 65535 bytes.
std::vector<std::uint8_t> Message(std::uint16_t src, std::uint16_t dst, std::uint32_t type,
                                  std::vector<std::uint8_t> payload, const std::string& extra = {}) {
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

template <class Client>
std::string ReadAll(Client* client, Sorn_IStreamIn1_1* stream) {
    // Reads to the end of the stream through the Read entry of the object that delivered it. The
    // 16 characters of "<sorn>one</sorn>" need at least three reads with this buffer: 7, 7 and 2.
    // The 5000 ms apply to each read and not to the whole text.
    std::string text;
    char buf[7];  // small: the text comes in several reads
    for (;;) {
        std::uint32_t got = 0;
        const Sorn_TStatus1 st = client->Read(client, stream, buf, sizeof buf, &got, 5000);
        // The bytes are kept before the status is looked at, because the read that ends the stream
        // may carry data too. A failed read turns the result into its code in angle brackets, so
        // the expected log line does not appear and the failure shows in the log.
        text.append(buf, got);
        if (st != Sorn_Status_MoreDataAvailable) return st == Sorn_Status_OK ? text : "<" + std::to_string(st) + ">";
    }
}

// --- the engine side: records every callback -------------------------------------

struct Engine {
    // Filled by OpenEngine before the callbacks are set, as CreateSpace answers through it.
    Sorn_IEngineServer1_1* server = nullptr;
    EventLog log;
    // Atomic because the callbacks store these pointers while test threads load them. They stay
    // null until the matching connection callback has run.
    std::atomic<Sorn_IApplicationClient1_1*> app{nullptr};
    std::atomic<Sorn_IDeviceClient1_1*> device{nullptr};
    // The two hooks have no lock. A test may set or clear them just while no request that leads to
    // them is under way.
    std::function<void(std::uint32_t)> onCreateSpace;  // replaces the default answer
    std::function<void()> beforeTimeReply;             // runs before each time answer

    static Engine& Of(void* c) { return *static_cast<Engine*>(c); }

    static void CreateSpace(std::uint32_t space, void* c) {
        Engine& e = Of(c);
        e.log.Add("createspace " + std::to_string(space));
        // The hook takes over the whole answer: once it is set, no reply goes out unless the hook
        // sends one. The line is logged before this choice, so a request is counted in both cases.
        if (e.onCreateSpace) return e.onCreateSpace(space);
        e.server->ReplyCreateSpace(e.server, 1, static_cast<std::uint16_t>(space), 3000);
    }
    static void Application(Sorn_IApplicationClient1_1* client, void* c) {
        Engine& e = Of(c);
        // The pointer is stored before the callbacks are set, because Script, GetTime and
        // GetEndOfTime load it and may run as soon as they are known to the client.
        e.app = client;
        client->SetCallbacks(client, Script, c, SetTime, c, GetTime, c, GetEndOfTime, c, Freeze, c, Suspend, c,
                             SetSpeed, c);
        std::uint16_t space = 0;
        std::uint64_t epoch = 0;
        // The first Accept passes null for the epoch and has to fail without using up the
        // application's hello. The second one then still finds it and fills in space and epoch.
        e.log.Add("accept without epoch " +
                  std::to_string(client->Accept(client, "Sorn Engine", "1.1.2.8", &space, nullptr, 3000)));
        const Sorn_TStatus1 st = client->Accept(client, "Sorn Engine", "1.1.2.8", &space, &epoch, 3000);
        // The line ends with the status of Accept. OpenApplication waits for the exact text, so a
        // handshake that fails or brings another space or epoch is noticed there.
        e.log.Add("app " + std::to_string(space) + " " + std::to_string(epoch) + " " + std::to_string(st));
    }
    static void Device(Sorn_IDeviceClient1_1* client, void* c) {
        Engine& e = Of(c);
        // As with the application, the pointer comes first because DeviceScript reads through it,
        // then the callbacks, then a deliberate failing Accept before the real one.
        e.device = client;
        client->SetCallbacks(client, DeviceScript, c);
        std::uint16_t space = 0;
        e.log.Add("accept without space " +
                  std::to_string(client->Accept(client, "Sorn Engine", "1.1.2.8", nullptr, 3000)));
        const Sorn_TStatus1 st = client->Accept(client, "Sorn Engine", "1.1.2.8", &space, 3000);
        e.log.Add("device " + std::to_string(space) + " " + std::to_string(st));
    }
    static void Script(Sorn_IStreamIn1_1* s, std::uint64_t time, Sorn_TBool absolute, void* c) {
        Engine& e = Of(c);
        // The stream is read through the client that delivered it and released by the callback,
        // which owns it from here on. The line is added last, so whoever sees it knows that the
        // text was read to its end. "script two parts 7 0" holds text, time and the absolute flag.
        const std::string text = ReadAll(e.app.load(), s);
        s->Release(s);
        e.log.Add("script " + text + " " + std::to_string(time) + " " + std::to_string(absolute));
    }
    static void DeviceScript(Sorn_IStreamIn1_1* s, std::uint64_t time, Sorn_TBool absolute, void* c) {
        Engine& e = Of(c);
        // Device scripts must be read through the device client and not through the application
        // client. The prefix differs from that of Script so that the two can be counted apart.
        const std::string text = ReadAll(e.device.load(), s);
        s->Release(s);
        e.log.Add("devicescript " + text + " " + std::to_string(time) + " " + std::to_string(absolute));
    }
    static void SetTime(std::uint64_t t, void* c) { Of(c).log.Add("settime " + std::to_string(t)); }
    static void GetTime(void* c) {
        Engine& e = Of(c);
        e.log.Add("gettime");
        // The hook runs after the request is logged and before the reply, so a hook that blocks
        // keeps the asking caller waiting with its request already counted.
        if (e.beforeTimeReply) e.beforeTimeReply();
        e.app.load()->ReplyTime(e.app.load(), 1234, 1000);
    }
    static void GetEndOfTime(void* c) {
        Engine& e = Of(c);
        e.log.Add("getendoftime");
        if (e.beforeTimeReply) e.beforeTimeReply();
        // The value differs from the 1234 of GetTime, so an answer that reached the wrong kind of
        // request would show.
        e.app.load()->ReplyEndOfTime(e.app.load(), 999, 1000);
    }
    // One callback serves a pair of requests: Freeze arrives as 1 and Unfreeze as 0. Suspend and
    // Resume share the next one in the same way.
    static void Freeze(Sorn_TBool on, void* c) { Of(c).log.Add("freeze " + std::to_string(on)); }
    static void Suspend(Sorn_TBool on, void* c) { Of(c).log.Add("suspend " + std::to_string(on)); }
    static void SetSpeed(std::uint32_t n, std::uint32_t d, void* c) {
        Of(c).log.Add("speed " + std::to_string(n) + "/" + std::to_string(d));
    }
};

struct CommandLog {
    static void Got(Sorn_IStreamIn1_1* s, void* c) {
        // The context must be a CommandLog whose device is already set, because the stream is read
        // through that device. The callback also has to release the stream.
        auto* self = static_cast<CommandLog*>(c);
        self->log.Add("command " + ReadAll(self->device, s));
        s->Release(s);
    }
    Sorn_IDevice1_1* device = nullptr;
    EventLog log;
};

// --- the fixture: the router on the fake network, the library over it ------------

class EndpointTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The factory comes first, as everything the library opens afterwards must get its client
        // from the fake network. It captures this fixture, which is why TearDown takes it away
        // again.
        SetClientFactory([this] { return net.CreateClient(); });
        router.Start(net);
        // The router starts in its own thread, and the lists and the engine connect to it as soon
        // as they are opened. Without this wait the first Open could come before the router's
        // module exists.
        for (int i = 0; i < kPatienceMs && !net.IsModuleLive(kRouterModuleId); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Sorn_TEntryPointOut1 out{};
        ASSERT_TRUE(Sorn_EntryPoint(SORN_INTERFACES_REQUEST_1_1, nullptr, nullptr,
                                    reinterpret_cast<std::uint8_t*>(&out)));
        ASSERT_EQ(out.uStatus, Sorn_Status_OK);
        core = static_cast<Sorn_ICore1_1*>(out.pvInterface);
        releaseLibrary = out.pfnRelease;
    }
    void TearDown() override {
        // googletest calls TearDown after a failed SetUp as well, so both pointers may still be
        // null here.
        if (core) core->Release(core);
        if (releaseLibrary) releaseLibrary();  // closes and deletes every object still open
        // The router goes after the library, so that objects closed by the release still have it
        // and the network to talk to. The factory is cleared last, when nothing is left to ask it
        // for a client.
        router.Stop(net);
        SetClientFactory({});
    }

    void OpenEngine() {
        ASSERT_EQ(core->OpenEngineServer(core, &engine.server, "Sorn Engine", "1.1.2.8", 3000), Sorn_Status_OK);
        // The callbacks are in place before Start, so the first request after it already finds
        // them.
        engine.server->SetCallbacks(engine.server, Engine::CreateSpace, &engine, Engine::Device, &engine,
                                    Engine::Application, &engine);
        ASSERT_EQ(engine.server->Start(engine.server, 3000), Sorn_Status_OK);
    }
    // An application connected to the engine for space 5.
    void OpenApplication() {
        ASSERT_EQ(core->OpenEngineList(core, &list, "TestApp", "9.9", 3000), Sorn_Status_OK);
        ASSERT_EQ(list->ConnectEngine(list, 5, 4242, &client, 5000), Sorn_Status_OK);
        // ConnectEngine returning on this side does not mean that the engine's callback has
        // finished on the other. Tests load engine.app right after this helper, so it waits for
        // the line that Accept leaves there.
        ASSERT_TRUE(engine.log.WaitFor("app 5 4242 1000"));
    }
    // A device connected to the engine for space 5 (needs OpenApplication).
    void OpenDevice() {
        // The application has to come first because its request makes the engine answer for space
        // 5. Before that the router knows no engine for the space and OpenDevice would end with
        // NotAvailable.
        ASSERT_EQ(core->OpenDeviceList(core, &devices, "TestDriver", "3.2", 3000), Sorn_Status_OK);
        ASSERT_EQ(devices->OpenDevice(devices, 5, &device, 5000), Sorn_Status_OK);
        ASSERT_TRUE(engine.log.WaitFor("device 5 1000"));
    }

    // The network is declared before the router that runs on it. Members are destroyed in reverse
    // order, so it also outlives the router.
    FakeIPCNetwork net;
    FakeNetRouter router;
    Sorn_ICore1_1* core = nullptr;
    Sorn_TReleaseLibrary1 releaseLibrary = nullptr;
    Engine engine;
    Sorn_IEngineList1_1* list = nullptr;
    Sorn_IEngineClient1_1* client = nullptr;
    Sorn_IDeviceList1_1* devices = nullptr;
    Sorn_IDevice1_1* device = nullptr;
    // What callbacks record lives as long as the library's objects: past TearDown.
    EventLog spaces;
    CommandLog got;
};

// --- engine list, engine client, engine server, application client ---------------

TEST_F(EndpointTest, ApplicationRequestsReachTheEngineInOrderAndAreAnswered) {
    OpenEngine();
    OpenApplication();
    EXPECT_TRUE(engine.log.WaitFor("createspace 5"));
    EXPECT_TRUE(engine.log.WaitFor("accept without epoch 2002"));  // and the hello stayed queued

    // Each side's info reads the other's identity.
    EXPECT_STREQ(client->Info->GetName(client->Info), "ApplicationClient");
    EXPECT_STREQ(client->Info->GetDescription(client->Info), "Sorn Engine");
    EXPECT_STREQ(client->Info->GetVersion(client->Info), "1.1.2.8");
    Sorn_IApplicationClient1_1* app = engine.app;
    EXPECT_STREQ(app->Info->GetName(app->Info), "EngineClient");
    EXPECT_STREQ(app->Info->GetDescription(app->Info), "TestApp");
    EXPECT_STREQ(app->Info->GetVersion(app->Info), "9.9");

    // The length is passed as 16, without the terminating zero, so the engine logs the bare text.
    // The values 42 and 1 are the time and the absolute flag that end its log line.
    EXPECT_EQ(client->SendScript(client, "<sorn>one</sorn>", 16, 42, 1, 3000), Sorn_Status_OK);
    Sorn_IStreamOut1_1* out = nullptr;
    // The time 7 and the flag 0 are fixed when the message is opened; the two writes below add
    // text alone. The engine reads them as one script, "two parts".
    ASSERT_EQ(client->BeginScript(client, &out, 7, 0), Sorn_Status_OK);
    std::uint32_t written = 0;
    EXPECT_EQ(client->Write(client, out, "two ", 4, &written, 1000), Sorn_Status_OK);
    EXPECT_EQ(written, 4u);
    EXPECT_EQ(client->Write(client, out, "parts", 5, &written, 1000), Sorn_Status_OK);
    EXPECT_EQ(out->IsLocal(out), 0u);
    EXPECT_EQ(out->Send(out, 0), Sorn_Status_OK);
    // After Send the stream object is still alive but holds no message, hence NotConnected. Once
    // it is released, the lookup itself fails and the answer is InvalidParameters.
    EXPECT_EQ(client->Write(client, out, "late", 4, &written, 1000), Sorn_Status_NotConnected);
    out->Release(out);
    EXPECT_EQ(client->SetTime(client, 77, 1000), Sorn_Status_OK);
    EXPECT_EQ(client->Freeze(client, 1000), Sorn_Status_OK);
    EXPECT_EQ(client->Unfreeze(client, 1000), Sorn_Status_OK);
    EXPECT_EQ(client->Suspend(client, 1000), Sorn_Status_OK);
    EXPECT_EQ(client->Resume(client, 1000), Sorn_Status_OK);
    std::uint64_t time = 0;
    // The two queries are also the barrier for the check at the end. The engine logs its callbacks
    // in order and replies after logging, so when both answers are back every line above them has
    // been written and no further wait is needed.
    EXPECT_EQ(client->GetTime(client, &time, 3000), Sorn_Status_OK);
    EXPECT_EQ(time, 1234u);
    EXPECT_EQ(client->GetEndOfTime(client, &time, 3000), Sorn_Status_OK);
    EXPECT_EQ(time, 999u);
    EXPECT_EQ(client->Reserved12(client), Sorn_Status_FunctionNotSupported);

    std::vector<std::string> seen;
    // The lines of the connection phase are left out, as they are checked by themselves above.
    // What remains is the order in which the client's requests ran.
    for (const std::string& l : engine.log.Lines())
        if (l.rfind("createspace", 0) != 0 && l.rfind("accept", 0) != 0 && l.rfind("app ", 0) != 0)
            seen.push_back(l);
    EXPECT_EQ(seen, (std::vector<std::string>{"script <sorn>one</sorn> 42 1", "script two parts 7 0", "settime 77",
                                              "freeze 1", "freeze 0", "suspend 1", "suspend 0", "gettime",
                                              "getendoftime"}));
}

// The answers carry nothing that names their request: two threads asking one
// client at once are served one after the other, each with its own answer.
TEST_F(EndpointTest, TwoThreadsAskingOneClientAtOnceEachGetTheirOwnAnswer) {
    using Ask = Sorn_TStatus1 (*)(Sorn_IEngineClient1_1*, std::uint64_t*, std::uint32_t);
    struct Case {
        const char* name;
        Ask ask;
        // What the engine's callback replies to this request: 1234 for GetTime and 999 for
        // GetEndOfTime.
        std::uint64_t answer;
    };
    const Case cases[] = {
        {"GetTime", [](Sorn_IEngineClient1_1* c, std::uint64_t* t, std::uint32_t ms) { return c->GetTime(c, t, ms); },
         1234},
        {"GetEndOfTime",
         [](Sorn_IEngineClient1_1* c, std::uint64_t* t, std::uint32_t ms) { return c->GetEndOfTime(c, t, ms); }, 999},
    };
    OpenEngine();
    OpenApplication();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> answering{0};
        std::atomic<bool> secondAsks{false};
        // The first answer waits until the second caller has asked, and then
        // a little more: a second request that is going to be sent at once
        // is sent meanwhile (not timing).
        engine.beforeTimeReply = [&] {
            // The counter gives the first callback 0, so it goes on to wait, and the second one 1,
            // so it returns at once and is answered without delay.
            if (answering++ != 0) return;
            while (!secondAsks) std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        };
        std::uint64_t a = 0, b = 0;
        Sorn_TStatus1 first = 0, second = 0;
        std::thread one([&] { first = c.ask(client, &a, 5000); });
        // The second thread starts after the first request has reached the engine. That fixes
        // which caller is first and makes the two calls overlap.
        for (int i = 0; i < kPatienceMs && answering == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(answering.load(), 1);
        std::thread two([&] {
            // The flag has to be set before the call. The call cannot return until the first
            // answer is out, and that answer waits for this flag, so setting it afterwards would
            // block both threads.
            secondAsks = true;
            second = c.ask(client, &b, 5000);
        });
        one.join();
        two.join();
        // The hook refers to locals of this loop pass and has to go before they do. Both answers
        // are back by now, and each was sent after the hook had returned, so nothing is running
        // it.
        engine.beforeTimeReply = nullptr;
        EXPECT_EQ(first, Sorn_Status_OK);
        EXPECT_EQ(second, Sorn_Status_OK);
        EXPECT_EQ(a, c.answer);
        EXPECT_EQ(b, c.answer);
        // Two requests must have reached the engine. With one, both callers would have been given
        // the same answer, which the equal values above cannot show.
        EXPECT_EQ(answering.load(), 2);
    }
}

TEST_F(EndpointTest, SendScriptSendsNothingForAnEmptyTextAndRefusesANullOne) {
    OpenEngine();
    OpenApplication();
    // The length decides: null with length 0 is an empty text and succeeds, null with length 3 is
    // refused.
    EXPECT_EQ(client->SendScript(client, nullptr, 0, 1, 0, 1000), Sorn_Status_OK);
    EXPECT_EQ(client->SendScript(client, nullptr, 3, 1, 0, 1000), Sorn_Status_InvalidParameters);
    // SetTime serves as a marker. Requests of one client arrive in order, so once its line is
    // there, a script sent earlier would have been logged too and a count of 0 is final.
    EXPECT_EQ(client->SetTime(client, 3, 1000), Sorn_Status_OK);
    ASSERT_TRUE(engine.log.WaitFor("settime 3"));
    EXPECT_EQ(engine.log.Count("script"), 0);
}

TEST_F(EndpointTest, AScriptWhoseTransferFailsIsAbandonedNotDeliveredCut) {
    OpenEngine();
    OpenApplication();
    // The rule below works on the receiving module, so the test needs that of the engine's
    // application client, where the scripts of this client arrive.
    const std::uint16_t appModule = ModuleOf(engine.app.load());
    ASSERT_NE(appModule, 0);
    // Streams may already have been abandoned while connecting, so the test compares with this
    // count and not with zero.
    const std::size_t abandoned = net.AbandonedStreams();
    // Header, payload and two bytes of the text get through, then the transfer fails.
    net.FailTransfersTo(appModule, StatusCode(StatusCode::DataFault), 12 + 9 + 2);
    // The limit is 12 + 9 + 2 = 23 bytes, so the failure comes after "he" of "hello". The cause
    // must reach the caller as it is.
    EXPECT_EQ(client->SendScript(client, "hello", 5, 0, 0, 1000), Sorn_Status_DataFault);
    // The rule has to go before SetTime, whose message travels to the same module and would fail
    // as well.
    net.ClearRules(appModule);
    EXPECT_EQ(net.AbandonedStreams(), abandoned + 1);
    EXPECT_EQ(client->SetTime(client, 8, 1000), Sorn_Status_OK);
    ASSERT_TRUE(engine.log.WaitFor("settime 8"));
    EXPECT_EQ(engine.log.Count("script"), 0);  // no cut "he" that looks whole
}

TEST_F(EndpointTest, WriteRefusesNullDataAndStreamsItDidNotHandOut) {
    OpenEngine();
    OpenApplication();
    OpenDevice();
    Sorn_IDeviceClient1_1* deviceClient = engine.device;
    using WriteFn = std::function<Sorn_TStatus1(Sorn_IStreamOut1_1*, const void*, std::uint32_t, std::uint32_t*)>;
    // Three objects hand out output streams, each through its own entry. The table runs the same
    // checks on all of them, so their Write entries cannot drift apart.
    struct Case {
        const char* entry;
        std::function<Sorn_IStreamOut1_1*()> begin;
        WriteFn write;
    };
    const Case cases[] = {
        {"engine client",
         [&] {
             Sorn_IStreamOut1_1* s = nullptr;
             client->BeginScript(client, &s, 0, 0);
             return s;
         },
         [&](Sorn_IStreamOut1_1* s, const void* d, std::uint32_t n, std::uint32_t* w) {
             return client->Write(client, s, d, n, w, 1000);
         }},
        {"device client",
         [&] {
             Sorn_IStreamOut1_1* s = nullptr;
             deviceClient->BeginCommand(deviceClient, &s);
             return s;
         },
         [&](Sorn_IStreamOut1_1* s, const void* d, std::uint32_t n, std::uint32_t* w) {
             return deviceClient->Write(deviceClient, s, d, n, w, 1000);
         }},
        {"device",
         [&] {
             Sorn_IStreamOut1_1* s = nullptr;
             device->BeginScript(device, &s);
             return s;
         },
         [&](Sorn_IStreamOut1_1* s, const void* d, std::uint32_t n, std::uint32_t* w) {
             return device->Write(device, s, d, n, w, 1000);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        Sorn_IStreamOut1_1* s = c.begin();
        ASSERT_NE(s, nullptr);
        // Starts at a value that no write here produces, so the check for 0 shows that a refused
        // write sets the count itself.
        std::uint32_t written = 99;
        EXPECT_EQ(c.write(s, nullptr, 5, &written), Sorn_Status_InvalidParameters);
        EXPECT_EQ(written, 0u);
        EXPECT_EQ(c.write(nullptr, "abc", 3, &written), Sorn_Status_InvalidParameters);
        // Not a stream of this library: a table of another kind, a foreign address.
        EXPECT_EQ(c.write(reinterpret_cast<Sorn_IStreamOut1_1*>(client), "abc", 3, &written),
                  Sorn_Status_InvalidParameters);
        // Zeroed memory with no table behind it. The stream has to be looked up by its address;
        // calling an entry through this pointer would jump to null.
        int foreign[8] = {};
        EXPECT_EQ(c.write(reinterpret_cast<Sorn_IStreamOut1_1*>(foreign), "abc", 3, &written),
                  Sorn_Status_InvalidParameters);
        // The refused writes left the message as it was.
        EXPECT_EQ(c.write(s, "abc", 3, &written), Sorn_Status_OK);
        EXPECT_EQ(written, 3u);
        s->Release(s);  // not sent: discarded
        // The pointer is stale by now. The call stays defined because the address is compared with
        // the live streams and is not followed.
        EXPECT_EQ(c.write(s, "abc", 3, &written), Sorn_Status_InvalidParameters);  // released
    }
    EXPECT_EQ(client->SetTime(client, 9, 1000), Sorn_Status_OK);
    ASSERT_TRUE(engine.log.WaitFor("settime 9"));
    EXPECT_EQ(engine.log.Count("script"), 0);
    EXPECT_EQ(engine.log.Count("devicescript"), 0);
}

TEST_F(EndpointTest, StopWaitsForTheCallbackInProgressAndNoCallbackRunsAfterIt) {
    OpenEngine();
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, release = false, finished = false;
    // The hook blocks inside the callback until the test sets release, and it sends no reply. The
    // flags are shared between three threads and guarded by m, except that the plain result below
    // is read after the join.
    engine.onCreateSpace = [&](std::uint32_t) {
        std::unique_lock<std::mutex> lock(m);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        finished = true;
    };
    const std::uint16_t endpoint = ModuleOf(engine.server);
    std::vector<std::uint8_t> request(10, 0);
    request[0] = 3;
    // Two requests: the first blocks in the callback, the second waits behind it.
    net.Inject(kRouterModuleId, endpoint, Message(7, endpoint, MT_EngineRequest, request));
    net.Inject(kRouterModuleId, endpoint, Message(7, endpoint, MT_EngineRequest, request));
    {
        std::unique_lock<std::mutex> lock(m);
        // Stop must find the callback running. If it came earlier there would be nothing to wait
        // for and the test would prove nothing.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::milliseconds(kPatienceMs), [&] { return entered; }));
    }
    std::atomic<bool> stopped{false};
    bool finishedWhenStopped = false;
    // Stop runs in its own thread because it blocks until the callback ends, and this thread is
    // the one that lets it end. The copy of finished is taken right after Stop returns, so it
    // tells whether the callback was over at that moment.
    std::thread stopper([&] {
        engine.server->Stop(engine.server);
        std::lock_guard<std::mutex> lock(m);
        finishedWhenStopped = finished;
        stopped = true;
    });
    // Stop must not come back while the callback still runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // A Stop that does not wait would have returned during the pause. A slow machine can hide such
    // an error but cannot make a correct Stop fail here.
    EXPECT_FALSE(stopped);
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    stopper.join();
    EXPECT_TRUE(finishedWhenStopped);
    // The second request may still sit in the queue as a job. Its turn has to pass before the
    // count of 1 means that no callback ran after Stop.
    ASSERT_TRUE(AfterQueuedJobs(engine.server));
    EXPECT_EQ(engine.log.Count("createspace"), 1);  // the queued request found no callback
}

TEST_F(EndpointTest, ConnectsThatNameAnotherModuleOrAnUnknownKindMakeNoClient) {
    OpenEngine();
    const std::uint16_t endpoint = ModuleOf(engine.server);
    IPCommsPtr peer(net.CreateClient());
    IPCommsPtr victim(net.CreateClient());
    const std::uint16_t me = peer->GetModuleId();
    auto connect = [&](std::uint8_t kind, std::uint16_t named) {
        // The payload is the kind followed by the module number, low byte first. Module 300, which
        // is 0x012C, becomes 0x2C, 0x01.
        std::vector<std::uint8_t> p{kind, static_cast<std::uint8_t>(named & 0xFF), static_cast<std::uint8_t>(named >> 8)};
        net.Inject(me, endpoint, Message(me, endpoint, MT_Connect, p));
    };
    connect(CK_EngineClient, victim->GetModuleId());  // names a module that did not write it
    connect(3, me);                                  // not a client kind
    // The valid connect goes last, so that waiting for its answer gives the two others their turn
    // before the counts are checked.
    connect(CK_EngineClient, me);                    // the real thing
    auto connectsTo = [&](std::uint16_t module) {
        int n = 0;
        for (const auto& b : net.DeliveredTo(module)) {
            const IPCMessageHeader h = IPCMessageHeader::Decode(b.data());
            if (h.MsgType == MT_Connect) {
                ++n;
                // The header takes 12 bytes, so index 12 is the first byte of the payload, where
                // the kind stands.
                EXPECT_EQ(b[12], CK_Client);
            }
        }
        return n;
    };
    for (int i = 0; i < kPatienceMs && connectsTo(me) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(connectsTo(me), 1);
    EXPECT_EQ(connectsTo(victim->GetModuleId()), 0);
}

TEST_F(EndpointTest, ConnectEngineAsksAgainWhileTheSpaceIsUnservedThenGivesUpWithNotAvailable) {
    OpenEngine();
    OpenApplication();  // the engine announced space 5: requests for 6 are answered "unavailable"
    Sorn_IEngineList1_1* other = nullptr;
    ASSERT_EQ(core->OpenEngineList(core, &other, "Other", "1", 3000), Sorn_Status_OK);
    // The replacement sleep is a lambda without captures, so it reaches the clock and the list of
    // this test through these static pointers.
    static Sorn_Sys::ManualClock* clock = nullptr;
    static std::vector<std::uint32_t>* sleeps = nullptr;
    Sorn_Sys::ManualClock manual(1000000);
    std::vector<std::uint32_t> slept;
    clock = &manual;
    sleeps = &slept;
    // A pause lasts a little longer than asked for, as it does on a real clock.
    SleepFunction previous = SetSleepFunction([](std::uint32_t ms) {
        sleeps->push_back(ms);
        clock->Advance(ms + 1);
    });
    // Starts as a non-null value that is not a real object, so the check below shows that a failed
    // search clears the output.
    Sorn_IEngineClient1_1* none = reinterpret_cast<Sorn_IEngineClient1_1*>(1);
    EXPECT_EQ(other->ConnectEngine(other, 6, 0, &none, 1000), Sorn_Status_NotAvailable);
    // Put back before the test ends, since the replacement works on locals of this function.
    SetSleepFunction(previous);
    EXPECT_EQ(none, nullptr);
    // Each pause moves the clock one millisecond further than asked: 3 x 251 + 198 = 951 of the
    // 1000 ms. The last pause is shortened so that it still ends inside the limit and leaves time
    // to ask once more.
    EXPECT_EQ(slept, (std::vector<std::uint32_t>{250, 250, 250, 197}));
    EXPECT_EQ(other->ConnectEngine(other, 5, 0, nullptr, 1000), Sorn_Status_InvalidParameters);
}

// --- device list, device, device client --------------------------------------------

TEST_F(EndpointTest, DeviceConnectsToTheEngineOfItsSpaceAndTheySwapIdentities) {
    OpenEngine();
    OpenApplication();
    OpenDevice();
    EXPECT_TRUE(engine.log.WaitFor("accept without space 2002"));  // and the hello stayed queued
    EXPECT_STREQ(device->Info->GetName(device->Info), "DeviceClient");
    EXPECT_STREQ(device->Info->GetDescription(device->Info), "Sorn Engine");
    Sorn_IDeviceClient1_1* dc = engine.device;
    EXPECT_STREQ(dc->Info->GetName(dc->Info), "Device");
    EXPECT_STREQ(dc->Info->GetDescription(dc->Info), "TestDriver");
    EXPECT_STREQ(dc->Info->GetVersion(dc->Info), "3.2");

    // The device's scripts reach the device client's callback.
    Sorn_IStreamOut1_1* s = nullptr;
    ASSERT_EQ(device->BeginScript(device, &s), Sorn_Status_OK);
    std::uint32_t written = 0;
    EXPECT_EQ(device->Write(device, s, "caps", 4, &written, 1000), Sorn_Status_OK);
    EXPECT_EQ(s->Send(s, 0), Sorn_Status_OK);
    s->Release(s);
    // A device's BeginScript takes neither time nor flag, and both arrive as 0 in the engine's
    // callback.
    EXPECT_TRUE(engine.log.WaitFor("devicescript caps 0 0"));
}

TEST_F(EndpointTest, OpenDeviceAnswersNotAvailableForAnUnservedSpaceAndTimeOutWithoutAnAnswer) {
    ASSERT_EQ(core->OpenDeviceList(core, &devices, "TestDriver", "3.2", 3000), Sorn_Status_OK);
    // No engine is open, so the router itself answers that the space is unserved. The call ends
    // with that answer and does not use up its 5000 ms.
    EXPECT_EQ(devices->OpenDevice(devices, 5, &device, 5000), Sorn_Status_NotAvailable);
    EXPECT_EQ(device, nullptr);
    EXPECT_EQ(devices->OpenDevice(devices, 5, nullptr, 5000), Sorn_Status_InvalidParameters);
    // The router's answers do not get through: the search times out.
    net.SetOpenRule(ModuleOf(devices), FakeIPCNetwork::OpenRule::TimeOut);
    // The question still reaches the router, but the answer cannot come back. The result has to
    // differ from the NotAvailable above, so that a caller can tell silence from a refusal.
    EXPECT_EQ(devices->OpenDevice(devices, 5, &device, 100), Sorn_Status_TimeOut);
}

struct SpaceLog {
    // The context is the EventLog itself and not a wrapper, so SetSpaceCallback has to be given
    // the address of one.
    static void Got(std::uint16_t space, void* c) { static_cast<EventLog*>(c)->Add("space " + std::to_string(space)); }
};

TEST_F(EndpointTest, AnnouncementsDuringASearchReachTheSpaceCallbackAndTheSearchGetsItsAnswer) {
    ASSERT_EQ(core->OpenDeviceList(core, &devices, "TestDriver", "3.2", 3000), Sorn_Status_OK);
    devices->SetSpaceCallback(devices, SpaceLog::Got, &spaces);
    const std::uint16_t me = ModuleOf(devices);
    // The router cannot answer; the test speaks for it while the search waits.
    net.SetOpenRule(me, FakeIPCNetwork::OpenRule::TimeOut);
    // OpenDevice blocks this thread until it is answered, so the router's part is played from
    // another one.
    std::thread speaker([&] {
        // Once the router has the search, OpenDevice waits for its answer.
        auto asked = [&] {
            for (const auto& b : net.DeliveredTo(kRouterModuleId))
                if (IPCMessageHeader::Decode(b.data()).MsgType == MT_FindEngine) return true;
            return false;
        };
        // An answer that comes while nobody is asking is not taken by the search, so the thread
        // waits until the question has been delivered.
        for (int i = 0; i < kPatienceMs && !asked(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        net.Inject(kRouterModuleId, me, Message(30, me, MT_EngineAvailable, {9, 0}));  // a broadcast
        // An answer for space 8 while 5 is being asked for: it must neither end the search nor
        // reach the callback. The message after it, for 5, is the one the search waits for.
        net.Inject(kRouterModuleId, me, Message(kRouterModuleId, me, MT_EngineUnavailable, {8, 0}));
        net.Inject(kRouterModuleId, me, Message(kRouterModuleId, me, MT_EngineUnavailable, {5, 0}));
    });
    EXPECT_EQ(devices->OpenDevice(devices, 5, &device, 5000), Sorn_Status_NotAvailable);
    speaker.join();
    EXPECT_TRUE(spaces.WaitFor("space 9"));
    // The whole list is compared, so neither of the two "unavailable" messages may have been
    // passed on as a space.
    EXPECT_EQ(spaces.Lines(), std::vector<std::string>{"space 9"});
}

TEST_F(EndpointTest, SpacesAnnouncedBeforeTheCallbackAreDeliveredOnceTheLastOnly) {
    ASSERT_EQ(core->OpenDeviceList(core, &devices, "TestDriver", "3.2", 3000), Sorn_Status_OK);
    const std::uint16_t me = ModuleOf(devices);
    auto announce = [&](std::uint8_t space) {
        net.Inject(kRouterModuleId, me, Message(30, me, MT_EngineAvailable, {space, 0}));
        // Two steps are needed: the receiver has taken the message when it blocks for the next
        // one, and after that the job it queued has to run. Otherwise two announcements could
        // still be on their way when the callback is set.
        ASSERT_TRUE(net.WaitUntilBlocked(me));
        ASSERT_TRUE(AfterQueuedJobs(devices));
    };
    announce(3);
    // The list keeps a single pending space, so 4 replaces 3.
    announce(4);
    devices->SetSpaceCallback(devices, nullptr, nullptr);  // keeps the pending space
    devices->SetSpaceCallback(devices, SpaceLog::Got, &spaces);
    ASSERT_TRUE(AfterQueuedJobs(devices));
    devices->SetSpaceCallback(devices, SpaceLog::Got, &spaces);  // nothing pending any more
    ASSERT_TRUE(AfterQueuedJobs(devices));
    // One line shows three things: 3 was replaced, the null callback did not use up 4, and setting
    // the callback a second time did not deliver it again.
    EXPECT_EQ(spaces.Lines(), std::vector<std::string>{"space 4"});
    announce(6);  // with the callback set: at once
    EXPECT_TRUE(spaces.WaitFor("space 6"));
}


TEST_F(EndpointTest, CommandsBeforeTheDataCallbackKeepTheNewestAndMalformedOnesAreDropped) {
    OpenEngine();
    OpenApplication();
    OpenDevice();
    Sorn_IDeviceClient1_1* dc = engine.device;
    auto command = [&](const char* text, bool send) {
        Sorn_IStreamOut1_1* s = nullptr;
        ASSERT_EQ(dc->BeginCommand(dc, &s), Sorn_Status_OK);
        std::uint32_t written = 0;
        // strlen leaves out the terminating zero, so the receiver gets the bare text.
        ASSERT_EQ(dc->Write(dc, s, text, static_cast<std::uint32_t>(std::strlen(text)), &written, 100),
                  Sorn_Status_OK);
        if (send) {
            EXPECT_EQ(s->Send(s, 0), Sorn_Status_OK);
        }
        s->Release(s);
    };
    const std::uint16_t me = ModuleOf(device);
    const std::uint16_t engineSide = ModuleOf(dc);
    command("first", true);
    command("unsent", false);  // released without Send: nothing arrives
    // The payload has the wrong length although readable text follows it. The message is dropped
    // and must not take the place of the pending command.
    net.Inject(engineSide, me, Message(engineSide, me, MT_DeviceCommand, {0, 0}, "two-byte payload"));
    // The device holds one pending stream, so this command replaces "first".
    command("second", true);
    ASSERT_TRUE(net.WaitUntilBlocked(me));
    ASSERT_TRUE(AfterQueuedJobs(device));
    // Set before the callback, because the pending command is delivered as a result of setting it
    // and is read through this pointer.
    got.device = device;
    device->SetDataCallback(device, CommandLog::Got, &got);
    ASSERT_TRUE(got.log.WaitFor("command second"));
    command("third", true);
    ASSERT_TRUE(got.log.WaitFor("command third"));
    // The exact list shows that "first", the unsent command and the malformed one never reached
    // the callback, and that "second" came once.
    EXPECT_EQ(got.log.Lines(), (std::vector<std::string>{"command second", "command third"}));
    // Starts non-zero so that the check shows a refused Read setting the count to 0.
    std::uint32_t read = 7;
    char buf[4];
    EXPECT_EQ(device->Read(device, nullptr, buf, sizeof buf, &read, 100), Sorn_Status_InvalidParameters);
    EXPECT_EQ(read, 0u);
    // Not an input stream of this library: an output stream's table, a foreign address.
    Sorn_IStreamOut1_1* out = nullptr;
    ASSERT_EQ(device->BeginScript(device, &out), Sorn_Status_OK);
    // The output stream is alive, so being found among the live objects is not enough; its class
    // has to be checked as well.
    EXPECT_EQ(device->Read(device, reinterpret_cast<Sorn_IStreamIn1_1*>(out), buf, sizeof buf, &read, 100),
              Sorn_Status_InvalidParameters);
    out->Release(out);
    int foreign[8] = {};
    EXPECT_EQ(device->Read(device, reinterpret_cast<Sorn_IStreamIn1_1*>(foreign), buf, sizeof buf, &read, 100),
              Sorn_Status_InvalidParameters);
}

}  // namespace
