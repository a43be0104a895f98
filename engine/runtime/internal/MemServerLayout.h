// Headers and shared state of the memory pool, for the pool itself and for the
// consistency checks of its tests.
#pragma once

#include "engine/runtime/MemServer.h"
#include "engine/runtime/internal/PoolTree.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace Sorn_Engine_ns::pool_detail {

struct SegmentHeader {
    SegmentHeader* higher;
    SegmentHeader* lower;
    SegmentHeader* parent;
    std::uint64_t span;  // bytes covered by the segment's blocks
    std::int8_t height;
    std::uint8_t unused[15];

    char* BlockArea() { return reinterpret_cast<char*>(this) + MemServer::kSegmentHeaderBytes; }
    char* BlockAreaEnd() { return BlockArea() + span; }
};
static_assert(sizeof(SegmentHeader) == MemServer::kSegmentHeaderBytes);

enum class BlockState : std::uint8_t { Free = 0x5A, Used = 0xA5 };

// The whole pages of a free block's payload: given back to the kernel (and
// not written since), resident and freed since the last pass that gives
// pages back, or resident and free since before that pass (idle: the next
// pass gives them back).
enum class FreePages : std::uint8_t { GivenBack = 0, Fresh = 1, Idle = 2 };

struct BlockHeader {
    BlockHeader* higher;
    BlockHeader* lower;
    BlockHeader* parent;
    BlockHeader* previous;  // physically preceding block of the segment, or null
    std::uint32_t cells;    // payload cells
    std::int8_t height;
    BlockState state;
    std::uint8_t last;      // 1 when the block ends its segment's block area
    FreePages pages;        // of a free block: whether its pages are resident
    std::uint8_t unused[8];

    char* Payload() { return reinterpret_cast<char*>(this) + MemServer::kBlockHeaderBytes; }
    char* End() { return Payload() + std::size_t{cells} * MemServer::kCellBytes; }
    std::size_t Bytes() const { return std::size_t{cells} * MemServer::kCellBytes; }
};
static_assert(sizeof(BlockHeader) == MemServer::kBlockHeaderBytes);

constexpr std::size_t kHeaderCells = MemServer::kBlockHeaderBytes / MemServer::kCellBytes;

// The pool's lock. It is held for a few tree steps only, so a thread that
// finds it taken retries briefly before sleeping in the kernel: under
// contention that spares most of the sleep and wake-up round trips.
class PoolMutex {
public:
    void lock() {
        for (int i = 0; i < 100; ++i) {
            if (mutex_.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        mutex_.lock();
    }
    void unlock() { mutex_.unlock(); }

private:
    std::mutex mutex_;
};

struct PoolState {
    SegmentSource source;
    std::atomic<std::uint64_t> total{0};
    std::atomic<std::uint64_t> freeBytes{0};
    PoolTree<SegmentHeader> segments;
    PoolTree<BlockHeader> freeBlocks;
    PoolTree<BlockHeader> usedBlocks;
    mutable PoolMutex mutex;  // innermost lock of the engine
    // A free block may be fresh or idle: the next pass has work (MemServer.cpp).
    bool pagesToAge = false;
};

// Test access to a pool's structure.
class Inspector {
public:
    struct Block {
        const void* payload;
        std::size_t bytes;
        bool used;
    };
    // Every block of every segment, segments in address order.
    static std::vector<Block> Blocks(const MemServer& pool);
    // Empty when the pool is consistent, else a description of the first fault:
    // blocks tile their segments, previous links match, no two free blocks are
    // neighbours, each tree holds exactly its blocks in order and stays balanced.
    static std::string Check(const MemServer& pool);
    static std::size_t SegmentCount(const MemServer& pool);
};

}  // namespace Sorn_Engine_ns::pool_detail
