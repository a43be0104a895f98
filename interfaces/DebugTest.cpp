// Unit tests of the debug-server endpoint, its connections, the debug client
// list, clients and result lists over the in-memory fake transport: the real
// router runs on the fake network in a thread; the publisher (the general
// library's debug server, or the endpoint's table directly) and the tool side
// are objects of this one process, reached through the public tables.
#include "general/DebugServer.h"
#include "interfaces/ConnectionManager.h"
#include "interfaces/DebugClient.h"
#include "interfaces/DebugServerEndpoint.h"
#include "interfaces/DeviceCommandStream.h"
#include "interfaces/Framing.h"
#include "interfaces/RouterTestSupport.h"
#include "interfaces/Sorn_Interfaces.h"
#include "ipcclient/fake/FakeIPCNetwork.h"
#include "ipcserver/IPCServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Sorn_Interfaces;
using Sorn_DebugLibrary::DebugServer;

// Upper bound for a wait, not a delay: Eventually returns as soon as its condition holds, so a
// large value costs time only in a failing test.
constexpr int kPatienceMs = 20000;  // generous: loaded CI under sanitizers

// Polls f about once a millisecond on the calling thread. f is tried before the clock is looked
// at, so a condition that already holds gives true even with ms = 0. f has to take whatever lock
// its data needs, because the values it looks at are changed by other threads.
template <class F>
bool Eventually(F f, int ms = kPatienceMs) {
    // The steady clock keeps the wait's length independent of changes to the system time.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!f()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Reads four bytes, lowest first: 34 12 00 00 gives 0x1234. The top byte is cast before its shift
// because uint8_t promotes to int, and a byte of 0x80 or more shifted by 24 would reach the sign
// bit.
std::uint32_t U32(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24; }

// What the tool side receives, under one mutex.
struct Tool {
    // Guards clients, data and listChanged, which the callbacks change while the test thread polls
    // them. It does not cover reader, which is set before the callbacks are registered.
    std::mutex mutex;
    // Holds the references handed to OnClient. The fixture's TearDown releases those of its own
    // tool; a test that makes a second Tool releases that one's clients itself.
    std::vector<Sorn_IDebugClient1_1*> clients;
    struct Data {
        std::uint32_t uid;
        std::string bytes;
    };
    // Kept in order of arrival, requested and pushed data alike; DebugTest::Data relies on this
    // when it takes the last entry.
    std::vector<Data> data;
    int listChanged = 0;
    // Used by OnData without the lock, so it must be set before SetCallbacks, as Connect does.
    Sorn_IDebugClient1_1* reader = nullptr;

    static void OnClient(Sorn_IDebugClient1_1* c, void* ctx) {
        auto* t = static_cast<Tool*>(ctx);
        std::lock_guard<std::mutex> lock(t->mutex);
        t->clients.push_back(c);
    }
    // Drains the stream without holding the mutex, so a read that waits up to 5 seconds does not
    // block a test polling DataCount. The entry is added last: once the count has grown, the bytes
    // are complete and the stream is released.
    static void OnData(std::uint32_t uid, Sorn_IStreamIn1_1* s, void* ctx) {
        auto* t = static_cast<Tool*>(ctx);
        std::string bytes;
        char buf[4096];
        for (;;) {
            std::uint32_t n = 0;
            // Only MoreDataAvailable continues the loop. Any other status ends it, so a failed or
            // timed-out read shows up as shorter data. A 10000-byte value needs at least three
            // rounds with this 4096-byte buffer.
            const auto st = t->reader->Read(t->reader, s, buf, sizeof buf, &n, 5000);
            bytes.append(buf, n);
            if (st != Sorn_Status_MoreDataAvailable) break;
        }
        // The callback owns the stream it is given and has to release it itself.
        s->Release(s);
        std::lock_guard<std::mutex> lock(t->mutex);
        t->data.push_back({uid, bytes});
    }
    static void OnListChanged(void* ctx) {
        auto* t = static_cast<Tool*>(ctx);
        std::lock_guard<std::mutex> lock(t->mutex);
        ++t->listChanged;
    }
    std::size_t DataCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return data.size();
    }
    int ListChanged() {
        std::lock_guard<std::mutex> lock(mutex);
        return listChanged;
    }
};

class DebugTest : public ::testing::Test {
protected:
    // The order matters: the client factory must be in place before the library is entered, so
    // that its connections land on the fake network, and the router must be live before anything
    // tries to connect to it.
    void SetUp() override {
        SetClientFactory([this] { return net.CreateClient(); });
        router.Start(net);
        ASSERT_TRUE(Eventually([this] { return net.IsModuleLive(kRouterModuleId); }));
        Sorn_TEntryPointOut1 out{};
        // The entry point reports in two ways: the return value, and uStatus in the structure it
        // fills. Both are checked before the interface pointer is used.
        ASSERT_TRUE(Sorn_EntryPoint(SORN_INTERFACES_REQUEST_1_1, nullptr, nullptr,
                                    reinterpret_cast<std::uint8_t*>(&out)));
        ASSERT_EQ(out.uStatus, Sorn_Status_OK);
        core = static_cast<Sorn_ICore1_1*>(out.pvInterface);
        releaseLibrary = out.pfnRelease;
    }
    // Releases from the inside out: clients, their list, the core, the library, and only then the
    // router they talk through. The null checks let it run after a SetUp or test that stopped
    // halfway.
    void TearDown() override {
        // The hook is static, so one left behind by a test that failed before its hook ran would
        // fire in a later test.
        DebugServerEndpoint::SetPullWindowHook(nullptr);
        for (Sorn_IDebugClient1_1* c : tool.clients) c->Release(c);
        if (list) list->Release(list);
        if (core) core->Release(core);
        if (releaseLibrary) releaseLibrary();
        router.Stop(net);
        // The factory lambda captures this fixture and must not outlive it.
        SetClientFactory({});
    }

    // Opens the client list and waits for `n` clients (started, callbacks set).
    void Connect(std::size_t n = 1) {
        ASSERT_EQ(core->OpenDebugClientList(core, &list, "tool", "2.0", 3000), Sorn_Status_OK);
        // Set before the query, since the clients made from its answer are delivered through this
        // callback.
        list->SetClientCallback(list, &Tool::OnClient, &tool);
        ASSERT_EQ(list->QueryDebugServers(list, 0, 3000), Sorn_Status_OK);
        ASSERT_TRUE(Eventually([&] {
            std::lock_guard<std::mutex> lock(tool.mutex);
            return tool.clients.size() >= n;
        }));
        // Whatever n is, only the first client is set up and started here. Further ones stay in
        // tool.clients, unstarted, until TearDown releases them.
        client = tool.clients[0];
        tool.reader = client;
        // Comes after tool.reader is set and before Start, so a delivery finds both the callback
        // and the client it reads with.
        client->SetCallbacks(client, &Tool::OnData, &tool, &Tool::OnListChanged, &tool);
        ASSERT_EQ(client->Start(client, 0), Sorn_Status_OK);
    }
    // The raw bytes of the item list.
    std::string RawList() { return RawList(client); }
    // Reads with Read instead of ReadItemList, so the result is the list as it travels: 40 bytes
    // an item, 120 for three. Static with the client as a parameter so that a second tool's client
    // can be used too. A failed request also returns an empty string; the failed expectation tells
    // it from an empty list.
    static std::string RawList(Sorn_IDebugClient1_1* client) {
        Sorn_IStreamIn1_1* s = nullptr;
        Sorn_IResultList1_1* names = nullptr;
        EXPECT_EQ(client->GetItemList(client, &s, &names, 5000), Sorn_Status_OK);
        if (!s) return {};
        std::string bytes;
        char buf[1000];
        for (;;) {
            std::uint32_t n = 0;
            const auto st = client->Read(client, s, buf, sizeof buf, &n, 5000);
            bytes.append(buf, n);
            if (st != Sorn_Status_MoreDataAvailable) break;
        }
        s->Release(s);
        names->Release(names);
        return bytes;
    }
    // Requests one item's data and waits for it.
    std::string Data(std::uint32_t uid) {
        // Counted before the request goes out, so an answer that arrives before the wait begins is
        // still noticed. The wait ends at the first new entry and its uid is not compared, so no
        // push may be under way when this is called.
        const std::size_t before = tool.DataCount();
        EXPECT_EQ(client->RequestItemData(client, uid, 3000), Sorn_Status_OK);
        EXPECT_TRUE(Eventually([&] { return tool.DataCount() > before; }));
        std::lock_guard<std::mutex> lock(tool.mutex);
        return tool.data.empty() ? std::string() : tool.data.back().bytes;
    }
    // Replaces the client's watch list: the UIDs are written to a stream, which takes effect with
    // Send. `written` receives a count of bytes, 12 for three UIDs. A failed ASSERT here leaves
    // this helper only, not the calling test.
    void SetWatch(std::vector<std::uint32_t> uids, std::uint32_t* written = nullptr) {
        Sorn_IStreamOut1_1* out = nullptr;
        ASSERT_EQ(client->BeginWatchList(client, &out), Sorn_Status_OK);
        std::uint32_t w = 0;
        ASSERT_EQ(client->WriteUIDs(client, out, uids.data(), static_cast<std::uint32_t>(uids.size()), &w, 3000),
                  Sorn_Status_OK);
        if (written) *written = w;
        ASSERT_EQ(out->Send(out, 3000), Sorn_Status_OK);
        out->Release(out);
    }
    // Asks the endpoint for the list it holds, so it also serves as a round trip behind earlier
    // messages of the same client. There is room for 16 UIDs; the cap test reads with a larger
    // buffer of its own.
    std::vector<std::uint32_t> WatchList() {
        Sorn_IStreamIn1_1* s = nullptr;
        EXPECT_EQ(client->GetWatchList(client, &s, 5000), Sorn_Status_OK);
        if (!s) return {};
        std::uint32_t uids[16] = {};
        std::uint32_t n = 0;
        EXPECT_EQ(client->ReadUIDs(client, s, uids, 16, &n, 5000), Sorn_Status_OK);
        s->Release(s);
        return std::vector<std::uint32_t>(uids, uids + n);
    }

    // Declared before the router that runs on it, and therefore destroyed after it.
    FakeIPCNetwork net;
    FakeNetRouter router;
    Sorn_ICore1_1* core = nullptr;
    Sorn_TReleaseLibrary1 releaseLibrary = nullptr;
    Sorn_IDebugClientList1_1* list = nullptr;
    Sorn_IDebugClient1_1* client = nullptr;
    Tool tool;
};

// Only the addresses are used: each one is the key of an item. UIDs follow the order of adding, so
// in these tests the first item added has UID 1.
alignas(8) char g_items[64];

// Counts renders. Atomic because the pulls run on another thread than the checks.
std::atomic<int> g_pulls{0};
std::string g_value;
std::mutex g_valueMutex;
// Renders the same text for whichever item is registered with it; the item argument is ignored.
// The counter goes up before the lock is taken, so a render that has to wait for the mutex is
// already counted.
void PullValue(void*&, std::string& text) {
    ++g_pulls;
    std::lock_guard<std::mutex> lock(g_valueMutex);
    text = g_value;
}

// Checks the 40-byte entry by offset: UID at 0, parent UID at 4, 30 bytes of name at 8, a zero at
// 38 and the kind's low byte at 39. The second entry repeats this from offset 40.
TEST_F(DebugTest, EntriesTravelByteExactAndNamesIdentifyTheServer) {
    DebugServer server(core, "publisher", "4.5.6");
    ASSERT_TRUE(server.HasEndpoint());
    // One name fills the 30-byte field exactly and the other overruns it by ten, which covers both
    // sides of the cut.
    const std::string name30(30, 'x');
    const std::string name40 = "0123456789012345678901234567890123456789";
    ASSERT_TRUE(server.AddDebugData(&g_items[0], 0x1234, name30));
    ASSERT_TRUE(server.AddDebugData(&g_items[1], 2, name40));
    // The parent comes first: the second item's entry then carries parent UID 1, while the first
    // has 0 for no parent.
    ASSERT_TRUE(server.AddDebugParent(&g_items[0], &g_items[1]));
    Connect();
    EXPECT_STREQ(client->Info->GetName(client->Info), "Debug Server");
    EXPECT_STREQ(client->Info->GetDescription(client->Info), "publisher");
    EXPECT_STREQ(client->Info->GetVersion(client->Info), "4.5.6");

    const std::string raw = RawList();
    // An assertion and not an expectation, because the checks below index up to byte 79.
    ASSERT_EQ(raw.size(), 80u);
    const auto* b = reinterpret_cast<const std::uint8_t*>(raw.data());
    EXPECT_EQ(U32(b), 1u);
    EXPECT_EQ(U32(b + 4), 0u);
    EXPECT_EQ(std::string(raw.data() + 8, 30), name30);  // full: not terminated
    EXPECT_EQ(b[38], 0);
    EXPECT_EQ(b[39], 0x34);  // the low byte of the kind
    EXPECT_EQ(U32(b + 40), 2u);
    EXPECT_EQ(U32(b + 44), 1u);
    EXPECT_EQ(std::string(raw.data() + 48, 30), name40.substr(0, 30));
    EXPECT_EQ(b[78], 0);
    EXPECT_EQ(b[79], 2);
}

TEST_F(DebugTest, ItemListsAreReadInReversedChunksAndNamesStayInTheResultList) {
    DebugServer server(core);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(server.AddDebugData(&g_items[i], 2, "item" + std::to_string(i + 1)));
    Connect();
    Sorn_IStreamIn1_1* s = nullptr;
    Sorn_IResultList1_1* names = nullptr;
    // The address for the stream is required; the refused call leaves names to be filled by the
    // next one.
    EXPECT_EQ(client->GetItemList(client, nullptr, &names, 1000), Sorn_Status_InvalidParameters);
    ASSERT_EQ(client->GetItemList(client, &s, &names, 5000), Sorn_Status_OK);
    Sorn_TDebugItemInfo1_1 r[2] = {};
    // Starts at a value the call cannot leave by chance, so the 0 below shows that n was written.
    std::uint32_t n = 99;
    // Room for no entries gives Ok, not MoreDataAvailable, and consumes nothing: the first chunk
    // below still starts with items 1 and 2.
    EXPECT_EQ(client->ReadItemList(client, s, names, r, 0, &n, 1000), Sorn_Status_OK);
    EXPECT_EQ(n, 0u);
    struct Chunk {
        std::uint32_t count;
        std::uint32_t first, second;
        Sorn_TStatus1 status;
    };
    // Each read takes the next entries in list order but stores them last first. Five items read
    // two at a time give 2,1 then 4,3 then 5 alone, and the status turns to Ok with the last
    // entry. The 0 in the last row is a filler and is not compared.
    const Chunk chunks[] = {{2, 2, 1, Sorn_Status_MoreDataAvailable},
                            {2, 4, 3, Sorn_Status_MoreDataAvailable},
                            {1, 5, 0, Sorn_Status_OK}};
    std::vector<const char*> kept;
    for (const Chunk& c : chunks) {
        EXPECT_EQ(client->ReadItemList(client, s, names, r, 2, &n, 5000), c.status);
        ASSERT_EQ(n, c.count);
        EXPECT_EQ(r[0].uUID, c.first);
        EXPECT_EQ(std::string(r[0].pcName), "item" + std::to_string(c.first));
        if (n == 2) {
            EXPECT_EQ(r[1].uUID, c.second);
        }
        // r is overwritten by the next read, but the text it points to belongs to the result list,
        // so the pointers are collected to be checked after the loop.
        kept.push_back(r[0].pcName);
    }
    EXPECT_STREQ(kept[0], "item2");  // still valid after later reads
    // Frees the texts for reuse, so it has to follow the last look at the kept pointers.
    names->Clear(names);
    s->Release(s);
    names->Release(names);
}

TEST_F(DebugTest, DataIsRenderedOnceUntilChangedAndAnEmptyRenderIsOneZeroByte) {
    DebugServer server(core);
    // The counter is a global shared with other tests and may hold their renders.
    g_pulls = 0;
    {
        std::lock_guard<std::mutex> lock(g_valueMutex);
        g_value = "first";
    }
    ASSERT_TRUE(server.AddDebugData(&g_items[0], 2, "value", &PullValue));
    Connect();
    EXPECT_EQ(Data(1), "first");
    EXPECT_EQ(Data(1), "first");
    // Two answers from one render: the second request was served without calling PullValue.
    EXPECT_EQ(g_pulls.load(), 1);
    {
        std::lock_guard<std::mutex> lock(g_valueMutex);
        g_value.clear();
    }
    // Marks the item as changed, without which the next request would still not call PullValue for
    // the new value.
    EXPECT_TRUE(server.DebugDataChanged(&g_items[0]));
    EXPECT_EQ(Data(1), std::string(1, '\0'));
    // The single zero byte is sent for the first request after the empty render; asking again
    // without a change gives no bytes.
    EXPECT_EQ(Data(1), "");
    // A UID that no item has is answered as well, with no data, so the requester is not left
    // waiting.
    EXPECT_EQ(Data(42), "");
    // Above one ring.
    {
        std::lock_guard<std::mutex> lock(g_valueMutex);
        g_value.assign(10000, 'q');
    }
    EXPECT_TRUE(server.DebugDataChanged(&g_items[0]));
    EXPECT_EQ(Data(1), std::string(10000, 'q'));
}

TEST_F(DebugTest, WatchListsComeBackAscendingAndOnlyWatchedItemsArePushed) {
    DebugServer server(core);
    {
        std::lock_guard<std::mutex> lock(g_valueMutex);
        g_value = "v";
    }
    // The three items share a name and a pull function; their addresses, and so UIDs 1 to 3, tell
    // them apart.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(server.AddDebugData(&g_items[i], 2, "i", &PullValue));
    Connect();
    std::uint32_t written = 0;
    SetWatch({3, 1, 2}, &written);
    EXPECT_EQ(written, 12u);
    EXPECT_EQ(WatchList(), (std::vector<std::uint32_t>{1, 2, 3}));
    // A new list replaces the old one: 1 and 3 are gone afterwards.
    SetWatch({2});
    EXPECT_EQ(WatchList(), (std::vector<std::uint32_t>{2}));

    // Six bytes of UIDs keep the first only.
    Sorn_IStreamOut1_1* out = nullptr;
    ASSERT_EQ(client->BeginWatchList(client, &out), Sorn_Status_OK);
    // One whole UID, 3, followed by half of another. It is written with WriteToStream because
    // WriteUIDs takes whole UIDs only.
    const std::uint8_t six[6] = {3, 0, 0, 0, 1, 0};
    std::uint32_t w = 0;
    ASSERT_EQ(WriteToStream(out, six, 6, &w, 3000), StatusCode::Ok);
    out->Send(out, 3000);
    out->Release(out);
    EXPECT_EQ(WatchList(), (std::vector<std::uint32_t>{3}));

    // Push on: a change of a watched item arrives, of another does not.
    ASSERT_EQ(client->EnableDataPush(client, 3000), Sorn_Status_OK);
    EXPECT_EQ(WatchList(), (std::vector<std::uint32_t>{3}));  // the push switch has been read
    // This is UID 1, which is not watched. It changes before the watched UID 3, so a push for it
    // would show in the check of data[0] or in the final count.
    EXPECT_TRUE(server.DebugDataChanged(&g_items[0]));
    EXPECT_TRUE(server.DebugDataChanged(&g_items[2]));
    ASSERT_TRUE(Eventually([&] { return tool.DataCount() == 1; }));
    {
        std::lock_guard<std::mutex> lock(tool.mutex);
        EXPECT_EQ(tool.data[0].uid, 3u);
        EXPECT_EQ(tool.data[0].bytes, "v");
    }
    // Push off: nothing more.
    ASSERT_EQ(client->DisableDataPush(client, 3000), Sorn_Status_OK);
    EXPECT_EQ(WatchList(), (std::vector<std::uint32_t>{3}));
    EXPECT_TRUE(server.DebugDataChanged(&g_items[2]));
    EXPECT_EQ(Data(1), "v");  // a request still answers, and nothing was pushed before it
    std::lock_guard<std::mutex> lock(tool.mutex);
    // The push for UID 3 and the answer to Data(1). A push after the switch-off would make it
    // three.
    EXPECT_EQ(tool.data.size(), 2u);
}

TEST_F(DebugTest, AWatchListIsCutAtItsCap) {
    DebugServer server(core);
    Connect();
    // The UIDs run upward from 1, so the values that come back show which part was kept: the first
    // kMaxWatchedUIDs.
    std::vector<std::uint32_t> many(kMaxWatchedUIDs + 4000);
    for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<std::uint32_t>(i + 1);
    SetWatch(many);
    Sorn_IStreamIn1_1* s = nullptr;
    ASSERT_EQ(client->GetWatchList(client, &s, 5000), Sorn_Status_OK);
    // Sized for the whole list sent, so that a smaller n comes from the cap and not from this
    // buffer.
    std::vector<std::uint32_t> back(many.size());
    std::uint32_t n = 0;
    EXPECT_EQ(client->ReadUIDs(client, s, back.data(), static_cast<std::uint32_t>(back.size()), &n, 5000),
              Sorn_Status_OK);
    s->Release(s);
    ASSERT_EQ(n, kMaxWatchedUIDs);
    EXPECT_EQ(back[0], 1u);
    EXPECT_EQ(back[n - 1], kMaxWatchedUIDs);
}

TEST_F(DebugTest, ChangesAreAnnouncedOnceWhileStaleAndAnItemAddedInThePullWindowIsInTheNextList) {
    DebugServer server(core);
    ASSERT_TRUE(server.AddDebugData(&g_items[0], 2, "a"));
    Connect();
    // Fetching the list makes it current; a change is announced only from such a state.
    EXPECT_EQ(RawList().size(), 40u);
    ASSERT_TRUE(server.AddDebugData(&g_items[1], 2, "b"));
    ASSERT_TRUE(server.AddDebugData(&g_items[2], 2, "c"));  // already stale: no second notice
    ASSERT_TRUE(Eventually([&] { return tool.ListChanged() == 1; }));

    // The hook lambda captures nothing, so it reaches the local server through this static
    // pointer.
    static DebugServer* s_server;
    s_server = &server;
    DebugServerEndpoint::SetPullWindowHook([] {
        // Removes itself first, so it runs for one pull only and the later list request does not
        // add the item again.
        DebugServerEndpoint::SetPullWindowHook(nullptr);
        s_server->AddDebugData(&g_items[3], 2, "late");
    });
    // The list was stale, so this request pulls and triggers the hook. Three items of 40 bytes:
    // the late one came after they were collected.
    EXPECT_EQ(RawList().size(), 120u);  // the list as collected
    ASSERT_TRUE(Eventually([&] { return tool.ListChanged() == 2; }));  // and told again
    EXPECT_EQ(RawList().size(), 160u);  // the next list has the late item
}

// A publisher working on the endpoint's table directly. The flags are atomic because the test
// thread sets them while OnList runs on another: hold keeps a pull open, send decides whether it
// is answered with a list.
struct ListPublisher {
    Sorn_IDebugServer1_1* endpoint = nullptr;
    std::atomic<int> calls{0};
    std::atomic<bool> hold{false};
    std::atomic<bool> send{true};
    static void OnList(Sorn_IStreamOut1_1* out, void* ctx) {
        auto* p = static_cast<ListPublisher*>(ctx);
        ++p->calls;
        while (p->hold) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Sorn_TDebugItemInfo1_1 r{"only", 2, 7, 0};
        std::uint32_t w = 0;
        // A count of zero is accepted and adds nothing, and a null array with a count is refused,
        // so the list ends up with the one entry written below: 40 bytes.
        EXPECT_EQ(p->endpoint->WriteItemList(p->endpoint, out, &r, 0, &w, 0), Sorn_Status_OK);
        EXPECT_EQ(p->endpoint->WriteItemList(p->endpoint, out, nullptr, 1, &w, 0), Sorn_Status_InvalidParameters);
        r.pcName = nullptr;  // travels as an empty name
        EXPECT_EQ(p->endpoint->WriteItemList(p->endpoint, out, &r, 1, &w, 0), Sorn_Status_OK);
        // Counts entries here, whereas WriteUIDs reports bytes.
        EXPECT_EQ(w, 1u);
        if (p->send) out->Send(out, 0);
        // Needed whether or not the stream was sent: Send delivers the list and Release gives the
        // stream back. Without a Send, the release is what lets the request be answered with an
        // empty list.
        out->Release(out);
    }
};

TEST_F(DebugTest, QueuedListRequestsShareOnePullAndAnUnsentListAnswersEmpty) {
    ListPublisher pub;
    ASSERT_EQ(core->OpenDebugServer(core, &pub.endpoint, "raw", "1", 3000), Sorn_Status_OK);
    pub.endpoint->SetPullCallbacks(pub.endpoint, &ListPublisher::OnList, &pub, nullptr, nullptr);
    Connect();
    // One list first: its answer proves the endpoint's side of the connection
    // done (a change is announced only there), and fills the cache.
    ASSERT_EQ(RawList().size(), 40u);
    // Drops the pull of the first list, so that the count below covers the two queued requests
    // only.
    pub.calls = 0;
    // Stale then, so that the requests queue.
    ASSERT_EQ(pub.endpoint->ItemListChanged(pub.endpoint, 1000), Sorn_Status_OK);
    ASSERT_TRUE(Eventually([&] { return tool.ListChanged() == 1; }));
    // A second tool: one request in flight per client and reply type.
    Tool other;
    Sorn_IDebugClientList1_1* list2 = nullptr;
    ASSERT_EQ(core->OpenDebugClientList(core, &list2, "tool2", "2.0", 3000), Sorn_Status_OK);
    list2->SetClientCallback(list2, &Tool::OnClient, &other);
    ASSERT_EQ(list2->QueryDebugServers(list2, 0, 3000), Sorn_Status_OK);
    ASSERT_TRUE(Eventually([&] {
        std::lock_guard<std::mutex> lock(other.mutex);
        return !other.clients.empty();
    }));
    Sorn_IDebugClient1_1* client2 = other.clients[0];
    client2->Start(client2, 0);
    // Set before the first request, so its pull stays open until the second request has joined it.
    pub.hold = true;
    std::string first, second;
    std::thread t1([&] { first = RawList(); });
    // The pull is now running, and the second request meets it under way instead of starting one
    // of its own.
    ASSERT_TRUE(Eventually([&] { return pub.calls == 1; }));
    std::thread t2([&] { second = RawList(client2); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // lets the second request queue (not timing)
    pub.hold = false;
    t1.join();
    t2.join();
    EXPECT_EQ(pub.calls.load(), 1);
    ASSERT_EQ(first.size(), 40u);
    EXPECT_EQ(first, second);
    // Byte 8 is the first of the name, empty because the publisher passed a null one.
    EXPECT_EQ(first[8], '\0');
    // A publisher that releases without Send: the request gets an empty list
    // at once instead of waiting.
    ASSERT_EQ(pub.endpoint->ItemListChanged(pub.endpoint, 1000), Sorn_Status_OK);
    pub.send = false;
    EXPECT_EQ(RawList().size(), 0u);
    pub.endpoint->Release(pub.endpoint);
    // TearDown knows only the fixture's tool and list, so the second pair is released here.
    client2->Release(client2);
    list2->Release(list2);
}

// A publisher that ends its endpoint from inside its own list callback while
// another tool's list request reaches the endpoint: the release returns, and
// the process's callbacks go on running.
TEST_F(DebugTest, AListCallbackThatReleasesItsEndpointWhileAnotherRequestArrivesReturns) {
    struct Releaser {
        Sorn_IDebugServer1_1* endpoint = nullptr;
        std::atomic<int> calls{0};
        std::atomic<bool> secondAsked{false};
        std::atomic<bool> released{false};
        // The first call waits until the second tool is asking, then releases the stream and its
        // own endpoint from inside the callback. Later calls just hand back their stream unsent.
        static void OnList(Sorn_IStreamOut1_1* out, void* ctx) {
            auto* r = static_cast<Releaser*>(ctx);
            // The post-increment yields the earlier count, so exactly one call sees 0 and goes on.
            if (r->calls++ != 0) {
                out->Release(out);
                return;
            }
            while (!r->secondAsked) std::this_thread::yield();
            // Lets the second request reach the endpoint meanwhile (not timing).
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            out->Release(out);
            // Runs on the thread that is executing this callback, so a release that waited for
            // running callbacks to end would wait for itself.
            r->endpoint->Release(r->endpoint);
            // Reached only if the release returned, which is what the test waits for.
            r->released = true;
        }
    };
    static Releaser pub;  // the endpoint's callbacks may outlive a failed test
    // A static keeps its values when the test is run again in the same process, so the flags are
    // reset by hand.
    pub.calls = 0;
    pub.secondAsked = false;
    pub.released = false;
    ASSERT_EQ(core->OpenDebugServer(core, &pub.endpoint, "raw", "1", 3000), Sorn_Status_OK);
    pub.endpoint->SetPullCallbacks(pub.endpoint, &Releaser::OnList, &pub, nullptr, nullptr);
    Connect();  // nothing cached yet: every list request pulls
    Tool other;
    Sorn_IDebugClientList1_1* list2 = nullptr;
    ASSERT_EQ(core->OpenDebugClientList(core, &list2, "tool2", "2.0", 3000), Sorn_Status_OK);
    list2->SetClientCallback(list2, &Tool::OnClient, &other);
    ASSERT_EQ(list2->QueryDebugServers(list2, 0, 3000), Sorn_Status_OK);
    ASSERT_TRUE(Eventually([&] {
        std::lock_guard<std::mutex> lock(other.mutex);
        return !other.clients.empty();
    }));
    Sorn_IDebugClient1_1* client2 = other.clients[0];
    client2->Start(client2, 0);
    // Ignores the status and releases whatever it got, since both an answer and a failure are
    // valid outcomes here.
    const auto ask = [](Sorn_IDebugClient1_1* c) {
        Sorn_IStreamIn1_1* s = nullptr;
        Sorn_IResultList1_1* names = nullptr;
        c->GetItemList(c, &s, &names, 3000);  // answered or not: the endpoint goes away
        if (s) s->Release(s);
        if (names) names->Release(names);
    };
    std::thread t1([&] { ask(client); });
    ASSERT_TRUE(Eventually([&] { return pub.calls == 1; }));
    std::thread t2([&] {
        // Set just before the request because the call itself blocks; the sleep in OnList covers
        // the gap until the request arrives.
        pub.secondAsked = true;
        ask(client2);
    });
    EXPECT_TRUE(Eventually([&] { return pub.released.load(); })) << "the release waited for its own callback";
    t1.join();
    t2.join();
    if (!pub.released) std::abort();  // the worker is stuck: nothing can be torn down
    // Callbacks still run: both lists' client callbacks for a new server.
    ListPublisher next;
    ASSERT_EQ(core->OpenDebugServer(core, &next.endpoint, "next", "1", 3000), Sorn_Status_OK);
    next.endpoint->SetPullCallbacks(next.endpoint, &ListPublisher::OnList, &next, nullptr, nullptr);
    // Each tool already has its client for the first server, so a second one shows that the client
    // callback ran again. The first endpoint was released by its own callback and must not be
    // released here.
    for (Tool* t : {&tool, &other})
        ASSERT_TRUE(Eventually([&] {
            std::lock_guard<std::mutex> lock(t->mutex);
            return t->clients.size() >= 2;
        }));
    next.endpoint->Release(next.endpoint);
    for (Sorn_IDebugClient1_1* c : other.clients) c->Release(c);
    list2->Release(list2);
}

TEST_F(DebugTest, AListNeverAnsweredTimesOutAndANullListCallbackAnswersEmpty) {
    ListPublisher pub;
    ASSERT_EQ(core->OpenDebugServer(core, &pub.endpoint, "raw", "1", 3000), Sorn_Status_OK);
    Connect();
    EXPECT_EQ(RawList().size(), 0u);  // no callback: an empty list at once
    pub.endpoint->SetPullCallbacks(pub.endpoint, &ListPublisher::OnList, &pub, nullptr, nullptr);
    // The empty answer above counts as a list too; marking it stale makes the next request pull
    // through the callback just set.
    ASSERT_EQ(pub.endpoint->ItemListChanged(pub.endpoint, 1000), Sorn_Status_OK);
    pub.hold = true;
    Sorn_IStreamIn1_1* s = nullptr;
    Sorn_IResultList1_1* names = nullptr;
    // OnList is held in its loop, so the request can only end by its own 200 ms limit. The stream
    // pointer stays null and nothing is left to release.
    EXPECT_EQ(client->GetItemList(client, &s, &names, 200), Sorn_Status_TimeOut);
    EXPECT_EQ(s, nullptr);
    // OnList works on pub, a local of this test, so it must get out of its loop before the test
    // ends.
    pub.hold = false;
    pub.endpoint->Release(pub.endpoint);
}

TEST_F(DebugTest, APublisherDestroyedWithPullsQueuedIsNeverCalledAfterwards) {
    // Held by pointer so that it can be destroyed in mid-test, while the client and its requests
    // live on.
    auto server = std::make_unique<DebugServer>(core);
    g_pulls = 0;
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(server->AddDebugData(&g_items[i], 2, "i", &PullValue));
    Connect();
    // Eighty requests sent without waiting for answers, so that pulls are likely to be still
    // queued when the server goes.
    for (int round = 0; round < 20; ++round)
        for (std::uint32_t uid = 1; uid <= 4; ++uid) client->RequestItemData(client, uid, 3000);
    server.reset();  // sanitizers check that no pull reaches the freed object
    // Taken after the destructor has returned: any growth during the sleep would be a pull that
    // came too late.
    const int after = g_pulls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(g_pulls.load(), after);
}

TEST_F(DebugTest, AServerWithALiveClientGetsNoSecondOneAndAReleasedListsClientsLiveOn) {
    DebugServer server(core);
    ASSERT_TRUE(server.AddDebugData(&g_items[0], 2, "a"));
    Connect();
    ASSERT_EQ(list->QueryDebugServers(list, 0, 3000), Sorn_Status_OK);
    // A second query's answer is handled before a third query's: wait for
    // that and check that the count stayed.
    ASSERT_EQ(list->QueryDebugServers(list, 0, 3000), Sorn_Status_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
        std::lock_guard<std::mutex> lock(tool.mutex);
        EXPECT_EQ(tool.clients.size(), 1u);
    }
    list->Release(list);
    // Keeps TearDown from releasing the list a second time.
    list = nullptr;
    // The client still fetches a one-item list although the list that made it is gone.
    EXPECT_EQ(RawList().size(), 40u);
}

// Stands in for the client list's clock, so the handshake time can pass without waiting. Atomic
// because it is advanced here while other threads may read it.
std::atomic<std::uint64_t> g_fakeNow{1000};
std::uint64_t FakeNow() { return g_fakeNow.load(); }

TEST_F(DebugTest, AHandshakeNotDoneInTimeIsGivenUpAndTheNextAnnouncementTriesAgain) {
    DebugClientList::SetClock(&FakeNow);
    // Puts the real clock back even when an ASSERT leaves the test early; the setting is static
    // and would otherwise reach later tests.
    struct Restore {
        ~Restore() { DebugClientList::SetClock(nullptr); }
    } restore;
    // A server that registers and never answers a connect.
    IIPComms* mute = net.CreateClient();
    ASSERT_EQ(mute->Connect(CT_DebugServerEndpoint, kRouterModuleId, 3000), StatusCode::Ok);
    const std::uint16_t own = mute->GetModuleId();
    int connects = 0;
    // Reads messages sent to the silent server until none arrives for 50 ms, and counts the
    // connects. It runs inside the waits below because no other thread serves this connection.
    const auto drain = [&] {
        while (IIPCStream* s = mute->WaitForReader(own, 50)) {
            std::uint8_t head[12];
            std::uint32_t n = sizeof head;
            // Only the 12-byte header is wanted. A status other than Ok is accepted if all 12
            // bytes came, as the message may go on behind them.
            if (s->Transfer(head, n, 1000) == StatusCode::Ok || n == sizeof head)
                if (DecodeHeader(head).MsgType == MT_Connect) ++connects;
            s->Close(false);
        }
    };
    ASSERT_EQ(core->OpenDebugClientList(core, &list, "tool", "2.0", 3000), Sorn_Status_OK);
    list->SetClientCallback(list, &Tool::OnClient, &tool);
    ASSERT_EQ(list->QueryDebugServers(list, 0, 3000), Sorn_Status_OK);
    ASSERT_TRUE(Eventually([&] {
        drain();
        return connects == 1;
    }));
    // Still within the handshake time: no second client.
    g_fakeNow += kDebugHandshakeMs - 1;
    ASSERT_EQ(list->QueryDebugServers(list, 0, 3000), Sorn_Status_OK);
    // Past it: the next announcement gives the first up and tries again.
    g_fakeNow += 2;
    ASSERT_EQ(list->QueryDebugServers(list, 0, 3000), Sorn_Status_OK);
    ASSERT_TRUE(Eventually([&] {
        drain();
        return connects >= 2;
    }));
    drain();
    // One connect from the first query and one from the third. Had the second query started
    // another, the last drain would have brought the count to three.
    EXPECT_EQ(connects, 2);
    mute->Release();
}

TEST_F(DebugTest, AServerListFromAnyoneButTheRouterMakesNoClient) {
    DebugServer server(core);
    ASSERT_EQ(core->OpenDebugClientList(core, &list, "tool", "2.0", 3000), Sorn_Status_OK);
    list->SetClientCallback(list, &Tool::OnClient, &tool);
    std::uint16_t listModule = 0;
    // Gets from the public table to the object behind it, to learn the module id of the list's
    // connection. ReleaseUse gives back the pin.
    if (InterfaceObject* o = InterfaceObject::PinByTable(list)) {
        listModule = o->Client()->GetModuleId();
        o->ReleaseUse();
    }
    ASSERT_NE(listModule, 0);
    // A group member writes a server list in the router's name.
    IIPComms* forger = net.CreateClient();
    ASSERT_EQ(forger->Connect(CT_DebugClientList, kRouterModuleId, 3000), StatusCode::Ok);
    // Four ids to announce: 0, 1, the list's own module and the sender's own.
    const std::uint16_t ids[] = {0, 1, listModule, forger->GetModuleId()};
    for (std::uint16_t id : ids) {
        IIPCStream* w = forger->OpenWriter(listModule, 3000);
        ASSERT_TRUE(w && !IsIPCWriterNotConnected(w));
        std::uint8_t bytes[16] = {};
        IPCMessageHeader h{};
        h.Src = kRouterModuleId;  // forged
        h.Dst = listModule;
        h.MsgType = MT_DebugServerList;
        h.PayloadSize = 2;
        EncodeHeader(h, bytes);
        // The payload follows the 12-byte header: a count of 1 at offset 12, then the module id at
        // 14, low byte first, so id 0x0102 is written as 02 01.
        bytes[12] = 1;
        bytes[14] = static_cast<std::uint8_t>(id);
        bytes[15] = static_cast<std::uint8_t>(id >> 8);
        std::uint32_t n = 16;
        // Ok says only that the bytes were delivered; ignoring the list is up to the receiver, and
        // the client count at the end checks that.
        EXPECT_EQ(w->Transfer(bytes, n, 3000), StatusCode::Ok);
        w->Close(false);
    }
    // The router's own answer comes after the forged lists and makes the one client.
    ASSERT_EQ(list->QueryDebugServers(list, 0, 3000), Sorn_Status_OK);
    ASSERT_TRUE(Eventually([&] {
        std::lock_guard<std::mutex> lock(tool.mutex);
        return !tool.clients.empty();
    }));
    {
        std::lock_guard<std::mutex> lock(tool.mutex);
        EXPECT_EQ(tool.clients.size(), 1u);
    }
    forger->Release();
}

}  // namespace
