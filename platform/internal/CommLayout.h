// Byte layouts of the communication system's shared objects: the name table,
// the stream table (both fixed formats shared with every process of a run)
// and the sync area of our own (table lock, slot events, doorbells).
#pragma once

#include <cstddef>
#include <cstdint>

namespace Sorn_Sys::internal {

inline constexpr unsigned kCommSlots = 64;       // slot 0 is never used
inline constexpr unsigned kCommRingSize = 4096;  // at most 4095 bytes in flight
inline constexpr std::uint16_t kCommRingMask = 0x0FFF;

// 132 zero-terminated, zero-padded texts of 32 bytes.
inline constexpr unsigned kNameEntries = 132;
inline constexpr unsigned kNameEntrySize = 32;
struct NameTable {
    char entry[kNameEntries][kNameEntrySize];
};
static_assert(sizeof(NameTable) == 4224);

enum NameEntry : unsigned {
    kNameStreamTable = 0,
    kNameTableLock = 1,
    kNameModuleTemplate = 2,
    kNameAsc = 3,
    kNameFirstSlotEvent = 4,  // reader of slot s at 4 + 2s, writer at 5 + 2s
};

struct StreamRecord {
    std::uint32_t sequence;    // never 0 for a slot in use; larger = newer
    std::uint16_t target;      // the module that reads
    std::uint16_t readIndex;   // ring position of the last byte read
    std::uint16_t writer;      // the module that writes
    std::uint16_t writeIndex;  // ring position of the next byte to write
    std::uint8_t readerState;
    std::uint8_t writerState;
    std::uint16_t zero;
};
static_assert(sizeof(StreamRecord) == 16);
static_assert(offsetof(StreamRecord, sequence) == 0);
static_assert(offsetof(StreamRecord, target) == 4);
static_assert(offsetof(StreamRecord, readIndex) == 6);
static_assert(offsetof(StreamRecord, writer) == 8);
static_assert(offsetof(StreamRecord, writeIndex) == 10);
static_assert(offsetof(StreamRecord, readerState) == 12);
static_assert(offsetof(StreamRecord, writerState) == 13);

struct StreamTable {
    StreamRecord record[kCommSlots];
    std::uint32_t sequenceCounter;  // raised atomically for every new stream
    std::uint16_t lastSlot;         // last stream slot handed out
    std::uint16_t lastModule;       // last module id handed out
    std::uint8_t ring[kCommSlots][kCommRingSize];
};
static_assert(sizeof(StreamTable) == 263176);
static_assert(offsetof(StreamTable, sequenceCounter) == 1024);
static_assert(offsetof(StreamTable, lastSlot) == 1028);
static_assert(offsetof(StreamTable, lastModule) == 1030);
static_assert(offsetof(StreamTable, ring) == 1032);

// The two event words of a slot (index: 0 reader, 1 writer), one cache line
// per slot so that busy streams do not slow each other. `cpu` tells the
// peer whether spinning can pay: 1 + the CPU the side's thread last worked
// on the stream from, that thread's tag, and a bit while it sleeps in one of
// our waits (CommFutex.h); 0 while the side has not begun. A hint only:
// nothing but the length of a spin depends on it.
struct alignas(64) SlotEvents {
    std::uint32_t word[2];
    std::uint32_t cpu[2];
    // The lock-owner id of the process that holds each side: the writer's,
    // stored when it opens the stream; the reader's, when it accepts it. The
    // table's shares per process count by it (ThisCommSystem.cpp).
    std::uint16_t owner[2];
};

// Everything the kernel objects of a run stood for that is not a table
// format: the table lock, the slot events and one doorbell per module id
// (bit 0: a waiter sleeps on it; the bits above count the streams that
// CreateStreamWriter offered to the module).
//
// The table lock is one futex word whose every value is plain data: 0 free,
// else the holder's lock-owner id (bits 0-15, alive while its process holds
// the lock file's byte kLockOwnerBase + id) and kTableLockWaiters when some
// process sleeps on it. Nothing in it is ever followed as a pointer, so a
// corrupt word can at worst make a wait time out.
inline constexpr std::uint32_t kSyncMagic = 0x536F6E43;  // "CnoS"
inline constexpr std::uint32_t kSyncVersion = 4;
inline constexpr std::uint32_t kTableLockOwnerMask = 0xFFFF;
inline constexpr std::uint32_t kTableLockWaiters = 0x80000000u;
struct SyncArea {
    std::uint32_t magic;
    std::uint32_t version;
    alignas(64) std::uint32_t tableLock;
    SlotEvents slot[kCommSlots];
    alignas(64) std::uint32_t bell[65536];
    // The lock-owner id of the process that holds each module id (stored by
    // CreateModule): streams offered to a module count against that process.
    std::uint16_t moduleOwner[65536];
};

// Byte offsets in the run's lock file: byte `id` is held by the process that
// holds module `id`; the byte of a slot side by the process that created the
// side's event.
inline constexpr long kSlotEventLockBase = 0x10000;
constexpr long SlotEventLockByte(unsigned slot, unsigned side) { return kSlotEventLockBase + 2 * slot + side; }
// Byte kLockOwnerBase + id is held by the process whose table-lock owner id is `id`.
inline constexpr long kLockOwnerBase = 0x20000;

// Every byte that enters a ring is stored as (b ^ kScrambleXor) + kScrambleAdd.
inline constexpr std::uint8_t kScrambleXor = 0xA5;
inline constexpr std::uint8_t kScrambleAdd = 0x3B;

}  // namespace Sorn_Sys::internal
