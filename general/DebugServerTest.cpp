// The debug server against a fake endpoint table: what it registers, links,
// lists and renders, and what it tells the endpoint.
#include "general/DebugServer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Sorn_DebugLibrary::DebugServer;

// One fake endpoint (and core) per test: records every call.
struct FakeEndpoint {
    // Value-initialised, so a slot that Install does not fill is null.
    Sorn_IDebugServer1_1 table{};
    Sorn_IStreamOut1_1 stream{};
    Sorn_ICore1_1 core{};
    // What the server registered. The tests call through these, as an endpoint would, with the
    // context they were given.
    Sorn_TPullItemListCallback1_1 list = nullptr;
    void* listContext = nullptr;
    Sorn_TPullItemDataCallback1_1 data = nullptr;
    void* dataContext = nullptr;
    std::vector<Sorn_TDebugItemInfo1_1> records;
    // Copied during the call, because the pcName pointers in the records lead into the server's
    // own items and may not outlive them.
    std::vector<std::string> names;
    std::vector<std::uint32_t> changed;
    std::string written;
    int writes = 0, sends = 0, releases = 0, listChanged = 0, endpointReleased = 0;
    // Set by Write alone; the other functions ignore their time-out.
    std::uint32_t lastTimeout = 0;
    // Lets a test have ItemDataChanged refuse an announcement.
    Sorn_TStatus1 dataChangedAnswer = Sorn_Status_OK;
};

// The table takes plain function pointers, and lambdas that capture cannot become those, so they
// find the current fake here. One fake is current at a time.
FakeEndpoint* g_fake = nullptr;

Sorn_TStatus1 Open(Sorn_ICore1_1*, Sorn_IDebugServer1_1** out, const char*, const char*, uint32_t) {
    *out = &g_fake->table;
    return Sorn_Status_OK;
}

// Makes `f` current and fills its tables. Calling it again for the same fake puts back functions a
// test has replaced, but leaves the recorded calls.
void Install(FakeEndpoint& f) {
    g_fake = &f;
    f.core.OpenDebugServer = &Open;
    f.table.Release = [](Sorn_IDebugServer1_1*) { ++g_fake->endpointReleased; };
    f.table.SetPullCallbacks = [](Sorn_IDebugServer1_1*, Sorn_TPullItemListCallback1_1 l, void* lc,
                                  Sorn_TPullItemDataCallback1_1 d, void* dc) {
        g_fake->list = l;
        g_fake->listContext = lc;
        g_fake->data = d;
        g_fake->dataContext = dc;
    };
    f.table.ItemDataChanged = [](Sorn_IDebugServer1_1*, uint32_t uid) {
        g_fake->changed.push_back(uid);
        return g_fake->dataChangedAnswer;
    };
    f.table.WriteItemList = [](Sorn_IDebugServer1_1*, Sorn_IStreamOut1_1*, const Sorn_TDebugItemInfo1_1* r,
                               uint32_t n, uint32_t* w, uint32_t) {
        // Appended, not replaced: PullList clears both vectors first, so they hold one pull.
        for (uint32_t i = 0; i < n; ++i) {
            g_fake->records.push_back(r[i]);
            g_fake->names.emplace_back(r[i].pcName);
        }
        if (w) *w = n;
        // The cast fixes the lambda's return type, which must match that of the table's function
        // pointer.
        return Sorn_TStatus1(Sorn_Status_OK);
    };
    f.table.Write = [](Sorn_IDebugServer1_1*, Sorn_IStreamOut1_1*, const void* d, uint32_t n, uint32_t*,
                       uint32_t t) {
        ++g_fake->writes;
        g_fake->lastTimeout = t;
        g_fake->written.append(static_cast<const char*>(d), n);
        return Sorn_TStatus1(Sorn_Status_OK);
    };
    f.table.ItemListChanged = [](Sorn_IDebugServer1_1*, uint32_t) {
        ++g_fake->listChanged;
        return Sorn_TStatus1(Sorn_Status_OK);
    };
    f.stream.Release = [](Sorn_IStreamOut1_1*) { ++g_fake->releases; };
    f.stream.Send = [](Sorn_IStreamOut1_1*, uint32_t) {
        ++g_fake->sends;
        return Sorn_TStatus1(Sorn_Status_OK);
    };
}

class DebugServerTest : public ::testing::Test {
protected:
    void SetUp() override { Install(fake); }
    // Runs after the test body, so servers local to it have already made their last calls through
    // g_fake.
    void TearDown() override { g_fake = nullptr; }
    // Pulls the list: the records as the endpoint got them.
    std::vector<Sorn_TDebugItemInfo1_1> PullList() {
        fake.records.clear();
        fake.names.clear();
        // Runs the pull on this thread, so the records are complete when it returns.
        fake.list(&fake.stream, fake.listContext);
        return fake.records;
    }
    // An empty result means that nothing was written; a fresh empty text shows up as a string of
    // one zero byte.
    std::string PullData(std::uint32_t uid) {
        fake.written.clear();
        fake.data(uid, &fake.stream, fake.dataContext);
        return fake.written;
    }
    FakeEndpoint fake;
};

// The items are known by address alone and their memory is not read. One array gives addresses
// with a fixed order and known distances.
alignas(8) char g_area[512];
void* At(int offset) { return g_area + offset; }

// These two outlive a test, so a test that counts pulls sets them first.
int g_pulls = 0;
std::string g_text = "value";
void Pull(void*& item, std::string& text) {
    ++g_pulls;
    text = g_text;
    item = nullptr;  // only the callback's copy changes
}

TEST_F(DebugServerTest, ItemsAreListedInAddressOrderWithTheirLowestParent) {
    DebugServer server(&fake.core);
    ASSERT_TRUE(server.HasEndpoint());
    ASSERT_TRUE(fake.list && fake.data);
    // Added out of address order, so that list order and UID order differ: B gets 1, A 2 and Z 3.
    ASSERT_TRUE(server.AddDebugData(At(200), 2, "B"));
    ASSERT_TRUE(server.AddDebugData(At(100), 3, "A"));
    ASSERT_TRUE(server.AddDebugData(At(50), 3, "Z"));
    // Uses up UID 4, so C below gets 5.
    EXPECT_FALSE(server.AddDebugData(At(100), 2, "again"));  // the counter still advances
    ASSERT_TRUE(server.AddDebugData(At(300), 2, "C"));
    EXPECT_TRUE(server.AddDebugParent(At(100), At(200)));
    EXPECT_TRUE(server.AddDebugParent(At(50), At(200)));
    EXPECT_FALSE(server.AddDebugParent(At(100), At(100)));
    EXPECT_FALSE(server.AddDebugParent(At(100), At(90), 20));  // the parent lies in the range
    EXPECT_FALSE(server.AddDebugParent(At(400), At(200)));     // unknown parent

    const auto list = PullList();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(fake.names, (std::vector<std::string>{"Z", "A", "B", "C"}));
    struct Row {
        std::uint32_t uid, parent, type;
    };
    // In address order 50, 100, 200, 300. B has the parents A and Z; a record names one, and Z at
    // 50 lies below A at 100.
    const Row want[] = {{3, 0, 3}, {2, 0, 3}, {1, 3, 2}, {5, 0, 2}};  // B's lowest parent is Z (address 50)
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(list[i].uUID, want[i].uid) << i;
        EXPECT_EQ(list[i].uParentUID, want[i].parent) << i;
        EXPECT_EQ(list[i].uType, want[i].type) << i;
    }
    EXPECT_EQ(fake.sends, 1);
    EXPECT_EQ(fake.releases, 1);

    // Unlinking, and removal over a range that also unlinks.
    EXPECT_TRUE(server.RemoveDebugParent(At(50), At(200)));
    // Row 2 is still B. With Z unlinked, A is its remaining parent, UID 2.
    EXPECT_EQ(PullList()[2].uParentUID, 2u);
    EXPECT_TRUE(server.RemoveDebugData(At(100)));
    // With A gone, B moves up to row 1, and the removal has also taken A out of its parents.
    EXPECT_EQ(PullList()[1].uParentUID, 0u);
    // Covers 101 to 199 and so just misses B at 200.
    EXPECT_FALSE(server.RemoveDebugData(At(101), 98));
    // Covers 0 to 250, which takes Z and B and leaves C.
    EXPECT_TRUE(server.RemoveDebugData(At(0), 250));
    EXPECT_EQ(PullList().size(), 1u);
    // Nine calls changed the list: four items added, two links made, one cut and two removals. The
    // refused ones need send no notice.
    EXPECT_GE(fake.listChanged, 9);
}

// The item lies one below the highest address, so adding the count would wrap. On a 64-bit build
// the end would become 0xFFFFFFFD, below the item itself, and neither call would find it.
TEST_F(DebugServerTest, RangesSaturateAtTheTopOfTheAddressSpace) {
    DebugServer server(&fake.core);
    void* const top = reinterpret_cast<void*>(~std::uintptr_t(0) - 1);
    ASSERT_TRUE(server.AddDebugData(top, 2, "top"));
    ASSERT_TRUE(server.AddDebugData(At(0), 2, "low"));
    EXPECT_TRUE(server.DebugDataChanged(top, 0xFFFFFFFFu));
    // UID 1 is the top item; the low one must stay out of the range.
    EXPECT_EQ(fake.changed, (std::vector<std::uint32_t>{1}));
    EXPECT_TRUE(server.RemoveDebugData(top, 0xFFFFFFFFu));
    EXPECT_EQ(PullList().size(), 1u);
}

TEST_F(DebugServerTest, DataIsRenderedOnlyWhenDirtyAndAFreshEmptyTextIsOneZeroByte) {
    DebugServer server(&fake.core);
    g_pulls = 0;
    g_text = "value";
    ASSERT_TRUE(server.AddDebugData(At(8), 2, "item", &Pull));
    ASSERT_TRUE(server.AddDebugData(At(16), 2, "none"));
    EXPECT_EQ(PullData(1), "value");
    // Answered from the kept text, as the pull count below shows.
    EXPECT_EQ(PullData(1), "value");
    EXPECT_EQ(g_pulls, 1);
    // Changing the source is not enough: the item has to be marked before the server renders
    // again.
    g_text = "";
    EXPECT_TRUE(server.DebugDataChanged(At(8)));
    EXPECT_EQ(PullData(1), std::string(1, '\0'));  // freshly rendered empty
    EXPECT_EQ(PullData(1), "");                     // clean and empty: nothing
    EXPECT_EQ(g_pulls, 2);
    EXPECT_EQ(PullData(2), std::string(1, '\0'));   // no callback: rendered empty once
    EXPECT_EQ(PullData(99), "");                    // unknown UID
    // The last pull wrote nothing, so this time-out comes from the zero byte written for UID 2.
    EXPECT_EQ(fake.lastTimeout, DebugServer::vs_uTIMEOUT);
    // By UID, and a failed announcement.
    fake.dataChangedAnswer = Sorn_Status_TimeOut;
    const unsigned uid = 1;
    // The UID is known, so false here is the endpoint's refusal passed on; for the unknown one
    // below, no call is made.
    EXPECT_FALSE(server.DebugDataChanged(uid));
    const unsigned unknown = 77;
    EXPECT_FALSE(server.DebugDataChanged(unknown));
    EXPECT_FALSE(server.DebugDataChanged(At(400)));  // nothing at or above
}

TEST_F(DebugServerTest, WithoutAnEndpointItemsAreKeptButChangesAreNotAnnounced) {
    DebugServer none(nullptr);
    EXPECT_FALSE(none.HasEndpoint());
    // Keeping an item needs no endpoint, so this succeeds, while a change with nobody to tell is
    // reported as false.
    EXPECT_TRUE(none.AddDebugData(At(8), 2, "item"));
    EXPECT_FALSE(none.DebugDataChanged(At(8)));
    const unsigned uid = 1;
    EXPECT_FALSE(none.DebugDataChanged(uid));
}

TEST_F(DebugServerTest, TheUIDCounterSkipsZeroAndUIDsInUseWhenItWraps) {
    DebugServer server(&fake.core);
    ASSERT_TRUE(server.AddDebugData(At(8), 2, "one"));  // UID 1
    ASSERT_TRUE(server.AddDebugData(At(16), 2, "two"));  // UID 2
    // The next UID is 0xFFFFFFFF. The one after passes over 0, then 1 and 2, which are in use, and
    // lands on 3.
    server.SetUIDCounterForTest(0xFFFFFFFEu);
    ASSERT_TRUE(server.AddDebugData(At(24), 2, "max"));
    ASSERT_TRUE(server.AddDebugData(At(32), 2, "next"));
    const auto list = PullList();
    ASSERT_EQ(list.size(), 4u);
    // Rows follow the addresses, so rows 2 and 3 are the items at 24 and 32.
    EXPECT_EQ(list[2].uUID, 0xFFFFFFFFu);
    EXPECT_EQ(list[3].uUID, 3u);
}

TEST_F(DebugServerTest, ACopyOwnsNoEndpointAndAssignmentKeepsItsOwn) {
    DebugServer original(&fake.core);
    ASSERT_TRUE(original.AddDebugData(At(8), 2, "item"));
    {
        DebugServer copy(original);
        EXPECT_FALSE(copy.HasEndpoint());
        EXPECT_TRUE(copy.AddDebugData(At(16), 2, "copy only"));
    }
    // Read after the inner block, so the copy's destructor has run.
    EXPECT_EQ(fake.endpointReleased, 0);  // the copy's end left the original's endpoint open
    EXPECT_TRUE(original.DebugDataChanged(At(8)));
    // The item added to the copy must not show up in the original.
    EXPECT_EQ(PullList().size(), 1u);

    FakeEndpoint second;
    // From here on the table functions record into `second`, for both servers.
    Install(second);
    {
        DebugServer other(&second.core);
        other = original;
        EXPECT_TRUE(other.HasEndpoint());
        ASSERT_TRUE(second.list);
        second.list(&second.stream, second.listContext);
        // The item came with the assignment, but it is listed through the endpoint that `other`
        // opened itself.
        EXPECT_EQ(second.names, (std::vector<std::string>{"item"}));
    }
    EXPECT_EQ(second.endpointReleased, 1);
    // Needed before the test ends: `second` is destroyed before `original`, whose destructor still
    // calls Release through g_fake.
    Install(fake);
}

TEST_F(DebugServerTest, AfterTheDestructorBeganPullsOnlyReleaseTheirStreams) {
    auto* server = new DebugServer(&fake.core);
    ASSERT_TRUE(server->AddDebugData(At(8), 2, "item"));
    // The endpoint's Release runs a pull as a worker might while it waits.
    static DebugServer* s_server;
    // A static, because the Release below must be a lambda without captures.
    s_server = server;
    // Replaced after the server was built, which works because the server keeps a pointer to the
    // table and reads the slot when it calls.
    fake.table.Release = [](Sorn_IDebugServer1_1*) {
        ++g_fake->endpointReleased;
        g_fake->list(&g_fake->stream, g_fake->listContext);
        g_fake->data(1, &g_fake->stream, g_fake->dataContext);
        // Closing is already set, so changes are refused too, not just pulls.
        EXPECT_FALSE(s_server->AddDebugData(At(64), 2, "late"));
    };
    delete server;
    EXPECT_EQ(fake.endpointReleased, 1);
    EXPECT_TRUE(fake.records.empty());
    EXPECT_EQ(fake.writes, 0);
    EXPECT_EQ(fake.sends, 0);
    // One stream from the list pull and one from the data pull.
    EXPECT_EQ(fake.releases, 2);
}

// An endpoint call that another thread's destructor overtakes: the first call
// into the endpoint starts deleting the debug server on a thread of its own
// and stays inside the endpoint until that destructor has either released
// the endpoint or begun to wait for the call.
struct Overtaken {
    std::mutex lock;
    std::condition_variable changed;
    DebugServer* server = nullptr;
    std::thread destroyer;
    // releasedInCall is the failure being looked for: the endpoint was released while a call was
    // still inside it.
    bool started = false, waiting = false, released = false, inCall = false, releasedInCall = false;
    int calls = 0;

    // Runs inside the endpoint call, on the thread of the tested operation. Waiting on the
    // condition frees the mutex, so the destroying thread can report. Accepting `released` as well
    // lets a destructor that does not wait fail the checks instead of hanging the test.
    void Enter() {
        std::unique_lock<std::mutex> hold(lock);
        ++calls;
        inCall = true;
        // A range makes several calls; just the first may delete the server.
        if (!started) {
            started = true;
            // The pointer is copied into the thread, which then needs nothing from this struct.
            destroyer = std::thread([s = server] { delete s; });
            changed.wait(hold, [&] { return waiting || released; });
        }
        inCall = false;
    }
    void Released() {
        std::lock_guard<std::mutex> hold(lock);
        released = true;
        // Once true it stays true, however often the endpoint is released.
        releasedInCall = releasedInCall || inCall;
        changed.notify_all();
    }
    // Called through the destructor's observer, before its wait begins, so it shows that the
    // destructor found a use still counted.
    void Waiting() {
        std::lock_guard<std::mutex> hold(lock);
        waiting = true;
        changed.notify_all();
    }
};
Overtaken* g_overtaken = nullptr;

TEST_F(DebugServerTest, TheDestructorReleasesTheEndpointOnlyAfterTheCallsInProgress) {
    const unsigned uid = 1;
    struct Case {
        const char* what;
        std::function<bool(DebugServer&)> call;
        int calls;  // into the endpoint
    };
    // The range covers 8 to 16, both items. Its second call comes after the destructor has begun
    // to wait, which shows that one use holds the endpoint for the whole range.
    const Case cases[] = {
        {"a range of two items changed", [](DebugServer& s) { return s.DebugDataChanged(At(8), 8); }, 2},
        {"one item changed by UID", [&](DebugServer& s) { return s.DebugDataChanged(uid); }, 1},
        {"an item added", [](DebugServer& s) { return s.AddDebugData(At(32), 2, "new"); }, 1},
        {"an item removed", [](DebugServer& s) { return s.RemoveDebugData(At(16)); }, 1},
        {"a parent linked", [](DebugServer& s) { return s.AddDebugParent(At(8), At(16)); }, 1},
    };
    for (const Case& c : cases) {
        FakeEndpoint endpoint;
        Install(endpoint);
        Overtaken race;
        g_overtaken = &race;
        // On the heap, because the destroying thread deletes it.
        race.server = new DebugServer(&endpoint.core);
        ASSERT_TRUE(race.server->AddDebugData(At(8), 2, "one"));
        ASSERT_TRUE(race.server->AddDebugData(At(16), 2, "two"));
        race.server->SetCloseWaitObserverForTest([] { g_overtaken->Waiting(); });
        // Replaced after the two items were added, so the notices for those do not start the
        // deletion.
        endpoint.table.ItemDataChanged = [](Sorn_IDebugServer1_1*, uint32_t) {
            g_overtaken->Enter();
            return Sorn_TStatus1(Sorn_Status_OK);
        };
        endpoint.table.ItemListChanged = [](Sorn_IDebugServer1_1*, uint32_t) {
            g_overtaken->Enter();
            return Sorn_TStatus1(Sorn_Status_OK);
        };
        endpoint.table.Release = [](Sorn_IDebugServer1_1*) { g_overtaken->Released(); };

        // The server may be gone when this returns, so it is not touched again; the checks read
        // `race` alone.
        EXPECT_TRUE(c.call(*race.server)) << c.what;
        // Waits for the destructor to end before its results are read and before `endpoint` and
        // `race` go out of scope.
        race.destroyer.join();
        EXPECT_TRUE(race.waiting) << c.what;
        EXPECT_TRUE(race.released) << c.what;
        EXPECT_FALSE(race.releasedInCall) << c.what;
        EXPECT_EQ(race.calls, c.calls) << c.what;
        g_overtaken = nullptr;
    }
    // The loop's fakes are gone, so g_fake has to point at the fixture's again.
    Install(fake);
}

TEST_F(DebugServerTest, AnEmptyNameIsListedAsEmpty) {
    DebugServer server(&fake.core);
    ASSERT_TRUE(server.AddDebugData(At(8), 2, ""));
    PullList();
    // The fake builds a string from pcName, so an empty name has to arrive as a pointer to an
    // empty text, not as null.
    EXPECT_EQ(fake.names, (std::vector<std::string>{""}));
}

}  // namespace
