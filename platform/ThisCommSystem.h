// The shared-memory communication system between the processes of one
// machine: modules (endpoints with a 16-bit id), streams (one-way byte pipes
// from one module to another through one of 63 slots of a shared table) and
// packets (the bytes moved through a stream's 4096-byte ring).
//
// The server (the router's process) creates the shared objects of a run and
// holds module 1; clients only open what a running server made. Every
// process has one controller, made on first use and kept until it ends.
//
// Module and stream arguments on the stream operations name the stream's
// target module (the module that reads). A process acts only on what it
// holds: it writes only as a module it created, and only the process that
// opened a stream (its writer) or accepted it (its reader) can move bytes
// through that side or end it.
//
// Failures while the controller is made (no server running, objects that do
// not pass the access checks) are thrown as C strings (const char*) by
// Create and by the operations that make the controller on first use;
// CreateStreamWriter and WaitForNewStream_ID give 0 instead, WritePacket and
// ReadPacket give InternalError.
#pragma once

#include "platform/Export.h"
#include "platform/StatusCode.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Sorn_Sys {

// One element of the module list of WaitForNewStream_ID, sorted by ascending
// ModuleId. Everything after the id belongs to the caller; on a 64-bit build
// User is pointer-sized, so an entry is 16 bytes (8 on the original 32-bit
// layout).
struct Module_ID_Entry {
    std::uint16_t ModuleId = 0;
    std::uint16_t Spare = 0;
    void* User = nullptr;
};
static_assert(offsetof(Module_ID_Entry, ModuleId) == 0, "module id comes first");

}  // namespace Sorn_Sys

class SORN_PLATFORM_API ThisCommSystem {
public:
    // Side states of a stream slot (both sides).
    enum SideState : std::uint8_t {
        SideFree = 0,
        SideOffered = 1,
        SideActive = 2,
        SideReleased = 3,
        SideCancelled = 4,
    };

    static constexpr std::uint16_t kServerModule = 1;
    static constexpr std::uint16_t kMaxStreams = 63;  // usable slots 1 to 63
    static constexpr std::uint32_t kRingSize = 4096;
    static constexpr std::uint32_t kInfinite = 0xFFFFFFFF;
    // Streams offered to one target and not yet accepted, at most: a module
    // that never reads (stopped, or hostile) cannot take the whole table.
    // The server, which every client writes to, may have more waiting.
    static constexpr unsigned kMaxOfferedPerTarget = 8;
    static constexpr unsigned kMaxOfferedToServer = 32;
    // Shares of one process (counted by its lock-owner id, whatever modules
    // it has), so that no process can hold so much of the table or of the
    // server's queue that others are refused: stream sides it writes (opened,
    // not yet ended); sides it reads (accepted, or offered to one of its
    // modules); streams of its waiting for the server. A writer past its own
    // share, or to a process that reads its share, waits as for a full table
    // (the server fails at once instead). The server's own process has none
    // of these limits (it writes to everyone).
    static constexpr unsigned kMaxWritingPerProcess = 16;
    static constexpr unsigned kMaxReadingPerProcess = 24;
    static constexpr unsigned kMaxOfferedToServerPerProcess = 8;

    // A cancel of one's own for WaitForNewStream_ID (manual reset): a wait
    // given this event returns 0 once it is set and resets it as it returns;
    // the process-wide CancelWaitForNewStream_ID does not touch it. Lives in
    // process memory; the owner keeps it alive while waits use it.
    class SORN_PLATFORM_API CancelEvent {
    public:
        CancelEvent() = default;
        CancelEvent(const CancelEvent&) = delete;
        CancelEvent& operator=(const CancelEvent&) = delete;
        // Sets the event and wakes every wait that uses it.
        void Set();
        void Reset();
        bool IsSet() const { return (m_word.load(std::memory_order_acquire) & 1) != 0; }

    private:
        friend class ThisCommSystem;
        // Bit 0: set. The bits above count the Sets, so that a wait that was
        // asleep when the event was set returns even if another wait has
        // reset it first.
        std::atomic<std::uint32_t> m_word{0};
    };

    // What the slot of a stream holds now (a snapshot: the slot may be ended
    // and reused at any time, which a new Sequence shows).
    struct StreamInfo {
        std::uint32_t Sequence = 0;      // never 0 for a slot in use; larger = newer
        std::uint16_t WriterModule = 0;  // the module that opened the stream
        std::uint16_t TargetModule = 0;  // the module that reads
        std::uint8_t ReaderState = 0;    // SideState values
        std::uint8_t WriterState = 0;
    };

    // A new facade. The first Create of a process (or the first operation)
    // makes the process's controller: with `server` true this process
    // publishes a new run (fresh object names, the previous run's objects
    // removed) and holds module 1; a client opens the running server's
    // objects. Throws the C string of the failure.
    static ThisCommSystem* Create(bool server);
    // Deletes the facade; the controller, the modules and the streams of the
    // process stay.
    void Release();

    // ---- Modules ----
    // A new module id held by this process (never 0 or 1), trying the ids
    // after the last one handed out by any process; 0 when none is free.
    std::uint16_t CreateModule() const;
    // Gives up a module this process holds; ids it does not hold are ignored.
    void ReleaseModule(std::uint16_t id);
    // True while some process holds the module (the server holds module 1).
    bool IsModuleLive(std::uint16_t id) const;

    // ---- Streams ----
    // Opens a stream from `from` (a module this process holds) to `to` and
    // offers it to `to`'s process. Both must live, else 0 at once; 0 at once
    // too while `to` has its most offered streams (kMaxOfferedPerTarget) or
    // its process reads its share. When no slot is free, or this process
    // writes its share (or has its share waiting for the server), tries again
    // every 2 ms until `ms` (at least 64) passed; 0 then. Never throws.
    std::uint16_t CreateStreamWriter(std::uint16_t from, std::uint16_t to, std::uint32_t ms) const;
    // Accepts the offered stream as reader; `module` must be its target and a
    // module this process holds.
    bool CreateStreamReader(std::uint16_t module, std::uint16_t stream) const;
    // The oldest stream offered to any module of the list, or 0 after `ms`
    // or once the cancel event is set. `count` in: list entries (set to 0 at
    // once); out: index of the entry whose module is the target. Never throws.
    // A wait for one module (the forms without a list) takes that module's
    // streams before the list waits of this process: while it runs, they
    // leave the module's offers to it and its doorbell does not wake them.
    std::uint16_t WaitForNewStream_ID(const Sorn_Sys::Module_ID_Entry* list, std::uint32_t& count,
                                      std::uint32_t ms) const;
    std::uint16_t WaitForNewStream_ID(std::uint16_t module, std::uint32_t ms) const;
    // The same, ended by `cancel` instead of the process's cancel event.
    std::uint16_t WaitForNewStream_ID(const Sorn_Sys::Module_ID_Entry* list, std::uint32_t& count,
                                      std::uint32_t ms, CancelEvent& cancel) const;
    std::uint16_t WaitForNewStream_ID(std::uint16_t module, std::uint32_t ms, CancelEvent& cancel) const;
    // Sets the process's cancel event: every waiting WaitForNewStream_ID of
    // this process that uses it returns 0.
    void CancelWaitForNewStream_ID();
    // A wait for one module that starts before the call that waits: a caller
    // that sends a request and then waits for `module`'s answer begins it
    // before it sends, so that an early answer does not wake the list waits
    // either. Between the two, the module's offers are left to the waits for
    // it alone: a thread of this process must wait for `module` soon. False
    // (and nothing to end) while this process has no communication system.
    static bool BeginSoleWait(std::uint16_t module);
    static void EndSoleWait(std::uint16_t module);

    // End one side of a stream: release is the normal end (the reader may
    // drain what is left), cancel abandons it. `module` is the stream's
    // target; a side this process does not hold, or an invalid slot, is
    // ignored. The process that holds the target may also cancel the reader
    // side of a stream offered to it without accepting it (a refusal).
    void ReleaseStreamWriter(std::uint16_t module, std::uint16_t stream) const;
    void CancelStreamWriter(std::uint16_t module, std::uint16_t stream) const;
    void ReleaseStreamReader(std::uint16_t module, std::uint16_t stream) const;
    void CancelStreamReader(std::uint16_t module, std::uint16_t stream) const;
    // The slot's target is `module` and its writer (reader) side is held by a
    // living process.
    bool IsStreamWriterLive(std::uint16_t module, std::uint16_t stream) const;
    bool IsStreamReaderLive(std::uint16_t module, std::uint16_t stream) const;
    // False for an invalid slot (0 or above 63).
    bool GetStreamInfo(std::uint16_t stream, StreamInfo& out) const;
    // Streams offered to `target` and not yet accepted (a snapshot).
    unsigned CountOfferedStreams(std::uint16_t target) const;
    // True while `target` has as many offered streams as it may have, or its
    // process reads its share: a new stream to it fails at once.
    bool IsOfferQueueFull(std::uint16_t target) const;

    // ---- Packets ----
    // Writes `len` bytes; `len` returns the bytes written. Ok: all written;
    // TimeOut: `ms` passed with bytes left; Stopped: the reader released;
    // Cancelled; NotConnected: wrong or dead target, or a stream this
    // process did not open; InvalidParameters: module or stream 0, null data.
    StatusCode WritePacket(std::uint16_t toModule, std::uint16_t stream, const void* data, std::uint32_t& len,
                           std::uint32_t ms) const;
    // Reads up to `len` bytes (the buffer's capacity); `len` returns the bytes
    // read. Returns as soon as the buffer is full. MoreDataAvailable: bytes
    // were read, or bytes remain after the writer's release; Ok: the writer
    // released and everything is read; TimeOut: nothing came on an active
    // stream; Cancelled; NotConnected: wrong target or a stream this process
    // did not accept; InvalidParameters: module or stream 0, null buffer.
    StatusCode ReadPacket(std::uint16_t module, std::uint16_t stream, void* buffer, std::uint32_t& len,
                          std::uint32_t ms) const;
    std::uint32_t GetMaxPacketSize() const { return kRingSize; }
    void DisplayOutstandingPackets() const {}
    void DisplayConnectedStreams() const {}
    void DisplayConnectedModules() const {}

    // ---- Proofs ----
    // Proves to the server, through the kernel, that this process holds the
    // writer side of `stream` (a stream to the server, module 1) and the
    // stream's writer module; the server then trusts that stream's writer
    // for `role` (a value of the caller's protocol). Call it after
    // CreateStreamWriter and before writing. Ok once the server recorded the
    // proof; NotAvailable when the server refused it (this process does not
    // run as the server's account or root, or does not hold what it names);
    // NotConnected when no server answers on the run's socket or the one that
    // answers does not run as the account that made the run; TimeOut.
    StatusCode ProveStreamWriter(std::uint16_t toModule, std::uint16_t stream, std::uint8_t role,
                                 std::uint32_t ms) const;
    // The server: the writer module and role proven for the stream
    // `sequence` of slot `stream` (GetStreamInfo), used up by this call.
    // False when that stream's writer proved nothing (or not within 2 s).
    bool TakeStreamProof(std::uint16_t stream, std::uint32_t sequence, std::uint16_t& module,
                         std::uint8_t& role) const;

    // ---- Clean-up ----
    // Looks at one stream slot per call (0 to 63 in turn): sides whose module
    // or event is gone are cancelled, the surviving peer is woken, and ended
    // slots are freed. In the server, it also cancels the newest sides of a
    // process beyond its shares (one whose library did not keep them). The
    // router calls it from one thread, every 10 ms.
    void SanityTick();
    // The server: removes the shared objects of its run now (a process that
    // ends without its exit handlers, e.g. by _Exit, calls it first).
    static void RemoveRunObjects();

private:
    ThisCommSystem() = default;
    ~ThisCommSystem() = default;
};
