/*
 * Exercises the counted link to the library against a COM module that the base fixture provides. A
 * mapping test needs no module and feeds raw creation results to the status table. The fixture
 * tests open and close the link in different orders, watching the returned status, the handed-out
 * table and whether the worker lives. In each of them a core table is released before the matching
 * close, because that close may give back the last use of the library.
 */
#include "engine/core/ComLink.h"

#include "com/ComModuleFixture.h"

#include <filesystem>
#include <thread>

using Sorn_Engine_ns::ComLink;

namespace {

class Link : public ComModule {
protected:
    // The worker must be gone before the base fixture takes the module down, since the worker
    // holds the bridge's object until it is told to quit.
    void TearDown() override {
        EXPECT_FALSE(ComLink::WorkerRunning());
        ComModule::TearDown();
    }
};

// Linux keeps one directory per live thread of the process under this path, so the count includes
// threads the library started itself.
size_t Threads() {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
    return n;
}

void ReleaseCore(Sorn_ICore1_1* core) {
    if (core) core->Release(core);
}

}  // namespace


// Results without a case of their own fall to 2014: 0x80004022 still maps to 2011, while its
// neighbour 0x80004023 does not.
TEST(ComLinkResults, CreationResultsMapToStatuses) {
    struct Case {
        std::uint32_t hr;
        std::uint32_t status;
    };
    const Case cases[] = {
        {0x80040154, 2011}, {0x80040110, 2011}, {0x80070005, 2011}, {0x8007007E, 2011}, {0x80004001, 2011},
        {0x80004002, 2011}, {0x8000401F, 2011}, {0x80004022, 2011}, {0x8007000E, 2003}, {0x8000400C, 2003},
        {0x80004006, 2003}, {0x80004009, 2003}, {0x80004027, 2015}, {0x80004005, 2014}, {0x80004023, 2014},
        {0x800401F0, 2014},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ComLink::MapCreationResult(static_cast<std::int32_t>(c.hr)), c.status) << std::hex << c.hr;
}

TEST_F(Link, NotRegisteredGives2011AndNoWorker) {
    ASSERT_EQ(Call("DllUnregisterServer"), Com::S_OK);
    // A non-null start value shows that a failed open clears the pointer.
    Sorn_ICore1_1* core = reinterpret_cast<Sorn_ICore1_1*>(1);
    EXPECT_EQ(ComLink::Open(&core, nullptr), 2011u);
    EXPECT_EQ(core, nullptr);
    EXPECT_FALSE(ComLink::WorkerRunning());
}

TEST_F(Link, OpenHandsOutTheCoreTable) {
    EXPECT_EQ(ComLink::Open(nullptr, nullptr), 2002u);
    Sorn_ICore1_1* core = nullptr;
    std::uint32_t actual = 0;
    ASSERT_EQ(ComLink::Open(&core, &actual), 1000u);
    EXPECT_NE(core, nullptr);
    EXPECT_EQ(actual, 0x01010208u);
    EXPECT_TRUE(ComLink::WorkerRunning());
    ReleaseCore(core);
    ComLink::Close();
}

TEST_F(Link, RefusedVersionStopsTheWorkerAndKeepsTheCount) {
    Sorn_ICore1_1* core = nullptr;
    EXPECT_EQ(ComLink::OpenVersion(0x01010000, &core, nullptr), 2009u);  // record's status
    EXPECT_EQ(core, nullptr);
    EXPECT_FALSE(ComLink::WorkerRunning());
    EXPECT_EQ(ComLink::OpenVersion(0x02000000, &core, nullptr), 2012u);  // the method itself said no
    EXPECT_FALSE(ComLink::WorkerRunning());
    ComLink::Close();  // nothing was open: nothing happens
    EXPECT_FALSE(ComLink::WorkerRunning());
}

TEST_F(Link, FailedOpenBesideAnOpenLinkKeepsIt) {
    Sorn_ICore1_1* first = nullptr;
    ASSERT_EQ(ComLink::Open(&first, nullptr), 1000u);
    // The count is 1 here, so the failure neither stops the worker nor replaces the release
    // function that the first open still needs.
    Sorn_ICore1_1* refused = nullptr;
    EXPECT_EQ(ComLink::OpenVersion(0x01010000, &refused, nullptr), 2009u);
    EXPECT_EQ(refused, nullptr);
    EXPECT_TRUE(ComLink::WorkerRunning());
    ReleaseCore(first);
    ComLink::Close();
    EXPECT_FALSE(ComLink::WorkerRunning());
}

TEST_F(Link, TwoOpensTwoClosesFromTwoThreads) {
    std::thread([] {}).join();  // a sanitizer's own helper thread starts with the first thread
    const size_t threadsBefore = Threads();
    Sorn_ICore1_1* a = nullptr;
    Sorn_ICore1_1* b = nullptr;
    std::thread t([&] { EXPECT_EQ(ComLink::Open(&a, nullptr), 1000u); });
    EXPECT_EQ(ComLink::Open(&b, nullptr), 1000u);
    // The join must come before `a` is read, as the other thread writes it.
    t.join();
    ReleaseCore(a);
    ComLink::Close();
    EXPECT_TRUE(ComLink::WorkerRunning());  // one open left
    ReleaseCore(b);
    ComLink::Close();
    EXPECT_FALSE(ComLink::WorkerRunning());
    // Each close gave its use of the library back: the library's own threads
    // (receive thread, worker) are gone with the last one.
    EXPECT_EQ(Threads(), threadsBefore);
    // A closed link opens again.
    ASSERT_EQ(ComLink::Open(&a, nullptr), 1000u);
    // Reopening works because starting the worker resets its flags; a quit flag left set would end
    // the new worker's wait at once.
    ReleaseCore(a);
    ComLink::Close();
}
