// The process's controller of the communication system: the run's names, the
// mapped shared objects, the table lock, the modules and slot events this
// process holds, and its cancel event. Made once per process on first use.
#pragma once

#include "platform/Deadline.h"
#include "platform/ThisCommSystem.h"
#include "platform/internal/CommFutex.h"
#include "platform/internal/CommLayout.h"
#include "platform/internal/CommSideRules.h"

#include <atomic>
#include <bitset>
#include <cstdint>
#include <mutex>
#include <string>
#include <pthread.h>
#include <sys/types.h>

namespace Sorn_Sys::internal {

class IPCController {
public:
    // The process's controller, made on first use (`server` is only looked
    // at then). Throws the C string of the failure; a later call tries again.
    static IPCController& Get(bool server = false);
    // Null while none was made.
    static IPCController* Existing();

    IPCController(const IPCController&) = delete;
    IPCController& operator=(const IPCController&) = delete;

    bool IsServer() const { return m_server; }
    StreamTable& Table() { return *m_table; }
    SyncArea& Sync() { return *m_sync; }
    const NameTable& Names() const { return m_names; }

    // Takes the cross-process table lock within `ms` (Deadline::kNever: for
    // ever, tests only); false on time-out. Takes it over, and repairs the
    // slots, when its holder's lock-owner id is no longer live.
    bool LockTable(std::uint32_t ms);
    // This process's lock-owner id (claimed on first use); 0 when none can be had.
    std::uint16_t LockOwner();
    void UnlockTable();

    std::uint16_t CreateModule();
    void ReleaseModule(std::uint16_t id);
    bool HoldsModule(std::uint16_t id) const;
    bool IsModuleLive(std::uint16_t id) const;
    // The server's module 1; false when another process holds it.
    bool ClaimServerModule();

    // Slot events. Create is atomic by itself (the side's lock byte); Close
    // runs under the table lock, after the side's new state is stored.
    bool HoldsEvent(unsigned slot, CommSide side) const;
    bool CreateEvent(unsigned slot, CommSide side);
    // Drops the event and sets it (waking the peer that waits on it).
    void CloseEvent(unsigned slot, CommSide side);
    // Only drops it; true when this process held it (the caller then sets it,
    // e.g. once it has let go of the table lock).
    bool DropEvent(unsigned slot, CommSide side);
    bool EventExists(unsigned slot, CommSide side) const;
    void SetEvent(unsigned slot, CommSide side);
    bool WaitEvent(unsigned slot, CommSide side, Deadline& deadline);
    // For a change that the waiter also reads where it is made (a ring's
    // indices and the sides' states): the peer is woken only if it sleeps,
    // and its wait ends as soon as `seen()` is true (SharedEventWord).
    void SetEventIfSleeping(unsigned slot, CommSide side);
    template <class Seen>
    bool WaitEvent(unsigned slot, CommSide side, Deadline& deadline, Seen seen) {
        return SharedEventWord(*EventWord(slot, side)).Wait(deadline, &CpuWord(slot, side), seen);
    }
    std::uint32_t* EventWord(unsigned slot, CommSide side) {
        return &m_sync->slot[slot].word[static_cast<unsigned>(side)];
    }
    // The side's cpu mark (CommLayout.h): set by the thread that works on the
    // side, read by the peer that waits for it.
    std::uint32_t& CpuWord(unsigned slot, CommSide side) { return m_sync->slot[slot].cpu[static_cast<unsigned>(side)]; }

    // Who holds a slot side and a module id, as their holders said (shared
    // memory: for the shares of the table, never for access).
    std::uint16_t& SideOwner(unsigned slot, CommSide side) {
        return m_sync->slot[slot].owner[static_cast<unsigned>(side)];
    }
    std::uint16_t& ModuleOwner(std::uint16_t module) { return m_sync->moduleOwner[module]; }

    void RingBell(std::uint16_t module);
    std::uint32_t* BellWord(std::uint16_t module) { return &m_sync->bell[module]; }

    // Kernel-checked proof (see doc/design/CommSystem.md, "Proof"): this
    // process tells the server, over the run's Unix socket, that it holds
    // the writer of `slot` and the slot's writer module, passing the
    // description that holds both. Ok once the server recorded it;
    // NotAvailable when it refused; NotConnected without a server's socket;
    // TimeOut.
    StatusCode ProveStreamWriter(std::uint16_t slot, std::uint8_t role, std::uint32_t ms);
    // Server: the proof recorded for the stream `sequence` of `slot`, taken
    // (each proof serves one stream). False when there is none.
    // The proof's message with the fields as given (tests send false ones).
    StatusCode SendProof(std::uint16_t slot, std::uint16_t module, std::uint32_t sequence, std::uint8_t role,
                         std::uint32_t ms);
    bool TakeStreamProof(std::uint16_t slot, std::uint32_t sequence, std::uint16_t& module, std::uint8_t& role);
    // Server: the accounts whose proofs count, besides root: the server's own.
    static bool ProofAccountAllowed(uid_t peer, uid_t server) { return peer == 0 || peer == server; }

    ThisCommSystem::CancelEvent& ProcessCancel() { return m_cancel; }
    unsigned NextSanitySlot() { return m_sanityCounter.fetch_add(1, std::memory_order_relaxed) % kCommSlots; }

    // Unlinks the run's objects when this process published them (clean stop).
    void UnlinkOwnRun();
    // Tests only: forgets the process's controller (unlinking its run when it
    // is the server), so that the next use starts over, e.g. in a new namespace.
    static void ResetForTest();

private:
    explicit IPCController(bool server);
    ~IPCController();
    void Unmap();
    void OpenAsServer();
    void OpenAsClient();
    void RepairAfterDeadOwner();
    std::uint16_t LockOwnerLocked();  // under m_heldMutex
    int HoldFd();
    void AfterForkInChild();
    // Server side of the proofs: the socket, the thread that serves it, the
    // proofs recorded per slot.
    void StartProofs(gid_t group);
    void StopProofs();
    void ProofLoop();
    void ForgetProofsInChild();
    void ServeProof(int conn);
    bool DescriptionHolds(int fd, long byte) const;
    static void AtForkPrepare();
    static void AtForkParent();
    static void AtForkChild();

    bool m_server;
    std::string m_namespace;
    NameTable m_names{};
    std::string m_tableName, m_syncName, m_lockFileName, m_nameMapName, m_proofPath;
    StreamTable* m_table = nullptr;
    SyncArea* m_sync = nullptr;
    void* m_nameMap = nullptr;  // the server keeps the name table published
    int m_holdFd = -1;          // holds the lock bytes of our modules and events
    int m_probeFd = -1;         // a description of its own, for liveness tests
    pid_t m_pid;
    uid_t m_ownerUid = 0;       // the account that made the run's objects (the server's)

    struct ProofTicket {
        std::uint32_t sequence = 0;
        std::uint16_t module = 0;
        std::uint8_t role = 0;
        std::uint64_t atMs = 0;
    };
    std::mutex m_proofMutex;
    ProofTicket m_tickets[kCommSlots];
    int m_proofListen = -1;
    std::atomic<bool> m_proofStop{false};
    // A raw thread: a child made by fork has none, and must be able to say so.
    pthread_t m_proofThread{};
    bool m_proofRunning = false;

    mutable std::mutex m_heldMutex;
    // This process's turn at the table lock. A plain pthread mutex taken
    // with timedlock, which every sanitizer knows (a timed_mutex may use
    // clocklock, which ThreadSanitizer does not see).
    pthread_mutex_t m_tableMutex = PTHREAD_MUTEX_INITIALIZER;
    std::uint16_t m_lockOwner = 0;  // under m_heldMutex
    std::bitset<65536> m_modules;
    std::atomic<bool> m_events[kCommSlots][2]{};
    ThisCommSystem::CancelEvent m_cancel;
    std::atomic<unsigned> m_sanityCounter{0};
};

// Holds the table lock for a scope.
class TableLockHold {
public:
    TableLockHold(IPCController& c, std::uint32_t ms) : m_c(c), m_held(c.LockTable(ms)) {}
    ~TableLockHold() {
        if (m_held) m_c.UnlockTable();
    }
    TableLockHold(const TableLockHold&) = delete;
    TableLockHold& operator=(const TableLockHold&) = delete;
    bool Held() const { return m_held; }

private:
    IPCController& m_c;
    bool m_held;
};

}  // namespace Sorn_Sys::internal
