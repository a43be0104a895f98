// The engine's memory pool: every engine object, command, name and container
// node lives here rather than in the general heap.
//
// The pool takes segments of whole 256 KB units from a segment source (the
// process heap by default), tiles them with blocks of 16-byte cells, serves the
// smallest free block that fits (splitting off what is left), and merges free
// neighbours when a block comes back. Segments are never given back; the
// pages of free blocks are (GiveBackIdlePages). Every payload is 16-byte
// aligned. See doc/design/MemServer.md for the layout.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Sorn_Engine_ns {

namespace pool_detail {
struct SegmentHeader;
struct BlockHeader;
struct PoolState;
class Inspector;
}  // namespace pool_detail

// Where a pool gets its segments. Production uses the process heap; tests
// inject a source that runs dry to exercise exhaustion. `allocate` must return
// 16-byte aligned memory or null.
struct SegmentSource {
    void* (*allocate)(std::size_t bytes, void* context) = nullptr;
    void (*free)(void* segment, void* context) = nullptr;
    void* context = nullptr;
    // Bytes past each segment's end that belong to the same allocation: the
    // pool may give back their pages with those of the segment's last block.
    std::size_t roomAfter = 0;
};

struct MemFigures {
    std::uint64_t total = 0;        // bytes obtained from the segment source
    std::uint64_t free = 0;         // bytes held by free blocks, headers included
    std::uint64_t largestFree = 0;  // payload bytes of the largest free block
};

class MemServer {
public:
    static constexpr std::size_t kCellBytes = 16;
    static constexpr std::size_t kBlockHeaderBytes = 48;    // three cells
    static constexpr std::size_t kSegmentHeaderBytes = 48;
    static constexpr std::size_t kSegmentUnit = 0x40000;   // 256 KB
    // Largest segment the source is asked for; it stays below 4 GiB so that a
    // segment size always fits the platform heap's 32-bit byte count.
    static constexpr std::size_t kMaxSegmentBytes = 0xFFFC0000u;
    // Largest request served; anything above gives null before any size
    // arithmetic, so a huge request can never wrap into a small block.
    static constexpr std::size_t kMaxRequest =
        kMaxSegmentBytes - kSegmentHeaderBytes - kBlockHeaderBytes;

    // A pool on the process heap.
    MemServer();
    // A pool on an injected segment source (tests).
    explicit MemServer(SegmentSource source);
    // Gives every segment back to its source. The process pool is never
    // destroyed; only pools made for tests are.
    ~MemServer();
    MemServer(const MemServer&) = delete;
    MemServer& operator=(const MemServer&) = delete;

    // A 16-byte aligned payload of at least `bytes` bytes, or null when the
    // request is above kMaxRequest or the source refuses a new segment.
    void* Allocate(std::size_t bytes) noexcept;

    // Gives back the block whose payload contains `p` (any address inside the
    // payload releases the whole block). Null, an address in a header and an
    // address of a block that is already free do nothing. Throws the C string
    // "MemServer Asked to free space it doesn't own" for an address outside
    // every segment and "MemServer Combine Free Space Error" when the block
    // links show corruption.
    void Release(void* p);

    // Gives back to the kernel the pages of every free block that has stayed
    // free since the previous call (whole pages of blocks of at least 16 KB;
    // the blocks stay the pool's and their pages read as zero when used
    // again), and marks the blocks freed since then for the next call. Called
    // on a period, it returns what stays free for a whole period and keeps
    // what comes and goes faster resident.
    void GiveBackIdlePages();

    MemFigures GetFigures() const;

private:
    friend class pool_detail::Inspector;  // consistency checks in tests
    pool_detail::PoolState* state_;
};

// The process's one pool, created on first use and never replaced, so blocks
// handed out earlier always go back to the pool they came from.
class MemServerHolder {
public:
    static void Acquire() noexcept;
    static void Release() noexcept;
    // The process pool; null only when it cannot be created.
    static MemServer* Get() noexcept;
    static std::uint32_t UseCount() noexcept;
};

// Get() for callers that hold no reference of their own.
MemServer* GetMemServer() noexcept;

}  // namespace Sorn_Engine_ns
