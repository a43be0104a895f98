#include "engine/runtime/MemServer.h"

#include "engine/runtime/ContainerAllocator.h"
#include "engine/runtime/internal/MemServerLayout.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <thread>
#include <vector>

namespace Sorn_Engine_ns {
namespace {

using pool_detail::Inspector;

constexpr std::size_t kCell = MemServer::kCellBytes;
constexpr std::size_t kHeader = MemServer::kBlockHeaderBytes;
// Payload cells of the single block of a fresh 256 KB segment.
constexpr std::size_t kFirstBlockCells =
    (MemServer::kSegmentUnit - MemServer::kSegmentHeaderBytes - kHeader) / kCell;

// A segment source on the heap that can be told to run dry.
struct TestSource {
    // Counts down with each granted segment; at zero or below Allocate refuses. The default is
    // high enough that only a test that lowers it sees a refusal.
    int segmentsLeft = 1 << 30;
    int handedOut = 0;
    // Byte size of each granted segment in order; refusals are not recorded, so its length is the
    // number of segments the pool obtained.
    std::vector<std::size_t> sizes;

    // The pool calls this while holding its mutex, so the counters and the vector need no lock of
    // their own even when several threads allocate.
    static void* Allocate(std::size_t bytes, void* ctx) {
        auto* self = static_cast<TestSource*>(ctx);
        if (self->segmentsLeft <= 0) return nullptr;
        --self->segmentsLeft;
        ++self->handedOut;
        self->sizes.push_back(bytes);
        // aligned_alloc wants a size that is a multiple of the alignment; the pool asks for whole
        // 256 KB units, which are. A result off a 16-byte boundary would be handed back by the
        // pool as a refusal.
        return std::aligned_alloc(16, bytes);
    }
    static void Free(void* p, void* ctx) {
        --static_cast<TestSource*>(ctx)->handedOut;
        std::free(p);
    }
    // Stores this as the context, so the TestSource must not move or die while a pool uses it.
    SegmentSource Source() { return SegmentSource{Allocate, Free, this}; }
};

// Matches the exact payload start, so an interior address gives 0, as does an address the pool
// does not know. The size is the block's full payload, which can exceed the request by rounding or
// by an unsplit remainder.
std::size_t PayloadBytes(const MemServer& pool, const void* p) {
    for (const auto& b : Inspector::Blocks(pool))
        if (b.payload == p) return b.bytes;
    return 0;
}

// A request of 0 still gets one cell, so it has a distinct address to release. 17 bytes give (17 +
// 15) / 16 = 2 cells, a payload of 32.
TEST(MemServer, RequestsRoundUpToWholeCells) {
    struct Case {
        std::size_t request;
        std::size_t payload;
    } cases[] = {{0, 16}, {1, 16}, {16, 16}, {17, 32}, {48, 48}, {49, 64}};
    for (const Case& c : cases) {
        TestSource src;
        MemServer pool(src.Source());
        void* p = pool.Allocate(c.request);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(PayloadBytes(pool, p), c.payload) << "request " << c.request;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u);
        EXPECT_EQ(Inspector::Check(pool), "");
    }
}

// A segment carries 96 bytes of headers, leaving 262048 payload bytes in 256 KB. One byte more
// takes 16379 cells, or 262160 bytes with headers, which rounds up to two units; 3 * 0x40000 plus
// headers likewise spills into a fourth.
TEST(MemServer, FirstAllocationTakesOneSegmentAndLargeRequestsTakeMore) {
    struct Case {
        std::size_t request;
        std::size_t segmentBytes;
    } cases[] = {
        {1, 0x40000},
        {kFirstBlockCells * kCell, 0x40000},      // exactly fills one 256 KB segment
        {kFirstBlockCells * kCell + 1, 0x80000},  // one byte more needs 512 KB
        {3 * 0x40000, 4 * 0x40000},
    };
    for (const Case& c : cases) {
        TestSource src;
        MemServer pool(src.Source());
        ASSERT_NE(pool.Allocate(c.request), nullptr) << c.request;
        ASSERT_EQ(src.sizes.size(), 1u);
        EXPECT_EQ(src.sizes[0], c.segmentBytes) << c.request;
        EXPECT_EQ(pool.GetFigures().total, c.segmentBytes);
        EXPECT_EQ(Inspector::Check(pool), "");
    }
}

// A split needs four spare cells, three for the header and one of payload. From 8 cells, a request
// for 5 leaves 3 and keeps the whole block, while a request for 4 leaves 4 and splits off a
// one-cell block.
TEST(MemServer, SplitsOnlyWhenTheRestHoldsAHeaderAndACell) {
    // Carve a free block of exactly 8 cells between two used blocks, then ask
    // for sizes around it.
    struct Case {
        std::size_t needCells;
        bool splits;
    } cases[] = {{8, false}, {7, false}, {5, false}, {4, true}, {1, true}};
    for (const Case& c : cases) {
        TestSource src;
        MemServer pool(src.Source());
        void* a = pool.Allocate(16);
        void* hole = pool.Allocate(8 * kCell);
        // Without this used block the released hole would merge into the free tail and no longer
        // be 8 cells long.
        void* b = pool.Allocate(16);
        ASSERT_TRUE(a && hole && b);
        pool.Release(hole);
        void* p = pool.Allocate(c.needCells * kCell);
        ASSERT_EQ(p, hole) << "best fit takes the 8-cell hole for " << c.needCells;
        std::size_t expect = c.splits ? c.needCells * kCell : 8 * kCell;
        EXPECT_EQ(PayloadBytes(pool, p), expect) << c.needCells;
        EXPECT_EQ(Inspector::Check(pool), "");
    }
}

TEST(MemServer, BestFitTakesSmallestBlockThenLowestAddress) {
    TestSource src;
    MemServer pool(src.Source());
    std::vector<void*> fence;
    // The one-cell fence after each hole stays allocated, so released holes never touch each other
    // or the tail.
    auto hole = [&](std::size_t cells) {
        void* p = pool.Allocate(cells * kCell);
        fence.push_back(pool.Allocate(16));
        return p;
    };
    void* big = hole(20);
    void* small1 = hole(6);
    void* mid = hole(10);
    void* small2 = hole(6);
    for (void* p : {big, small1, mid, small2}) pool.Release(p);
    // Taking 5 of 6 cells leaves too little to split, so small1 is used up whole and the next
    // request of the same size moves on to small2. For 7 cells, the 10-cell hole beats the 20-cell
    // one and the tail.
    EXPECT_EQ(pool.Allocate(5 * kCell), small1);
    EXPECT_EQ(pool.Allocate(5 * kCell), small2);
    EXPECT_EQ(pool.Allocate(7 * kCell), mid);
    EXPECT_EQ(Inspector::Check(pool), "");
}

TEST(MemServer, ReleaseMergesNeighboursAndFullReleaseLeavesOneBlock) {
    TestSource src;
    MemServer pool(src.Source());
    std::vector<void*> blocks;
    // Sizes run from 16 to 808 bytes, so the free tree has to order blocks of many different
    // sizes.
    for (int i = 0; i < 100; ++i) blocks.push_back(pool.Allocate(16 + i * 8));
    // Release in an order that exercises merges on each side and both sides.
    std::mt19937 rng(7);
    std::shuffle(blocks.begin(), blocks.end(), rng);
    for (void* p : blocks) {
        pool.Release(p);
        ASSERT_EQ(Inspector::Check(pool), "");
    }
    auto all = Inspector::Blocks(pool);
    // One block means that each header was absorbed again; its payload is back to the 262048 bytes
    // of a fresh segment.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].bytes, kFirstBlockCells * kCell);
    EXPECT_EQ(pool.GetFigures().largestFree, kFirstBlockCells * kCell);
    // The segment is kept and reused.
    EXPECT_NE(pool.Allocate(100), nullptr);
    EXPECT_EQ(src.sizes.size(), 1u);
}

TEST(MemServer, InteriorDoubleAndHeaderReleases) {
    TestSource src;
    MemServer pool(src.Source());
    char* a = static_cast<char*>(pool.Allocate(100));
    char* b = static_cast<char*>(pool.Allocate(100));
    char* c = static_cast<char*>(pool.Allocate(100));
    ASSERT_TRUE(a && b && c);

    pool.Release(b + 37);  // interior address releases the whole block
    EXPECT_EQ(Inspector::Check(pool), "");
    // Snapshot after the first release; comparing block by block later shows that the ignored
    // releases neither merged, split nor freed anything.
    auto before = Inspector::Blocks(pool);
    pool.Release(b);  // second release: nothing happens
    pool.Release(b + 37);
    pool.Release(c - 8);  // inside c's header: nothing happens
    pool.Release(nullptr);
    EXPECT_EQ(Inspector::Check(pool), "");
    auto after = Inspector::Blocks(pool);
    ASSERT_EQ(before.size(), after.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(before[i].payload, after[i].payload);
        EXPECT_EQ(before[i].used, after[i].used);
    }
    // 100 bytes need 7 cells, exactly the size of the hole left by b between a and c, so best fit
    // prefers it to the larger tail.
    EXPECT_EQ(pool.Allocate(100), b);  // the released block is reused
}

TEST(MemServer, ForeignPointerThrowsAndChangesNothing) {
    TestSource src;
    MemServer pool(src.Source());
    void* a = pool.Allocate(64);
    int local = 0;
    std::vector<char> heap(64);
    // The casts give both addresses the type void*, which the braced list needs to deduce one
    // element type.
    for (void* foreign : {static_cast<void*>(&local), static_cast<void*>(heap.data())}) {
        try {
            pool.Release(foreign);
            ADD_FAILURE() << "no throw";
        } catch (const char* text) {
            EXPECT_STREQ(text, "MemServer Asked to free space it doesn't own");
        }
    }
    EXPECT_EQ(Inspector::Check(pool), "");
    pool.Release(a);
    EXPECT_EQ(Inspector::Check(pool), "");
}

TEST(MemServer, BrokenPreviousLinkIsReportedAsCombineError) {
    TestSource src;
    MemServer pool(src.Source());
    void* a = pool.Allocate(64);
    void* b = pool.Allocate(64);
    ASSERT_TRUE(a && b);
    pool.Release(b);  // b merges into the free rest; a's follower is now free
    // After the merge the free block starts at b's old header, 48 bytes before its payload, so
    // this reaches the header that Release will examine as a's follower.
    auto* follower = reinterpret_cast<pool_detail::BlockHeader*>(static_cast<char*>(b) - kHeader);
    follower->previous = nullptr;  // simulated corruption
    try {
        // Release takes a out of the used tree before it finds the bad link and then leaves it out
        // of both trees, so no consistency check follows here.
        pool.Release(a);
        ADD_FAILURE() << "no throw";
    } catch (const char* text) {
        EXPECT_STREQ(text, "MemServer Combine Free Space Error");
    }
}

TEST(MemServer, ExhaustedSourceGivesNullAndLeavesPoolIntact) {
    TestSource src;
    src.segmentsLeft = 1;
    MemServer pool(src.Source());
    std::vector<void*> held;
    for (;;) {
        void* p = pool.Allocate(1000);
        if (!p) break;
        held.push_back(p);
        // Each request takes 63 cells plus 3 for its header, so one segment serves 248 of them and
        // leaves 10 cells. The bound stops the loop if refusals never come.
        ASSERT_LT(held.size(), 1000u);
    }
    EXPECT_EQ(src.sizes.size(), 1u);
    EXPECT_EQ(Inspector::Check(pool), "");
    // Requests above the limit return null before the pool is searched or the source is asked.
    EXPECT_EQ(pool.Allocate(MemServer::kMaxRequest + 1), nullptr);
    EXPECT_EQ(pool.Allocate(SIZE_MAX), nullptr);
    // The freed block merges with the leftover tail, so the same request fits again without a new
    // segment.
    pool.Release(held.back());
    EXPECT_NE(pool.Allocate(1000), nullptr);
}

TEST(MemServer, FiguresTrackSegmentsAndFreeBytes) {
    TestSource src;
    MemServer pool(src.Source());
    EXPECT_EQ(pool.GetFigures().total, 0u);
    EXPECT_EQ(pool.GetFigures().largestFree, 0u);
    // A request for all 16378 cells leaves no remainder to split off, so the free tree stays
    // empty.
    void* whole = pool.Allocate(kFirstBlockCells * kCell);
    MemFigures f = pool.GetFigures();
    EXPECT_EQ(f.total, MemServer::kSegmentUnit);
    EXPECT_EQ(f.free, 0u);
    EXPECT_EQ(f.largestFree, 0u);  // no free block at all
    pool.Release(whole);
    f = pool.GetFigures();
    // The free figure includes the block's own header, so only the 48-byte segment header is
    // missing from the total.
    EXPECT_EQ(f.free, f.total - MemServer::kSegmentHeaderBytes);
    EXPECT_EQ(f.largestFree, kFirstBlockCells * kCell);
}

// A random run against a shadow model: after every step the payloads are
// aligned, disjoint and keep their contents, blocks tile their segments, no two
// free blocks are neighbours and the trees are ordered and balanced.
TEST(MemServer, RandomRunAgainstShadowModel) {
    TestSource src;
    MemServer pool(src.Source());
    struct Live {
        unsigned char* p;
        std::size_t n;
        unsigned char fill;
    };
    std::vector<Live> live;
    std::mt19937 rng(12345);
    for (int step = 0; step < 4000; ++step) {
        bool allocate = live.empty() || rng() % 100 < 55;
        if (allocate) {
            // One draw in four ranges up to 4999 bytes and the others up to 199; zero can come up
            // and still yields a block.
            std::size_t n = rng() % 4 == 0 ? rng() % 5000 : rng() % 200;
            if (rng() % 500 == 0) n = 300000;  // now and then a multi-unit segment
            auto* p = static_cast<unsigned char*>(pool.Allocate(n));
            ASSERT_NE(p, nullptr);
            ASSERT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u);
            ASSERT_GE(PayloadBytes(pool, p), n);
            auto fill = static_cast<unsigned char>(rng());
            std::memset(p, fill, n);
            live.push_back({p, n, fill});
        } else {
            std::size_t i = rng() % live.size();
            Live l = live[i];
            // Checked just before release, because freed memory may be overwritten by tree links
            // and headers.
            for (std::size_t k = 0; k < l.n; ++k) ASSERT_EQ(l.p[k], l.fill) << "payload overwritten";
            // Release through an interior address now and then.
            pool.Release(l.n > 1 && rng() % 3 == 0 ? l.p + l.n / 2 : l.p);
            // Fills the gap with the last entry, which makes removal cheap; order does not matter
            // since victims are picked at random.
            live[i] = live.back();
            live.pop_back();
        }
        if (step % 7 == 0 || live.size() < 3) {
            ASSERT_EQ(Inspector::Check(pool), "") << "step " << step;
            // Used blocks are exactly the live allocations.
            std::size_t used = 0;
            for (const auto& b : Inspector::Blocks(pool)) used += b.used;
            ASSERT_EQ(used, live.size());
        }
    }
    for (const Live& l : live) pool.Release(l.p);
    EXPECT_EQ(Inspector::Check(pool), "");
    for (const auto& b : Inspector::Blocks(pool)) EXPECT_FALSE(b.used);
    // Merging stops at segment borders, so with everything released each segment holds exactly one
    // free block.
    EXPECT_EQ(Inspector::Blocks(pool).size(), Inspector::SegmentCount(pool));
}

TEST(MemServer, ConcurrentAllocateAndRelease) {
    TestSource src;
    MemServer pool(src.Source());
    // The lambda must return void because a failing ASSERT returns from it; that ends only the
    // thread's own work.
    auto work = [&pool](unsigned seed) {
        std::mt19937 rng(seed);
        std::vector<std::pair<unsigned char*, unsigned char>> mine;
        for (int i = 0; i < 3000; ++i) {
            if (mine.size() < 50 && rng() % 2) {
                // At least one byte is requested, so there is room for the tag.
                auto* p = static_cast<unsigned char*>(pool.Allocate(rng() % 300 + 1));
                ASSERT_NE(p, nullptr);
                auto tag = static_cast<unsigned char>(seed);
                *p = tag;
                mine.push_back({p, tag});
            } else if (!mine.empty()) {
                // Two threads handed the same block would overwrite each other's tag, and the
                // owner would notice here.
                ASSERT_EQ(*mine.back().first, mine.back().second);
                pool.Release(mine.back().first);
                mine.pop_back();
            }
        }
        for (auto& m : mine) pool.Release(m.first);
    };
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 4; ++t) threads.emplace_back(work, t + 1);
    for (auto& t : threads) t.join();
    EXPECT_EQ(Inspector::Check(pool), "");
    for (const auto& b : Inspector::Blocks(pool)) EXPECT_FALSE(b.used);
}

// The share of the whole pages inside [p, p + bytes) that are resident.
double ResidentShare(const void* p, std::size_t bytes) {
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto from = (reinterpret_cast<std::uintptr_t>(p) + page - 1) & ~(page - 1);
    const auto to = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(page - 1);
    if (to <= from) return -1;
    std::vector<unsigned char> in((to - from) / page);
    if (mincore(reinterpret_cast<void*>(from), to - from, in.data()) != 0) return -1;
    return static_cast<double>(std::count_if(in.begin(), in.end(), [](unsigned char c) { return c & 1; })) /
           static_cast<double>(in.size());
}

// Whether the page holding byte p is resident.
bool PageResident(const void* p) {
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    unsigned char in = 0;
    const auto at = reinterpret_cast<std::uintptr_t>(p) & ~(page - 1);
    return mincore(reinterpret_cast<void*>(at), page, &in) == 0 && (in & 1);
}

// A free block gives its pages back to the kernel once it has stayed free
// from one pass to the next (resident memory follows what the pool holds, not
// the most it held), whether or not its segment still holds a used block; a
// block that is used again between the passes, or one too small to be worth
// a system call, keeps them. The pool stays whole either way, and the memory
// serves again.
TEST(MemServer, AFreeBlockGivesItsPagesBackOnceIdleForAWholePass) {
    struct Case {
        const char* what;
        std::size_t bytes;
        bool keepNeighbours;  // small blocks on both sides stay in use
        bool usedBetweenPasses;
        bool givenBack;
    };
    const Case cases[] = {
        {"a wholly free segment", 4u << 20, false, false, true},
        {"a free run between blocks still in use", 4u << 20, true, false, true},
        {"a block used again between the passes", 4u << 20, true, true, false},
        {"a free block of 8 KB", 8u << 10, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemServer pool;
        void* before = c.keepNeighbours ? pool.Allocate(64) : nullptr;
        auto* p = static_cast<unsigned char*>(pool.Allocate(c.bytes));
        ASSERT_NE(p, nullptr);
        void* after = c.keepNeighbours ? pool.Allocate(64) : nullptr;
        std::memset(p, 0x5A, c.bytes);
        ASSERT_EQ(ResidentShare(p, c.bytes), 1.0);
        pool.Release(p);
        pool.GiveBackIdlePages();  // freed since the last pass: kept for now
        EXPECT_EQ(ResidentShare(p, c.bytes), 1.0);
        if (c.usedBetweenPasses) {
            ASSERT_EQ(pool.Allocate(c.bytes), p);
            std::memset(p, 0xA5, c.bytes);
        }
        pool.GiveBackIdlePages();
        EXPECT_EQ(Inspector::Check(pool), "");
        EXPECT_EQ(ResidentShare(p, c.bytes), c.givenBack ? 0.0 : 1.0);
        if (c.usedBetweenPasses) {
            EXPECT_EQ(p[0], 0xA5);
            EXPECT_EQ(p[c.bytes - 1], 0xA5);
            pool.Release(p);
        }
        // The same block serves again, its pages coming back as they are used.
        auto* again = static_cast<unsigned char*>(pool.Allocate(c.bytes));
        ASSERT_EQ(again, p);
        std::memset(again, 0xA5, c.bytes);
        EXPECT_EQ(again[0], 0xA5);
        EXPECT_EQ(again[c.bytes - 1], 0xA5);
        EXPECT_EQ(ResidentShare(again, c.bytes), 1.0);
        pool.Release(again);
        pool.Release(before);
        pool.Release(after);
        EXPECT_EQ(Inspector::Check(pool), "");
    }
}

// The block that ends a segment gives back the page that holds the segment's
// last bytes too, not only the pages that lie wholly inside the block.
TEST(MemServer, TheLastPageOfAFreeSegmentGoesBackToo) {
    MemServer pool;
    const std::size_t whole = kFirstBlockCells * kCell;
    auto* p = static_cast<unsigned char*>(pool.Allocate(whole));
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(Inspector::SegmentCount(pool), 1u);
    std::memset(p, 0x5A, whole);
    ASSERT_TRUE(PageResident(p + whole - 1));
    pool.Release(p);
    pool.GiveBackIdlePages();
    pool.GiveBackIdlePages();
    EXPECT_FALSE(PageResident(p + whole - 1));
    EXPECT_EQ(ResidentShare(p, whole), 0.0);
}

TEST(ContainerAllocator, RefusesOversizedRequestsBeforeArithmetic) {
    ContainerAllocator<std::uint64_t> a;
    // 4 GiB worth of elements would wrap a 32-bit byte count into a tiny block.
    EXPECT_THROW(a.allocate(std::size_t{1} << 29), std::bad_alloc);
    EXPECT_THROW(a.allocate(a.max_size() + 1), std::bad_alloc);
    // This many 8-byte elements comes to about twice SIZE_MAX bytes, so the multiplication itself
    // would overflow.
    EXPECT_THROW(a.allocate(SIZE_MAX / 4), std::bad_alloc);
    std::uint64_t* p = a.allocate(4);
    ASSERT_NE(p, nullptr);
    a.deallocate(p, 4);
    int foreign = 0;
    ContainerAllocator<int> b;
    // Release on the pool throws for an address outside its segments, so the allocator has to keep
    // that exception from escaping.
    EXPECT_NO_THROW(b.deallocate(&foreign, 1));  // deallocate never throws
    EXPECT_TRUE(a == b);
}

TEST(ContainerAllocator, StandardContainersLiveInTheProcessPool) {
    // Taken as a baseline because the count is shared by the whole process and need not be zero
    // here.
    std::uint32_t refsBefore = MemServerHolder::UseCount();
    {
        std::map<int, int, std::less<int>, ContainerAllocator<std::pair<const int, int>>> m;
        std::deque<int, ContainerAllocator<int>> d;
        for (int i = 0; i < 1000; ++i) {
            m[i] = i;
            d.push_back(i);
        }
        EXPECT_GT(MemServerHolder::UseCount(), refsBefore);
        EXPECT_EQ(Inspector::Check(*GetMemServer()), "");
        int sum = 0;
        for (auto& [k, v] : m) sum += v;
        EXPECT_EQ(sum, 999 * 1000 / 2);
    }
    // Both containers have been destroyed at the closing brace, so the references they took must
    // be gone.
    EXPECT_EQ(MemServerHolder::UseCount(), refsBefore);
    EXPECT_EQ(Inspector::Check(*GetMemServer()), "");
    EXPECT_EQ(GetMemServer(), MemServerHolder::Get());
}

}  // namespace
}  // namespace Sorn_Engine_ns
