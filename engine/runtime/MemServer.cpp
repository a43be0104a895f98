#include "engine/runtime/MemServer.h"

#include "engine/runtime/internal/MemServerLayout.h"
#include "platform/SysUtil.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <new>
#include <set>


namespace Sorn_Engine_ns {

using pool_detail::BlockHeader;
using pool_detail::BlockState;
using pool_detail::FreePages;
using pool_detail::kHeaderCells;
using pool_detail::PoolState;
using pool_detail::SegmentHeader;

namespace {

constexpr const char* kNotOwned = "MemServer Asked to free space it doesn't own";
constexpr const char* kCombineError = "MemServer Combine Free Space Error";

std::uintptr_t PageBytes() {
    static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    return page;
}

// A segment from the heap comes with a page more: the heap's block starts a
// few bytes into a page, so the segment's last bytes lie in a page of their
// own, which then belongs wholly to the segment's allocation and goes back
// with the segment's last block (otherwise it would stay resident for every
// segment that was ever full). Segment sizes never pass kMaxSegmentBytes, so
// a page more still fits the heap's 32 bits.
void* HeapAllocate(std::size_t bytes, void*) {
    return Sorn_Sys::Alloc(static_cast<unsigned>(bytes + PageBytes()));
}
void HeapFree(void* p, void*) { Sorn_Sys::Free(p); }

bool ByAddress(const void* a, const void* b) { return a < b; }

// The figures change only under the pool's mutex and are read without it, so
// they need atomic loads and stores but no read-modify-write (a locked
// instruction each, on every allocation and release).
void AddToFigure(std::atomic<std::uint64_t>& figure, std::uint64_t bytes) {
    figure.store(figure.load(std::memory_order_relaxed) + bytes, std::memory_order_relaxed);
}
void SubtractFromFigure(std::atomic<std::uint64_t>& figure, std::uint64_t bytes) {
    figure.store(figure.load(std::memory_order_relaxed) - bytes, std::memory_order_relaxed);
}

bool BySizeThenAddress(const BlockHeader* a, const BlockHeader* b) {
    if (a->cells != b->cells) return a->cells < b->cells;
    return a < b;
}

auto FreeOrder = [](const BlockHeader* a, const BlockHeader* b) { return BySizeThenAddress(a, b); };
auto AddressOrder = [](const auto* a, const auto* b) { return ByAddress(a, b); };

// Free memory gives its pages back to the kernel, so that the engine's
// resident memory follows what it holds rather than the most it ever held: a
// burst of large scripts no longer keeps its peak resident for the rest of
// the run, and neither do the free runs between the few blocks that stay.
// Pages go back only once they have stayed free for a whole period between
// two calls of GiveBackIdlePages (the engine's scheduling loop makes one
// every half second): a block that keeps coming and going (a temporary list
// every tick, a deque that fills and drains) keeps its pages and pays no
// system call and no page faults for them, whatever its size.
constexpr std::size_t kGiveBackRunBytes = 16u << 10;

void DiscardPages(const PoolState& s, BlockHeader* b) {
    const std::uintptr_t page = PageBytes();
    const auto start = reinterpret_cast<std::uintptr_t>(b->Payload());
    // The last block of a segment may take the room after the segment along.
    const auto end = reinterpret_cast<std::uintptr_t>(b->End()) + (b->last ? s.source.roomAfter : 0);
    const std::uintptr_t from = (start + page - 1) & ~(page - 1);
    const std::uintptr_t to = end & ~(page - 1);
    // A free block's contents mean nothing, so pages that read as zero on
    // their next use are fine; a refusal only leaves them resident.
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
    b->pages = FreePages::GivenBack;
}

// The segment whose block area contains p, or null.
SegmentHeader* FindSegment(const PoolState& s, const char* p) {
    SegmentHeader* n = s.segments.root;
    while (n) {
        if (p < n->BlockArea()) n = n->lower;
        else if (p >= n->BlockAreaEnd()) n = n->higher;
        else return n;
    }
    return nullptr;
}

// The used block whose payload contains p, or null.
BlockHeader* FindUsed(const PoolState& s, const char* p) {
    BlockHeader* n = s.usedBlocks.root;
    while (n) {
        if (reinterpret_cast<const char*>(n) <= p) {
            // Blocks do not overlap: the used block starting at or below p that
            // reaches past p is the only one that can hold it (p may still be
            // in its header).
            if (p < n->End()) return p >= n->Payload() ? n : nullptr;
            n = n->higher;
        } else {
            n = n->lower;
        }
    }
    return nullptr;
}

// The smallest free block with at least `cells` cells, the lowest address
// among blocks of that size.
BlockHeader* BestFit(const PoolState& s, std::uint32_t cells) {
    BlockHeader* n = s.freeBlocks.root;
    BlockHeader* best = nullptr;
    while (n) {
        if (n->cells >= cells) {
            best = n;
            n = n->lower;
        } else {
            n = n->higher;
        }
    }
    return best;
}

// The block right after b in its segment, or null when b is the segment's last.
// The flag spares a segment search on every allocation and release.
BlockHeader* FollowingBlock(BlockHeader* b) {
    return b->last ? nullptr : reinterpret_cast<BlockHeader*>(b->End());
}

std::size_t SegmentBytesFor(std::size_t cells) {
    std::size_t need = MemServer::kSegmentHeaderBytes + MemServer::kBlockHeaderBytes +
                       cells * MemServer::kCellBytes;
    return (need + MemServer::kSegmentUnit - 1) / MemServer::kSegmentUnit * MemServer::kSegmentUnit;
}

// Takes a new segment from the source and returns its single block, or null.
BlockHeader* AddSegment(PoolState& s, std::size_t cells) {
    std::size_t bytes = SegmentBytesFor(cells);
    void* raw = s.source.allocate(bytes, s.source.context);
    if (!raw) return nullptr;
    if (reinterpret_cast<std::uintptr_t>(raw) % MemServer::kCellBytes != 0) {
        // A misaligned segment would misalign every payload: treat as refused.
        s.source.free(raw, s.source.context);
        return nullptr;
    }
    auto* segment = static_cast<SegmentHeader*>(raw);
    *segment = SegmentHeader{};
    auto* block = reinterpret_cast<BlockHeader*>(segment->BlockArea());
    *block = BlockHeader{};
    block->cells = static_cast<std::uint32_t>(
        (bytes - MemServer::kSegmentHeaderBytes) / MemServer::kCellBytes - kHeaderCells);
    block->state = BlockState::Free;
    block->last = 1;
    block->pages = FreePages::Fresh;  // the heap may hand out memory that was written before
    segment->span = (std::size_t{block->cells} + kHeaderCells) * MemServer::kCellBytes;
    AddToFigure(s.total, bytes);
    s.segments.Insert(segment, AddressOrder);
    return block;
}

void AddFree(PoolState& s, BlockHeader* b) {
    b->state = BlockState::Free;
    s.freeBlocks.Insert(b, FreeOrder);
    AddToFigure(s.freeBytes, b->Bytes() + MemServer::kBlockHeaderBytes);
}


}  // namespace

MemServer::MemServer() : MemServer(SegmentSource{HeapAllocate, HeapFree, nullptr, PageBytes()}) {}

MemServer::MemServer(SegmentSource source) : state_(new PoolState) { state_->source = source; }

MemServer::~MemServer() {
    // Collect first: freeing a segment destroys the tree links inside it.
    std::vector<SegmentHeader*> all;
    for (auto* g = pool_detail::PoolTree<SegmentHeader>::First(state_->segments.root); g;
         g = pool_detail::PoolTree<SegmentHeader>::Next(g))
        all.push_back(g);
    for (SegmentHeader* g : all) state_->source.free(g, state_->source.context);
    delete state_;
}

void* MemServer::Allocate(std::size_t bytes) noexcept {
    if (bytes > kMaxRequest) return nullptr;
    std::size_t need = bytes == 0 ? 1 : (bytes + kCellBytes - 1) / kCellBytes;
    PoolState& s = *state_;
    std::lock_guard lock(s.mutex);

    BlockHeader* chosen = BestFit(s, static_cast<std::uint32_t>(need));
    const bool inFreeTree = chosen != nullptr;
    if (!chosen) {
        chosen = AddSegment(s, need);
        if (!chosen) return nullptr;
    }

    // Split when the rest holds a header and at least one payload cell.
    std::size_t rest = chosen->cells - need;
    BlockHeader* split = nullptr;
    if (rest >= kHeaderCells + 1) {
        split = reinterpret_cast<BlockHeader*>(chosen->Payload() + need * kCellBytes);
        *split = BlockHeader{};
        split->previous = chosen;
        split->cells = static_cast<std::uint32_t>(rest - kHeaderCells);
        split->state = BlockState::Free;
        split->last = chosen->last;
        split->pages = chosen->pages;
        if (BlockHeader* after = FollowingBlock(split)) after->previous = split;
    }

    if (inFreeTree) {
        const std::uint64_t chosenBytes = chosen->Bytes() + kBlockHeaderBytes;
        if (!split) {
            s.freeBlocks.Erase(chosen);
            SubtractFromFigure(s.freeBytes, chosenBytes);
        } else {
            // The rest is smaller than the chosen block, so it sorts below every
            // block above it; when it also sorts above the block below, it takes
            // the chosen block's place in the tree as it is (the usual case:
            // carving map nodes off a large tail block).
            BlockHeader* below = pool_detail::PoolTree<BlockHeader>::Prev(chosen);
            if (!below || BySizeThenAddress(below, split)) {
                s.freeBlocks.Substitute(chosen, split);
            } else {
                s.freeBlocks.Erase(chosen);
                s.freeBlocks.Insert(split, FreeOrder);
            }
            SubtractFromFigure(s.freeBytes, chosenBytes - (split->Bytes() + kBlockHeaderBytes));
        }
    } else if (split) {
        AddFree(s, split);
    }
    if (split) {
        chosen->cells = static_cast<std::uint32_t>(need);
        chosen->last = 0;
    }
    chosen->state = BlockState::Used;
    // A used physical neighbour is the chosen block's neighbour in the used
    // tree too (nothing lies between them), so the block links in beside it;
    // carving from a tail block behind the last allocation is the usual case.
    BlockHeader* before = chosen->previous;
    BlockHeader* after = FollowingBlock(chosen);
    if (before && before->state == BlockState::Used) s.usedBlocks.InsertAfter(chosen, before);
    else if (after && after->state == BlockState::Used) s.usedBlocks.InsertBefore(chosen, after);
    else s.usedBlocks.Insert(chosen, AddressOrder);
    return chosen->Payload();
}

namespace {

// A free block whose key grew in place (a merge made it larger) moves only
// when it now sorts above the block that followed it in the free tree.
void Regrown(PoolState& s, BlockHeader* b, BlockHeader* above) {
    if (above && !BySizeThenAddress(b, above)) {
        s.freeBlocks.Erase(b);
        s.freeBlocks.Insert(b, FreeOrder);
    }
}

}  // namespace

void MemServer::Release(void* p) {
    if (!p) return;
    const char* where = static_cast<const char*>(p);
    PoolState& s = *state_;
    const char* fault = nullptr;
    {
        std::lock_guard lock(s.mutex);
        BlockHeader* b = FindUsed(s, where);
        if (!b) {
            // Inside a segment but in no used block (a header, a block already
            // free) does nothing; outside every segment is a caller's fault.
            if (!FindSegment(s, where)) fault = kNotOwned;
        } else {
            s.usedBlocks.Erase(b);
            const std::uint64_t released = b->Bytes() + kBlockHeaderBytes;
            BlockHeader* next = FollowingBlock(b);
            bool mergeNext = false;
            if (next && next->state == BlockState::Free) {
                if (next->previous != b) fault = kCombineError;
                else mergeNext = true;
            }
            BlockHeader* before = b->previous;
            bool mergeBefore = false;
            if (!fault && before && before->state == BlockState::Free) {
                if (before->End() != reinterpret_cast<char*>(b)) fault = kCombineError;
                else mergeBefore = true;
            }
            // The released pages are fresh; a neighbour that was idle already
            // keeps the merged block idle (its pages go back at the next
            // pass, these with them).
            const bool idle = (mergeBefore && before->pages == FreePages::Idle) ||
                              (mergeNext && next->pages == FreePages::Idle);
            using Tree = pool_detail::PoolTree<BlockHeader>;
            if (mergeNext && (mergeBefore || fault)) {
                // next disappears into b (and b into before, unless the links
                // are broken: then b stays out of both trees).
                s.freeBlocks.Erase(next);
                b->cells += next->cells + kHeaderCells;
                b->last = next->last;
                if (BlockHeader* after = FollowingBlock(b)) after->previous = b;
                if (fault) SubtractFromFigure(s.freeBytes, next->Bytes() + kBlockHeaderBytes);
            }
            if (!fault) {
                b->state = BlockState::Free;
                if (mergeBefore) {
                    BlockHeader* above = Tree::Next(before);
                    before->cells += b->cells + kHeaderCells;
                    before->last = b->last;
                    if (BlockHeader* after = FollowingBlock(before)) after->previous = before;
                    Regrown(s, before, above);
                } else if (mergeNext) {
                    // b grows over next and sorts above everything below next:
                    // it takes next's place unless it passes next's successor.
                    BlockHeader* above = Tree::Next(next);
                    b->cells += next->cells + kHeaderCells;
                    b->last = next->last;
                    if (BlockHeader* after = FollowingBlock(b)) after->previous = b;
                    if (!above || BySizeThenAddress(b, above)) {
                        s.freeBlocks.Substitute(next, b);
                    } else {
                        s.freeBlocks.Erase(next);
                        s.freeBlocks.Insert(b, FreeOrder);
                    }
                } else {
                    s.freeBlocks.Insert(b, FreeOrder);
                }
                AddToFigure(s.freeBytes, released);
                (mergeBefore ? before : b)->pages = idle ? FreePages::Idle : FreePages::Fresh;
                s.pagesToAge = true;
            }
        }
    }
    if (fault) throw fault;
}

void MemServer::GiveBackIdlePages() {
    PoolState& s = *state_;
    std::lock_guard lock(s.mutex);
    if (!s.pagesToAge) return;
    bool idleLeft = false;
    // The free tree is ordered by size: the walk from the largest block down
    // stops at the first one too small to be worth a system call.
    using Tree = pool_detail::PoolTree<BlockHeader>;
    for (BlockHeader* b = Tree::Last(s.freeBlocks.root); b && b->Bytes() >= kGiveBackRunBytes; b = Tree::Prev(b)) {
        if (b->pages == FreePages::Idle) {
            DiscardPages(s, b);
        } else if (b->pages == FreePages::Fresh) {
            b->pages = FreePages::Idle;
            idleLeft = true;
        }
    }
    s.pagesToAge = idleLeft;
}

MemFigures MemServer::GetFigures() const {
    MemFigures f;
    f.total = state_->total.load(std::memory_order_relaxed);
    f.free = state_->freeBytes.load(std::memory_order_relaxed);
    std::lock_guard lock(state_->mutex);
    if (BlockHeader* largest = pool_detail::PoolTree<BlockHeader>::Last(state_->freeBlocks.root))
        f.largestFree = largest->Bytes();
    return f;
}

// ---------------------------------------------------------------------------
// The process pool.

namespace {
constinit std::atomic<std::uint32_t> g_holderCount{0};
constinit std::atomic<MemServer*> g_pool{nullptr};
std::once_flag g_poolOnce;
}  // namespace

void MemServerHolder::Acquire() noexcept { g_holderCount.fetch_add(1, std::memory_order_relaxed); }

void MemServerHolder::Release() noexcept {
    // The pool outlives every reference: blocks may still be live when the
    // last reference goes, and they must go back to the pool they came from.
    std::uint32_t c = g_holderCount.load(std::memory_order_relaxed);
    while (c > 0 && !g_holderCount.compare_exchange_weak(c, c - 1, std::memory_order_relaxed)) {
    }
}

MemServer* MemServerHolder::Get() noexcept {
    if (MemServer* pool = g_pool.load(std::memory_order_acquire)) return pool;
    std::call_once(g_poolOnce, [] {
        // Never deleted: the pool lives for the whole process.
        g_pool.store(new (std::nothrow) MemServer(), std::memory_order_release);
    });
    return g_pool.load(std::memory_order_acquire);
}

std::uint32_t MemServerHolder::UseCount() noexcept {
    return g_holderCount.load(std::memory_order_relaxed);
}

MemServer* GetMemServer() noexcept { return MemServerHolder::Get(); }

// ---------------------------------------------------------------------------
// Test access.

namespace pool_detail {

std::vector<Inspector::Block> Inspector::Blocks(const MemServer& pool) {
    std::lock_guard lock(pool.state_->mutex);
    std::vector<Block> out;
    for (auto* g = PoolTree<SegmentHeader>::First(pool.state_->segments.root); g;
         g = PoolTree<SegmentHeader>::Next(g)) {
        for (char* at = g->BlockArea(); at < g->BlockAreaEnd();) {
            auto* b = reinterpret_cast<BlockHeader*>(at);
            out.push_back({b->Payload(), b->Bytes(), b->state == BlockState::Used});
            at = b->End();
        }
    }
    return out;
}

std::size_t Inspector::SegmentCount(const MemServer& pool) {
    std::lock_guard lock(pool.state_->mutex);
    std::size_t n = 0;
    for (auto* g = PoolTree<SegmentHeader>::First(pool.state_->segments.root); g;
         g = PoolTree<SegmentHeader>::Next(g))
        ++n;
    return n;
}

namespace {

// Checks links, heights and order of a tree; counts its nodes.
template <class Node, class Less>
std::string CheckTree(const Node* root, Less less, std::size_t& count, const char* name) {
    count = 0;
    if (root && root->parent) return std::string(name) + ": root has a parent";
    struct Walk {
        static int Height(const Node* n, std::string& err, std::size_t& count, const char* name) {
            if (!n) return 0;
            ++count;
            if (n->lower && n->lower->parent != n) err = std::string(name) + ": bad parent link";
            if (n->higher && n->higher->parent != n) err = std::string(name) + ": bad parent link";
            int l = Height(n->lower, err, count, name);
            int h = Height(n->higher, err, count, name);
            if (l - h > 1 || h - l > 1) err = std::string(name) + ": out of balance";
            int height = 1 + (l > h ? l : h);
            if (n->height != height) err = std::string(name) + ": stale height";
            return height;
        }
    };
    std::string err;
    Walk::Height(root, err, count, name);
    if (!err.empty()) return err;
    const Node* prev = nullptr;
    for (const Node* n = PoolTree<Node>::First(const_cast<Node*>(root)); n;
         n = PoolTree<Node>::Next(const_cast<Node*>(n))) {
        if (prev && !less(prev, n)) return std::string(name) + ": out of order";
        prev = n;
    }
    return {};
}

}  // namespace

std::string Inspector::Check(const MemServer& pool) {
    const PoolState& s = *pool.state_;
    std::lock_guard lock(s.mutex);
    std::size_t segments = 0, freeCount = 0, usedCount = 0;
    std::string err = CheckTree(s.segments.root, AddressOrder, segments, "segment tree");
    if (err.empty()) err = CheckTree(s.freeBlocks.root, FreeOrder, freeCount, "free tree");
    if (err.empty()) err = CheckTree(s.usedBlocks.root, AddressOrder, usedCount, "used tree");
    if (!err.empty()) return err;

    std::set<const BlockHeader*> inFree, inUsed;
    for (auto* b = PoolTree<BlockHeader>::First(s.freeBlocks.root); b; b = PoolTree<BlockHeader>::Next(b))
        inFree.insert(b);
    for (auto* b = PoolTree<BlockHeader>::First(s.usedBlocks.root); b; b = PoolTree<BlockHeader>::Next(b))
        inUsed.insert(b);

    std::size_t walkedFree = 0, walkedUsed = 0;
    std::uint64_t total = 0, freeBytes = 0;
    for (auto* g = PoolTree<SegmentHeader>::First(s.segments.root); g; g = PoolTree<SegmentHeader>::Next(g)) {
        total += g->span + MemServer::kSegmentHeaderBytes;
        BlockHeader* prev = nullptr;
        char* at = g->BlockArea();
        while (at < g->BlockAreaEnd()) {
            auto* b = reinterpret_cast<BlockHeader*>(at);
            if (reinterpret_cast<std::uintptr_t>(b->Payload()) % MemServer::kCellBytes)
                return "misaligned payload";
            if (b->previous != prev) return "previous link does not name the block before";
            if (b->cells == 0) return "block without payload";
            if ((b->last != 0) != (b->End() == g->BlockAreaEnd())) return "last-block flag is wrong";
            if (b->state == BlockState::Free) {
                if (!inFree.count(b)) return "free block missing from the free tree";
                if (prev && prev->state == BlockState::Free) return "two free neighbours";
                ++walkedFree;
                freeBytes += b->Bytes() + MemServer::kBlockHeaderBytes;
            } else if (b->state == BlockState::Used) {
                if (!inUsed.count(b)) return "used block missing from the used tree";
                ++walkedUsed;
            } else {
                return "block with a bad state";
            }
            prev = b;
            at = b->End();
        }
        if (at != g->BlockAreaEnd()) return "blocks do not tile their segment";
    }
    if (walkedFree != freeCount) return "free tree holds blocks outside the segments";
    if (walkedUsed != usedCount) return "used tree holds blocks outside the segments";
    if (total != s.total.load()) return "total does not match the segments";
    if (freeBytes != s.freeBytes.load()) return "free figure does not match the free blocks";
    return {};
}

}  // namespace pool_detail

}  // namespace Sorn_Engine_ns
