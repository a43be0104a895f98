// Modules, streams and packets of the communication system on the shared
// tables that the process's controller maps.
#include "platform/ThisCommSystem.h"

#include "platform/internal/CommController.h"
#include "platform/internal/CommFutex.h"
#include "platform/internal/CommTestHooks.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

using namespace Sorn_Sys::internal;
using Sorn_Sys::Deadline;

namespace {

constexpr const char* kServerModuleFailed = "ThisCommSystem::ThisCommSystem() - Failed to allocate the server module ID.";
constexpr std::uint32_t kNewStreamPollMs = 5;    // without doorbells: the only way to see new streams
constexpr std::uint32_t kBellFallbackMs = 50;    // with doorbells: only a safety net
constexpr std::uint32_t kSlotRetryMs = 2;        // CreateStreamWriter while every slot is taken
// Reads and writes move at most this much per pass and make it visible at
// once, so that two processes on two CPUs copy at the same time: the writer
// fills one half of the ring while the reader empties the other. A whole ring
// per pass made them take turns (each side's copy waits for the other's cache
// lines), which halved a stream's throughput.
constexpr std::uint32_t kPieceBytes = 2048;
constexpr unsigned kPiecesPerClockLook = 8;
constexpr std::uint32_t kSanityLockMs = 2000;
// Accepting and ending a side wait this long at most for the table lock
// (a process that holds it and stops must not stop everyone for good).
constexpr std::uint32_t kSideLockMs = 1000;
constexpr unsigned kMaxBells = 127;              // futex_waitv takes 128 words, one is the cancel

IPCController& Ctl() { return IPCController::Get(false); }

// A new stream's doorbell rings when its writer first stops: before it
// sleeps in a write, when it ends the stream, or when it calls in to wait for
// something else (its answer, most often). Rung at once, it would wake the
// reader while the writer still writes, and where the two share a CPU the
// woken reader takes the CPU, finds the stream without data and sleeps again.
// A writer that keeps a new stream open and leaves the communication system
// for longer is found by the reader's periodic look (kBellFallbackMs).
class PendingBells {
public:
    static void Add(IPCController& c, std::uint16_t module) {
        State& s = Get();
        for (unsigned i = 0; i < s.count; ++i)
            if (s.module[i] == module) return;
        if (s.count == kMax) Ring(c);
        s.module[s.count++] = module;
    }
    static void Ring(IPCController& c) {
        State& s = Get();
        for (unsigned i = 0; i < s.count; ++i) c.RingBell(s.module[i]);
        s.count = 0;
    }
    static void Ring() {
        if (Get().count == 0) return;
        if (IPCController* c = IPCController::Existing()) Ring(*c);
        Get().count = 0;
    }

private:
    static constexpr unsigned kMax = 8;
    struct State {
        std::uint16_t module[kMax];
        unsigned count = 0;
        ~State() {
            // A thread that ends leaves no offer unannounced.
            if (count)
                if (IPCController* c = IPCController::Existing())
                    for (unsigned i = 0; i < count; ++i) c->RingBell(module[i]);
        }
    };
    static State& Get() {
        thread_local State state;
        return state;
    }
};

// Every operation with a time-out waits at least 64 ms.
Deadline MakeDeadline(std::uint32_t ms) { return Deadline(ms < 64 ? 64 : ms); }

bool ValidSlot(unsigned s) { return s >= 1 && s <= ThisCommSystem::kMaxStreams; }

// Whether a write's target lives. The look is a system call (a probe of the
// module's lock byte), and a writer that streams a large message calls
// WritePacket every few microseconds: a module this thread found live is
// believed for kTargetLiveNs more. That is no weaker than a look made that
// long ago, which a caller must allow for anyway (the module may end just
// after any look); a module that ends stops reading, so a writer that keeps
// writing to it soon finds the ring full and waits, and the sanity sweep
// cancels the stream. A module released by this process is looked at again.
constexpr std::uint64_t kTargetLiveNs = 1000000;
std::atomic<unsigned> g_releases{0};

bool TargetLive(IPCController& c, std::uint16_t module) {
    struct Seen {
        const IPCController* controller = nullptr;
        std::uint16_t module = 0;
        unsigned releases = 0;
        std::uint64_t at = 0;
    };
    thread_local Seen seen;
    const std::uint64_t now = MonotonicNs();
    const unsigned releases = g_releases.load(std::memory_order_acquire);
    if (seen.controller == &c && seen.module == module && seen.releases == releases && now - seen.at < kTargetLiveNs)
        return true;
    if (!c.IsModuleLive(module)) {
        seen = Seen{};
        return false;
    }
    seen = Seen{&c, module, releases, now};
    return true;
}

template <class T>
T Load(T& field, std::memory_order order = std::memory_order_acquire) {
    return std::atomic_ref<T>(field).load(order);
}
template <class T>
void Store(T& field, T value, std::memory_order order = std::memory_order_release) {
    std::atomic_ref<T>(field).store(value, order);
}

std::uint8_t StreamState(StreamRecord& r) { return CombinedStreamState(Load(r.readerState), Load(r.writerState)); }

std::uint32_t RingAvailable(std::uint16_t w, std::uint16_t r) {
    return static_cast<std::uint32_t>(w - r - 1) & kCommRingMask;
}

std::uint32_t RingFree(StreamRecord& rec) {
    return (kCommRingSize - 1) - RingAvailable(Load(rec.writeIndex) & kCommRingMask, Load(rec.readIndex) & kCommRingMask);
}

// The scramble of the ring's bytes, 16 at a time where it can: a loop of
// single bytes cost each side about a cycle a byte, several times the copy.
using Bytes16 = std::uint8_t __attribute__((vector_size(16)));
constexpr Bytes16 Splat(std::uint8_t b) { return Bytes16{b, b, b, b, b, b, b, b, b, b, b, b, b, b, b, b}; }

void ScrambleInto(std::uint8_t* dst, const std::uint8_t* src, std::uint32_t n) {
    std::uint32_t i = 0;
    for (; i + 16 <= n; i += 16) {
        Bytes16 v;
        std::memcpy(&v, src + i, 16);
        v = (v ^ Splat(kScrambleXor)) + Splat(kScrambleAdd);
        std::memcpy(dst + i, &v, 16);
    }
    for (; i < n; ++i) dst[i] = static_cast<std::uint8_t>((src[i] ^ kScrambleXor) + kScrambleAdd);
}

void UnscrambleInto(std::uint8_t* dst, const std::uint8_t* src, std::uint32_t n) {
    std::uint32_t i = 0;
    for (; i + 16 <= n; i += 16) {
        Bytes16 v;
        std::memcpy(&v, src + i, 16);
        v = (v - Splat(kScrambleAdd)) ^ Splat(kScrambleXor);
        std::memcpy(dst + i, &v, 16);
    }
    for (; i < n; ++i) dst[i] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(src[i] - kScrambleAdd) ^ kScrambleXor);
}

// Copies into the ring what fits, at most `n`; indices from shared memory are
// masked, so nothing can make us write outside the ring.
std::uint32_t RingPut(StreamRecord& rec, std::uint8_t* ring, const std::uint8_t* src, std::uint32_t n) {
    const std::uint16_t w = Load(rec.writeIndex, std::memory_order_relaxed) & kCommRingMask;
    const std::uint16_t r = Load(rec.readIndex) & kCommRingMask;
    const std::uint32_t k = std::min(n, (kCommRingSize - 1) - RingAvailable(w, r));
    const std::uint32_t first = std::min<std::uint32_t>(k, kCommRingSize - w);
    ScrambleInto(ring + w, src, first);
    ScrambleInto(ring, src + first, k - first);
    if (k) Store(rec.writeIndex, static_cast<std::uint16_t>((w + k) & kCommRingMask));
    return k;
}

std::uint32_t RingTake(StreamRecord& rec, const std::uint8_t* ring, std::uint8_t* dst, std::uint32_t n) {
    const std::uint16_t w = Load(rec.writeIndex) & kCommRingMask;
    const std::uint16_t r = Load(rec.readIndex, std::memory_order_relaxed) & kCommRingMask;
    const std::uint32_t k = std::min(n, RingAvailable(w, r));
    const std::uint32_t pos = (r + 1u) & kCommRingMask;
    const std::uint32_t first = std::min<std::uint32_t>(k, kCommRingSize - pos);
    UnscrambleInto(dst, ring + pos, first);
    UnscrambleInto(dst + first, ring, k - first);
    if (k) Store(rec.readIndex, static_cast<std::uint16_t>((r + k) & kCommRingMask));
    return k;
}

// One change of a side under the table lock, with the event work the rules
// ask for: closing ours when the side ends. A 1 -> 2 change needs the side's
// new event, which the caller creates before taking the lock (the kernel keeps
// the event's lock byte exclusive by itself), so that the table lock is not
// held across that system call; `created` says whether it did, and an event
// the rules then refuse is closed again.
//
// `wakeLater`, when given, receives the closed event instead of having it set
// at once: the caller sets it after letting go of the table lock, so that the
// peer it wakes does not queue on that lock.
bool Transition(IPCController& c, unsigned slot, CommSide side, std::uint8_t to, bool created = false,
                bool* wakeLater = nullptr) {
    StreamRecord& r = c.Table().record[slot];
    SideStates s{Load(r.readerState), Load(r.writerState)};
    const SideTransition t = ApplySideTransition(s, side, to, created);
    if (created && !t.allowed) c.CloseEvent(slot, side);
    Store(r.readerState, s.reader);
    Store(r.writerState, s.writer);
    if (t.closeEvent) {
        if (wakeLater) *wakeLater = c.DropEvent(slot, side) || *wakeLater;
        else c.CloseEvent(slot, side);
    }
    return t.allowed;
}

unsigned OfferLimit(std::uint16_t target) {
    return target == ThisCommSystem::kServerModule ? ThisCommSystem::kMaxOfferedToServer
                                                   : ThisCommSystem::kMaxOfferedPerTarget;
}

unsigned CountOffered(StreamTable& t, std::uint16_t target) {
    unsigned n = 0;
    for (unsigned s = 1; s <= ThisCommSystem::kMaxStreams; ++s)
        n += Load(t.record[s].readerState) == ThisCommSystem::SideOffered && Load(t.record[s].target) == target;
    return n;
}

// ---- shares of one process ----
// Caps per target keep a module that never reads from holding the table, but
// one process has as many modules as it likes. So the table is also shared
// out per process, by the lock-owner id that every process claims for the
// table lock: a side counts against the process that holds it, which is the
// one that must end it (see ThisCommSystem.h for the shares). The library
// counts under the table lock before it opens a stream, so an honest process
// never holds more than its share; the server's sanity pass ends what a
// process holds beyond it (one whose library did not count).

// The process a side counts against (0: none): a writer side until it ends;
// a reader side once accepted, or while offered to a module (that module's
// process must take it). Streams offered to the server have a queue of their
// own and count for their writer.
std::uint16_t WritingProcess(IPCController& c, StreamRecord& r, unsigned s) {
    const std::uint8_t ws = NormalSideState(Load(r.writerState));
    return ws == ThisCommSystem::SideOffered || ws == ThisCommSystem::SideActive ? Load(c.SideOwner(s, CommSide::Writer))
                                                                                  : 0;
}
std::uint16_t ReadingProcess(IPCController& c, StreamRecord& r, unsigned s) {
    const std::uint8_t rs = NormalSideState(Load(r.readerState));
    if (rs == ThisCommSystem::SideActive) return Load(c.SideOwner(s, CommSide::Reader));
    if (rs != ThisCommSystem::SideOffered) return 0;
    const std::uint16_t target = Load(r.target);
    return target == ThisCommSystem::kServerModule ? 0 : Load(c.ModuleOwner(target));
}
// A stream of `process` waiting for the server to take it.
bool WaitsForServer(IPCController& c, StreamRecord& r, unsigned s, std::uint16_t process) {
    return Load(r.readerState) == ThisCommSystem::SideOffered && Load(r.target) == ThisCommSystem::kServerModule &&
           Load(c.SideOwner(s, CommSide::Writer)) == process;
}

struct Shares {
    unsigned offeredToTarget = 0;  // streams offered to the target module
    unsigned targetReads = 0;      // sides the target's process reads
    unsigned writes = 0;           // sides this process writes
    unsigned toServer = 0;         // streams of this process waiting for the server
};

Shares CountShares(IPCController& c, std::uint16_t me, std::uint16_t to) {
    StreamTable& t = c.Table();
    const std::uint16_t targetProcess = to == ThisCommSystem::kServerModule ? 0 : Load(c.ModuleOwner(to));
    Shares n;
    for (unsigned s = 1; s <= ThisCommSystem::kMaxStreams; ++s) {
        StreamRecord& r = t.record[s];
        if (Load(r.readerState) == ThisCommSystem::SideFree && Load(r.writerState) == ThisCommSystem::SideFree)
            continue;
        n.offeredToTarget += Load(r.readerState) == ThisCommSystem::SideOffered && Load(r.target) == to;
        if (targetProcess) n.targetReads += ReadingProcess(c, r, s) == targetProcess;
        if (me) {
            n.writes += WritingProcess(c, r, s) == me;
            n.toServer += WaitsForServer(c, r, s, me);
        }
    }
    return n;
}

std::atomic<bool> g_ignoreShares{false};  // tests: a library that does not count

enum class Room { Yes, TargetFull, OwnShareUsed };

// Whether this process may open one more stream to `to` now. A target module
// with its offers at the cap, or whose process reads its whole share, is full:
// the server fails at once (it keeps its broadcasts for later), every other
// writer waits, as for a full table, for the target to take or end a stream.
// An honest reader that is only behind (the engine's receive thread and parse
// worker under a burst of scripts) soon does, and its writers must not lose
// what they send; a reader that never does costs each writer its time-out, no
// more. This process's own share used up waits likewise.
Room RoomFor(const Shares& n, std::uint16_t to, bool server) {
    if (g_ignoreShares.load(std::memory_order_relaxed)) return Room::Yes;
    if (n.offeredToTarget >= OfferLimit(to)) return Room::TargetFull;
    if (to != ThisCommSystem::kServerModule && n.targetReads >= ThisCommSystem::kMaxReadingPerProcess)
        return Room::TargetFull;
    if (server) return Room::Yes;
    if (n.writes >= ThisCommSystem::kMaxWritingPerProcess) return Room::OwnShareUsed;
    if (to == ThisCommSystem::kServerModule && n.toServer >= ThisCommSystem::kMaxOfferedToServerPerProcess)
        return Room::OwnShareUsed;
    return Room::Yes;
}

// Fills the free slot `s` for a new stream and offers it to `to`. Taken when
// the slot was taken meanwhile or our event of it cannot be new (an old
// stream of ours still holds it); else what RoomFor says under the lock.
enum class Claim { Done, Taken, TargetFull, ShareUsed };
Claim ClaimSlot(IPCController& c, unsigned s, std::uint16_t from, std::uint16_t to, Deadline& deadline) {
    StreamTable& t = c.Table();
    StreamRecord& r = t.record[s];
    // A process that still holds the reader event of an earlier stream of the
    // slot (its side was cancelled by the sweep once its module went, and the
    // slot freed) would keep the new stream from being accepted.
    if (c.EventExists(s, CommSide::Reader)) return Claim::Taken;
    if (!c.CreateEvent(s, CommSide::Writer)) return Claim::Taken;
    TableLockHold lock(c, std::max<std::uint32_t>(deadline.Remaining(), 1));
    if (!lock.Held() || Load(r.readerState) != ThisCommSystem::SideFree ||
        Load(r.writerState) != ThisCommSystem::SideFree) {
        c.CloseEvent(s, CommSide::Writer);
        return Claim::Taken;
    }
    const std::uint16_t me = c.LockOwner();
    const Room room = RoomFor(CountShares(c, me, to), to, c.IsServer());
    if (room != Room::Yes) {
        c.CloseEvent(s, CommSide::Writer);
        return room == Room::TargetFull && c.IsServer() ? Claim::TargetFull : Claim::ShareUsed;
    }
    ThreadMarks::Clear(c.CpuWord(s, CommSide::Reader));  // the last stream's reader is not this one's
    Store(c.SideOwner(s, CommSide::Writer), me);
    Store(r.writer, from);
    Store(r.target, to);
    Store(r.writeIndex, std::uint16_t{0});
    Store(r.readIndex, std::uint16_t{kCommRingSize - 1});
    Store(r.zero, std::uint16_t{0});
    std::uint32_t seq;
    do {
        seq = std::atomic_ref<std::uint32_t>(t.sequenceCounter).fetch_add(1, std::memory_order_acq_rel) + 1;
    } while (seq == 0);
    Store(r.sequence, seq);
    Store(r.writerState, std::uint8_t{ThisCommSystem::SideOffered});
    if (Transition(c, s, CommSide::Writer, ThisCommSystem::SideActive, true)) return Claim::Done;
    Transition(c, s, CommSide::Writer, ThisCommSystem::SideCancelled);  // give the slot back
    return Claim::Taken;
}

// The server's sanity pass: a process that holds more than a share (its
// library did not count) loses its newest sides beyond it, ended as the sweep
// ends a dead peer's: both sides see "cancelled", an offer cut this way is
// never handed to its target. The server's own process has no shares.
void EndWhatExceedsShares(IPCController& c) {
    enum Kind : std::uint8_t { kWrites, kReads, kToServer };
    struct Held {
        Kind kind;
        std::uint16_t process;
        std::uint32_t age;  // sequence counter minus the stream's sequence: smaller is newer
        std::uint8_t slot;
    };
    const unsigned limit[] = {ThisCommSystem::kMaxWritingPerProcess, ThisCommSystem::kMaxReadingPerProcess,
                              ThisCommSystem::kMaxOfferedToServerPerProcess};
    const std::uint16_t server = c.LockOwner();
    StreamTable& t = c.Table();
    auto collect = [&](Held* out) {
        unsigned n = 0;
        const std::uint32_t now = Load(t.sequenceCounter);
        for (unsigned s = 1; s <= ThisCommSystem::kMaxStreams; ++s) {
            StreamRecord& r = t.record[s];
            const std::uint32_t age = now - Load(r.sequence);
            const auto slot = static_cast<std::uint8_t>(s);
            if (const std::uint16_t p = WritingProcess(c, r, s); p && p != server) out[n++] = {kWrites, p, age, slot};
            if (const std::uint16_t p = ReadingProcess(c, r, s); p && p != server) out[n++] = {kReads, p, age, slot};
            if (const std::uint16_t p = Load(c.SideOwner(s, CommSide::Writer)); p && p != server && WaitsForServer(c, r, s, p))
                out[n++] = {kToServer, p, age, slot};
        }
        std::sort(out, out + n, [](const Held& a, const Held& b) {
            if (a.kind != b.kind) return a.kind < b.kind;
            if (a.process != b.process) return a.process < b.process;
            return a.age > b.age;  // oldest first: what is kept
        });
        return n;
    };
    auto overShare = [&](const Held* h, unsigned n, auto&& each) {
        bool any = false;
        for (unsigned i = 0, run = 0; i < n; ++i) {
            run = i > 0 && h[i].kind == h[i - 1].kind && h[i].process == h[i - 1].process ? run + 1 : 0;
            if (run >= limit[h[i].kind]) {
                any = true;
                each(h[i]);
            }
        }
        return any;
    };
    Held held[3 * ThisCommSystem::kMaxStreams];
    // A look without the lock first: nearly always nobody is over a share.
    if (!overShare(held, collect(held), [](const Held&) {})) return;
    TableLockHold lock(c, kSanityLockMs);
    if (!lock.Held()) return;
    overShare(held, collect(held), [&](const Held& h) {
        StreamRecord& r = t.record[h.slot];
        if (h.kind == kWrites) {
            // Nobody is to take a stream that was ended before it was taken.
            // An offered side has no event to close; the slot stays ended on
            // both sides (the writer sees "cancelled") until the sweep frees it.
            const bool offered = Load(r.readerState) == ThisCommSystem::SideOffered;
            Transition(c, h.slot, CommSide::Writer, ThisCommSystem::SideCancelled);
            if (offered) Store(r.readerState, std::uint8_t{ThisCommSystem::SideCancelled});
        } else {
            Transition(c, h.slot, CommSide::Reader, ThisCommSystem::SideCancelled);
        }
        c.SetEvent(h.slot, CommSide::Reader);
        c.SetEvent(h.slot, CommSide::Writer);
    });
}

void EndSide(std::uint16_t module, std::uint16_t stream, CommSide side, std::uint8_t to) {
    if (!ValidSlot(stream)) return;
    IPCController& c = Ctl();
    // Only the side's own process ends it. An offered stream has no reader
    // event yet: the process that holds its target may refuse it.
    const bool refusal = side == CommSide::Reader && to == ThisCommSystem::SideCancelled &&
                         !c.HoldsEvent(stream, side) && c.HoldsModule(module);
    if (!refusal && !c.HoldsEvent(stream, side)) return;
    bool wake = false;
    {
        TableLockHold lock(c, kSideLockMs);
        StreamRecord& r = c.Table().record[stream];
        if (!lock.Held()) {
            // Without the lock the state stays; letting go of our event makes
            // the side dead, and the sweep ends it once the lock is free.
            if (!refusal && c.DropEvent(stream, side)) c.SetEvent(stream, side);
            return;
        }
        if (Load(r.target) != module) return;
        if (refusal) {
            if (Load(r.readerState) != ThisCommSystem::SideOffered) return;
            // The writer may wait for ring space on the reader event. We never
            // held the reader event, so there is nothing of ours to drop.
            wake = Transition(c, stream, side, to);
        } else {
            bool closed = false;
            Transition(c, stream, side, to, false, &closed);
            // Over for us whatever the rules allowed (a side that SanityTick
            // already cancelled): our event must not keep the slot's side
            // alive. Drop it only when the transition did not: once it is
            // dropped and the slot is free, another thread of this process may
            // already have made the same slot's event for its new stream.
            wake = closed || c.DropEvent(stream, side);
        }
    }
    ThreadMarks::Ended(c.CpuWord(stream, side));
    if (wake) c.SetEvent(stream, side);
    if (side == CommSide::Writer) PendingBells::Ring(c);
}

struct FutexWaitv {
    std::uint64_t val;
    std::uint64_t uaddr;
    std::uint32_t flags;
    std::uint32_t reserved;
};
constexpr std::uint32_t kFutex2SizeU32 = 0x02;
constexpr std::uint32_t kFutex2Private = 128;

// Sleeps until a doorbell of the list rings, the cancel is set, or `ms` passed.
// False when the vectored futex wait cannot be used.
bool WaitBells(FutexWaitv* w, unsigned n, std::uint32_t ms) {
    const timespec abs = ClockAfter(CLOCK_MONOTONIC, ms);
    const long rc = syscall(SYS_futex_waitv, w, n, 0, &abs, CLOCK_MONOTONIC);
    // A changed word, a time-out or a signal are ordinary; anything else
    // (no such call, refused arguments) sends us to the poll for good.
    return rc >= 0 || errno == EAGAIN || errno == ETIMEDOUT || errno == EINTR;
}

// A wait of this process for one module (a caller waiting for its answer)
// takes that module's new streams before the waits whose lists hold more (a
// receive thread that serves many modules): while it runs, those leave the
// module's offers to it and do not mark its doorbell, so the answer wakes
// only the thread that waits for it, and two threads of one process never
// race for one stream. When the last such wait ends, the mark comes back if
// a list wait may sleep on the bell, and an offer it left behind rings it.
class SoleWaits {
public:
    SoleWaits(IPCController& c, std::uint16_t module) : m_c(c), m_module(module) { Begin(c, module); }
    ~SoleWaits() { End(m_c, m_module, m_taken); }
    SoleWaits(const SoleWaits&) = delete;
    SoleWaits& operator=(const SoleWaits&) = delete;

    // The offer this wait returns, which its caller accepts next.
    void Taken(unsigned slot) { m_taken = slot; }

    static void Begin(IPCController& c, std::uint16_t module) {
        if (Sole(module).fetch_add(1, std::memory_order_seq_cst) != 0) return;
        // A list wait that already sleeps on the bell would be woken by the
        // ring: take its mark, and give it back at the end.
        std::atomic_ref<std::uint32_t> bell(*c.BellWord(module));
        if ((bell.load(std::memory_order_seq_cst) & 1) && (bell.fetch_and(~1u, std::memory_order_seq_cst) & 1))
            Restore(module).store(true, std::memory_order_seq_cst);
    }
    // `taken`: the offer the ending wait accepts next (0: none).
    static void End(IPCController& c, std::uint16_t module, unsigned taken) {
        if (Sole(module).fetch_sub(1, std::memory_order_seq_cst) != 1) return;
        if (!Restore(module).exchange(false, std::memory_order_seq_cst)) return;
        std::atomic_ref<std::uint32_t>(*c.BellWord(module)).fetch_or(1u, std::memory_order_seq_cst);
        StreamTable& t = c.Table();
        for (unsigned s = 1; s <= ThisCommSystem::kMaxStreams; ++s)
            if (s != taken && Load(t.record[s].readerState) == ThisCommSystem::SideOffered &&
                Load(t.record[s].target) == module) {
                c.RingBell(module);
                break;
            }
    }

    // For a list wait: whether a sole wait has the module now. When it has,
    // the list wait is one that may sleep on the bell unmarked: the end of
    // the sole wait marks it again (said before the test, so that a sole
    // wait that ends meanwhile sees it).
    static bool Held(std::uint16_t module) {
        if (Sole(module).load(std::memory_order_seq_cst) == 0) return false;
        Restore(module).store(true, std::memory_order_seq_cst);
        return Sole(module).load(std::memory_order_seq_cst) != 0;
    }
    static bool Busy(std::uint16_t module) { return Sole(module).load(std::memory_order_seq_cst) != 0; }

private:
    struct State {
        std::atomic<std::uint16_t> sole[65536];
        std::atomic<bool> restore[65536];
    };
    static State& Get() {
        static State state;
        // A forked child has none of its parent's threads, so none of their
        // waits; left standing, their counts would hide modules from it.
        static const bool reset = pthread_atfork(nullptr, nullptr, [] {
            for (auto& s : Get().sole) s.store(0, std::memory_order_relaxed);
            for (auto& r : Get().restore) r.store(false, std::memory_order_relaxed);
        }) == 0;
        (void)reset;
        return state;
    }
    static std::atomic<std::uint16_t>& Sole(std::uint16_t module) { return Get().sole[module]; }
    static std::atomic<bool>& Restore(std::uint16_t module) { return Get().restore[module]; }

    IPCController& m_c;
    std::uint16_t m_module;
    unsigned m_taken = 0;
};

std::uint16_t WaitNewStream(const Sorn_Sys::Module_ID_Entry* list, std::uint32_t& count, std::uint32_t ms,
                            ThisCommSystem::CancelEvent& cancel, std::atomic<std::uint32_t>& cancelWord,
                            bool soleWait) {
    const std::uint32_t n = count;
    count = 0;
    if (!list || n == 0) return 0;
    try {
        PendingBells::Ring();
        IPCController& c = Ctl();
        StreamTable& t = c.Table();
        std::optional<SoleWaits> sole;
        if (soleWait) sole.emplace(c, list[0].ModuleId);
        Deadline deadline = MakeDeadline(ms);
        static std::atomic<bool> noWaitv{false};
        const bool bells = n <= kMaxBells;
        FutexWaitv w[kMaxBells + 1];
        // The writer of the next stream and its CPU are unknown: the last peer
        // this thread saw stands in for it, and a thread whose spins were only
        // answered once it had left its CPU sleeps at once (SpinGate).
        static thread_local SpinGate gate;
        // When that peer ran on our CPU, the answer can only come once we give
        // the CPU away: yield it for a while (it is likely the thread we just
        // woke) rather than sleep, as long as yields have found something.
        static thread_local SpinGate yieldGate;
        const bool busy = MayBusyWait();
        const bool spin = busy && LastPeerCpu() != CpuMark() && gate.Allow();
        const bool yield = busy && !spin && LastPeerCpu() != 0 && yieldGate.Allow();
        const std::uint64_t spinStart = spin || yield ? MonotonicNs() : 0;
        // The thread's CPU time is a system call here, not a clock read: it is
        // taken once the first look found nothing, which is when a spin begins.
        std::uint64_t cpuStart = 0;
        const std::uint64_t spinUntil = spinStart + kSpinNs;
        std::uint64_t yieldAt = spinStart + kSpinYieldNs;
        // Sets counted from here on end this wait, also when another wait of
        // the same event has reset it before this one looked.
        const std::uint32_t setsAtStart = cancelWord.load(std::memory_order_acquire) >> 1;
        bool sleepNext = !spin && !yield;
        for (bool first = true;; first = false) {
            const bool useBells = bells && !noWaitv.load(std::memory_order_relaxed);
            const std::uint32_t cancelSeen = cancelWord.load(std::memory_order_acquire);
            bool marked = true;  // every bell says that we sleep on it
            if (useBells) {
                w[0] = {cancelSeen, reinterpret_cast<std::uintptr_t>(&cancelWord), kFutex2SizeU32 | kFutex2Private, 0};
                for (std::uint32_t i = 0; i < n; ++i) {
                    std::uint32_t* bell = c.BellWord(list[i].ModuleId);
                    std::atomic_ref<std::uint32_t> ref(*bell);
                    std::uint32_t v = ref.load(std::memory_order_seq_cst);
                    // Before a sleep, say so on the bell, so that its ringer wakes
                    // us; a ring meanwhile makes the mark fail, and the scan below
                    // sees the new offer. A module that a sole wait has is left
                    // unmarked: its streams are that wait's.
                    if (sleepNext && !(v & 1) && !(!soleWait && SoleWaits::Held(list[i].ModuleId))) {
                        if (ref.compare_exchange_strong(v, v | 1, std::memory_order_seq_cst)) v |= 1;
                        else marked = false;
                    }
                    w[i + 1] = {v, reinterpret_cast<std::uintptr_t>(bell), kFutex2SizeU32, 0};
                }
            }
            // No offer is lost between the scan and the sleep: a doorbell rung
            // after the snapshot makes the kernel refuse to sleep, one rung
            // before it is seen by the acquire load with the offer it follows
            // (and a bell without the sleeper's bit is never slept on).
            // The oldest offered stream for a listed module.
            unsigned best = 0;
            std::uint32_t bestSeq = 0, bestIndex = 0;
            for (unsigned s = 1; s <= ThisCommSystem::kMaxStreams; ++s) {
                StreamRecord& r = t.record[s];
                if (Load(r.readerState) != ThisCommSystem::SideOffered) continue;
                const std::uint16_t target = Load(r.target);
                const auto* it = std::lower_bound(list, list + n, target,
                                                  [](const Sorn_Sys::Module_ID_Entry& e, std::uint16_t v) {
                                                      return e.ModuleId < v;
                                                  });
                if (it == list + n || it->ModuleId != target) continue;
                if (!soleWait && SoleWaits::Busy(target)) continue;  // left to the module's sole wait
                const std::uint32_t seq = Load(r.sequence);
                if (best == 0 || static_cast<std::int32_t>(seq - bestSeq) < 0) {
                    best = s;
                    bestSeq = seq;
                    bestIndex = static_cast<std::uint32_t>(it - list);
                }
            }
            if (best) {
                // Found only after this thread had to give its CPU away: no gain.
                if (spin && !first && !sleepNext)
                    MonotonicNs() - spinStart > ThreadCpuNs() - cpuStart + 10000 ? gate.Wasted() : gate.Paid();
                if (yield && !first && !sleepNext) yieldGate.Paid();
                if (sole) sole->Taken(best);
                count = bestIndex;
                return static_cast<std::uint16_t>(best);
            }
            if (const std::uint32_t v = cancelWord.load(std::memory_order_acquire); (v & 1) || (v >> 1) != setsAtStart) {
                cancel.Reset();
                return 0;
            }
            const std::uint32_t left = deadline.Remaining();
            if (left == 0) return 0;
            if (!sleepNext) {
                if (spin && first) cpuStart = ThreadCpuNs();
                if (const std::uint64_t now = MonotonicNs(); now < spinUntil) {
                    if (yield || now >= yieldAt) {
                        sched_yield();
                        yieldAt = now + kSpinYieldNs;
                    }
                    continue;
                }
                // A spin that ran out is no sign that the writer shares our
                // CPU: that gate stays open. Yields that found nothing were
                // given to nobody who answers.
                if (yield) yieldGate.Wasted();
                sleepNext = true;
                continue;  // once more, marking the bells
            }
            if (!marked) continue;  // a bell rang while we marked it: look again
            ThreadMarks::Asleep();
            if (useBells) {
                if (!WaitBells(w, n + 1, std::min(left, kBellFallbackMs))) noWaitv.store(true);
            } else {
                FutexWait(reinterpret_cast<std::uint32_t*>(&cancelWord), cancelSeen, std::min(left, kNewStreamPollMs),
                          false);
            }
            ThreadMarks::Awake();
        }
    } catch (...) {
        return 0;
    }
}

}  // namespace

// ---- cancel events ----

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t), "a cancel event is one futex word");

void ThisCommSystem::CancelEvent::Set() {
    std::uint32_t v = m_word.load(std::memory_order_relaxed);
    while (!m_word.compare_exchange_weak(v, (v + 2) | 1, std::memory_order_acq_rel)) {
    }
    FutexWake(reinterpret_cast<std::uint32_t*>(&m_word), false);
}

void ThisCommSystem::CancelEvent::Reset() { m_word.fetch_and(~1u, std::memory_order_acq_rel); }

// ---- facade ----

ThisCommSystem* ThisCommSystem::Create(bool server) {
    IPCController& c = IPCController::Get(server);
    if (server && c.IsServer() && !c.ClaimServerModule()) throw kServerModuleFailed;
    return new ThisCommSystem;
}

void ThisCommSystem::Release() { delete this; }

// ---- modules ----

std::uint16_t ThisCommSystem::CreateModule() const { return Ctl().CreateModule(); }

void ThisCommSystem::ReleaseModule(std::uint16_t id) {
    Ctl().ReleaseModule(id);
    g_releases.fetch_add(1, std::memory_order_acq_rel);
}

bool ThisCommSystem::IsModuleLive(std::uint16_t id) const { return Ctl().IsModuleLive(id); }

// ---- streams ----

std::uint16_t ThisCommSystem::CreateStreamWriter(std::uint16_t from, std::uint16_t to, std::uint32_t ms) const {
    try {
        IPCController& c = Ctl();
        if (!c.HoldsModule(from) || !c.IsModuleLive(to)) return 0;
        StreamTable& t = c.Table();
        Deadline deadline = MakeDeadline(ms);
        const std::uint16_t me = c.LockOwner();
        for (;;) {
            const Room room = RoomFor(CountShares(c, me, to), to, c.IsServer());
            // The server never waits for a target: its writes go to the retry
            // list instead (IsOfferQueueFull).
            if (room == Room::TargetFull && c.IsServer()) return 0;
            unsigned s = Load(t.lastSlot, std::memory_order_relaxed);
            if (!ValidSlot(s)) s = 0;
            for (unsigned tries = 0; room == Room::Yes && tries < kMaxStreams; ++tries) {
                s = s <= 1 ? kMaxStreams : s - 1;
                StreamRecord& r = t.record[s];
                if (Load(r.readerState) != SideFree || Load(r.writerState) != SideFree) continue;
                const Claim claim = ClaimSlot(c, s, from, to, deadline);
                if (claim == Claim::TargetFull) return 0;
                if (claim == Claim::ShareUsed) break;  // wait for streams of the share to end
                if (claim == Claim::Taken) {
                    if (deadline.Passed()) break;
                    continue;
                }
                Store(t.lastSlot, static_cast<std::uint16_t>(s), std::memory_order_relaxed);
                PendingBells::Add(c, to);
                return static_cast<std::uint16_t>(s);
            }
            const std::uint32_t left = deadline.Remaining();
            if (left == 0) {
                Store(t.lastSlot, std::uint16_t{0}, std::memory_order_relaxed);
                return 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, kSlotRetryMs)));
        }
    } catch (...) {
        return 0;
    }
}

bool ThisCommSystem::CreateStreamReader(std::uint16_t module, std::uint16_t stream) const {
    if (!ValidSlot(stream)) return false;
    IPCController& c = Ctl();
    if (!c.HoldsModule(module)) return false;  // only for a module of ours
    if (Load(c.Table().record[stream].target) != module || !c.CreateEvent(stream, CommSide::Reader)) return false;
    TableLockHold lock(c, kSideLockMs);
    if (!lock.Held() || Load(c.Table().record[stream].target) != module) {
        c.CloseEvent(stream, CommSide::Reader);
        return false;
    }
    if (!Transition(c, stream, CommSide::Reader, SideActive, true)) return false;
    Store(c.SideOwner(stream, CommSide::Reader), c.LockOwner());  // the side counts against us now
    return true;
}

std::uint16_t ThisCommSystem::WaitForNewStream_ID(const Sorn_Sys::Module_ID_Entry* list, std::uint32_t& count,
                                                  std::uint32_t ms) const {
    CancelEvent* cancel = nullptr;
    try {
        cancel = &Ctl().ProcessCancel();
    } catch (...) {
        count = 0;
        return 0;
    }
    return WaitNewStream(list, count, ms, *cancel, cancel->m_word, false);
}

std::uint16_t ThisCommSystem::WaitForNewStream_ID(std::uint16_t module, std::uint32_t ms) const {
    Sorn_Sys::Module_ID_Entry one;
    one.ModuleId = module;
    std::uint32_t count = 1;
    CancelEvent* cancel = nullptr;
    try {
        cancel = &Ctl().ProcessCancel();
    } catch (...) {
        return 0;
    }
    return WaitNewStream(&one, count, ms, *cancel, cancel->m_word, true);
}

std::uint16_t ThisCommSystem::WaitForNewStream_ID(const Sorn_Sys::Module_ID_Entry* list, std::uint32_t& count,
                                                  std::uint32_t ms, CancelEvent& cancel) const {
    return WaitNewStream(list, count, ms, cancel, cancel.m_word, false);
}

std::uint16_t ThisCommSystem::WaitForNewStream_ID(std::uint16_t module, std::uint32_t ms, CancelEvent& cancel) const {
    Sorn_Sys::Module_ID_Entry one;
    one.ModuleId = module;
    std::uint32_t count = 1;
    return WaitNewStream(&one, count, ms, cancel, cancel.m_word, true);
}

void ThisCommSystem::CancelWaitForNewStream_ID() { Ctl().ProcessCancel().Set(); }

bool ThisCommSystem::BeginSoleWait(std::uint16_t module) {
    IPCController* c = IPCController::Existing();
    if (!c || module == 0) return false;
    SoleWaits::Begin(*c, module);
    return true;
}

void ThisCommSystem::EndSoleWait(std::uint16_t module) {
    if (IPCController* c = IPCController::Existing()) SoleWaits::End(*c, module, 0);
}

void ThisCommSystem::ReleaseStreamWriter(std::uint16_t module, std::uint16_t stream) const {
    EndSide(module, stream, CommSide::Writer, SideReleased);
}

void ThisCommSystem::CancelStreamWriter(std::uint16_t module, std::uint16_t stream) const {
    EndSide(module, stream, CommSide::Writer, SideCancelled);
}

void ThisCommSystem::ReleaseStreamReader(std::uint16_t module, std::uint16_t stream) const {
    EndSide(module, stream, CommSide::Reader, SideReleased);
}

void ThisCommSystem::CancelStreamReader(std::uint16_t module, std::uint16_t stream) const {
    EndSide(module, stream, CommSide::Reader, SideCancelled);
}

bool ThisCommSystem::IsStreamWriterLive(std::uint16_t module, std::uint16_t stream) const {
    if (!ValidSlot(stream)) return false;
    IPCController& c = Ctl();
    return Load(c.Table().record[stream].target) == module && c.EventExists(stream, CommSide::Writer);
}

bool ThisCommSystem::IsStreamReaderLive(std::uint16_t module, std::uint16_t stream) const {
    if (!ValidSlot(stream)) return false;
    IPCController& c = Ctl();
    return Load(c.Table().record[stream].target) == module && c.EventExists(stream, CommSide::Reader);
}

bool ThisCommSystem::GetStreamInfo(std::uint16_t stream, StreamInfo& out) const {
    out = StreamInfo{};
    if (!ValidSlot(stream)) return false;
    StreamRecord& r = Ctl().Table().record[stream];
    out.Sequence = Load(r.sequence);
    out.WriterModule = Load(r.writer);
    out.TargetModule = Load(r.target);
    out.ReaderState = Load(r.readerState);
    out.WriterState = Load(r.writerState);
    return true;
}

unsigned ThisCommSystem::CountOfferedStreams(std::uint16_t target) const {
    try {
        return CountOffered(Ctl().Table(), target);
    } catch (...) {
        return 0;
    }
}

bool ThisCommSystem::IsOfferQueueFull(std::uint16_t target) const {
    try {
        IPCController& c = Ctl();
        return RoomFor(CountShares(c, 0, target), target, false) == Room::TargetFull;
    } catch (...) {
        return false;
    }
}

void ThisCommSystem::RemoveRunObjects() {
    if (IPCController* c = IPCController::Existing()) c->UnlinkOwnRun();
}

// ---- proofs ----

StatusCode ThisCommSystem::ProveStreamWriter(std::uint16_t toModule, std::uint16_t stream, std::uint8_t role,
                                             std::uint32_t ms) const {
    try {
        if (toModule != kServerModule || !ValidSlot(stream)) return StatusCode::InvalidParameters;
        IPCController& c = Ctl();
        if (Load(c.Table().record[stream].target) != toModule) return StatusCode::NotConnected;
        return c.ProveStreamWriter(stream, role, ms);
    } catch (...) {
        return StatusCode::InternalError;
    }
}

bool ThisCommSystem::TakeStreamProof(std::uint16_t stream, std::uint32_t sequence, std::uint16_t& module,
                                     std::uint8_t& role) const {
    module = 0;
    role = 0;
    try {
        IPCController& c = Ctl();
        return c.IsServer() && c.TakeStreamProof(stream, sequence, module, role);
    } catch (...) {
        return false;
    }
}

// ---- packets ----

StatusCode ThisCommSystem::WritePacket(std::uint16_t toModule, std::uint16_t stream, const void* data,
                                       std::uint32_t& len, std::uint32_t ms) const {
    const std::uint32_t total = len;
    len = 0;
    if (toModule == 0 || stream == 0 || data == nullptr) return StatusCode::InvalidParameters;
    try {
        IPCController& c = Ctl();
        if (!ValidSlot(stream)) return StatusCode::NotConnected;
        StreamRecord& rec = c.Table().record[stream];
        if (Load(rec.target) != toModule || !TargetLive(c, toModule)) return StatusCode::NotConnected;
        if (!c.HoldsEvent(stream, CommSide::Writer)) return StatusCode::NotConnected;  // not our stream
        ThreadMarks::Set(c.CpuWord(stream, CommSide::Writer));  // the reader may spin for us
        PeerElsewhere(c.CpuWord(stream, CommSide::Reader));     // notes where it runs
        std::uint8_t* ring = c.Table().ring[stream];
        const auto* src = static_cast<const std::uint8_t*>(data);
        Deadline deadline = MakeDeadline(ms);
        std::uint32_t done = 0;
        unsigned pieces = 0;
        while (done < total && StreamState(rec) == SideActive) {
            // A piece at a time, each made visible at once: a reader on
            // another CPU takes one piece while we copy the next.
            const std::uint32_t put = RingPut(rec, ring, src + done, std::min(total - done, kPieceBytes));
            done += put;
            if (done == total) break;  // all in: the result is the stream's state, not the clock's
            if ((put == 0 || ++pieces % kPiecesPerClockLook == 0) && deadline.Remaining() == 0) {
                len = done;
                return StatusCode::TimeOut;
            }
            if (put) continue;  // the ring had room: look for more before waiting
            const bool mustWait = RingFree(rec) == 0 && StreamState(rec) == SideActive;
            if (mustWait) PendingBells::Ring(c);
            if (mustWait) c.SetEventIfSleeping(stream, CommSide::Writer);
            if (mustWait && !c.WaitEvent(stream, CommSide::Reader, deadline, [&] {
                    return RingFree(rec) != 0 || StreamState(rec) != SideActive;
                })) {
                len = done;
                return StatusCode::TimeOut;
            }
        }
        len = done;
        c.SetEventIfSleeping(stream, CommSide::Writer);
        switch (StreamState(rec)) {
        case SideActive: return StatusCode::Ok;
        case SideReleased: return StatusCode::Stopped;
        case SideCancelled: return StatusCode::Cancelled;
        case SideFree:
        case SideOffered: return StatusCode::NotConnected;
        default: return StatusCode::InternalError;
        }
    } catch (const StatusCode& s) {
        return s;
    } catch (...) {
        return StatusCode::InternalError;
    }
}

StatusCode ThisCommSystem::ReadPacket(std::uint16_t module, std::uint16_t stream, void* buffer, std::uint32_t& len,
                                      std::uint32_t ms) const {
    const std::uint32_t cap = len;
    len = 0;
    if (module == 0 || stream == 0 || buffer == nullptr) return StatusCode::InvalidParameters;
    try {
        IPCController& c = Ctl();
        if (!ValidSlot(stream)) return StatusCode::NotConnected;
        StreamRecord& rec = c.Table().record[stream];
        if (Load(rec.target) != module) return StatusCode::NotConnected;
        if (!c.HoldsEvent(stream, CommSide::Reader)) return StatusCode::NotConnected;  // not accepted by us
        ThreadMarks::Set(c.CpuWord(stream, CommSide::Reader));  // the writer may spin for us
        PeerElsewhere(c.CpuWord(stream, CommSide::Writer));     // notes where it runs
        PendingBells::Ring(c);
        const std::uint8_t* ring = c.Table().ring[stream];
        auto* dst = static_cast<std::uint8_t*>(buffer);
        Deadline deadline = MakeDeadline(ms);
        std::uint32_t got = 0;
        unsigned pieces = 0;
        for (;;) {
            std::uint8_t st = StreamState(rec);
            if (got >= cap || (st != SideActive && st != SideReleased)) break;
            // A piece at a time, each handed back at once: a writer on another
            // CPU refills the ring behind us.
            const std::uint32_t took = RingTake(rec, ring, dst + got, std::min(cap - got, kPieceBytes));
            got += took;
            if (got == cap) break;  // a full buffer goes back at once
            if (took) {
                if (++pieces % kPiecesPerClockLook == 0 && deadline.Remaining() == 0) break;
                continue;  // there may be more before we wait
            }
            st = StreamState(rec);
            if (st == SideReleased && RingAvailable(Load(rec.writeIndex) & kCommRingMask,
                                                    Load(rec.readIndex) & kCommRingMask) == 0)
                break;
            if (deadline.Remaining() == 0) break;
            c.SetEventIfSleeping(stream, CommSide::Reader);
            if (st == SideActive && !c.WaitEvent(stream, CommSide::Writer, deadline, [&] {
                    return RingAvailable(Load(rec.writeIndex) & kCommRingMask, Load(rec.readIndex) & kCommRingMask) != 0 ||
                           StreamState(rec) != SideActive;
                }))
                break;
        }
        c.SetEventIfSleeping(stream, CommSide::Reader);
        len = got;
        switch (StreamState(rec)) {
        case SideActive: return got ? StatusCode::MoreDataAvailable : StatusCode::TimeOut;
        case SideReleased:
            return RingAvailable(Load(rec.writeIndex) & kCommRingMask, Load(rec.readIndex) & kCommRingMask)
                       ? StatusCode::MoreDataAvailable
                       : StatusCode::Ok;
        case SideCancelled: return StatusCode::Cancelled;
        case SideFree:
        case SideOffered: return StatusCode::NotConnected;
        default: return StatusCode::InternalError;
        }
    } catch (...) {
        return StatusCode::InternalError;
    }
}

// ---- clean-up ----

void ThisCommSystem::SanityTick() {
    try {
        IPCController& c = Ctl();
        if (c.IsServer()) EndWhatExceedsShares(c);
        const unsigned s = c.NextSanitySlot();
        if (!ValidSlot(s)) return;
        StreamRecord& r = c.Table().record[s];
        if (Load(r.readerState) == SideFree && Load(r.writerState) == SideFree) return;
        TableLockHold lock(c, kSanityLockMs);
        if (!lock.Held()) return;  // nothing this tick without the lock
        const std::uint8_t rs = NormalSideState(Load(r.readerState));
        const std::uint8_t ws = NormalSideState(Load(r.writerState));
        const bool readerDead = !c.IsModuleLive(Load(r.target)) ||
                                (rs == SideActive && !c.EventExists(s, CommSide::Reader));
        const bool writerDead = !c.IsModuleLive(Load(r.writer)) ||
                                (ws == SideActive && !c.EventExists(s, CommSide::Writer));
        // A dead side's event is what its peer waits on: set it, so that the
        // survivor sees the cancel now rather than at its time-out.
        if (readerDead && (rs == SideOffered || rs == SideActive)) {
            Transition(c, s, CommSide::Reader, SideCancelled);
            c.SetEvent(s, CommSide::Reader);
        }
        if (writerDead && (ws == SideOffered || ws == SideActive)) {
            Transition(c, s, CommSide::Writer, SideCancelled);
            c.SetEvent(s, CommSide::Writer);
        }
        // A slot whose sides have both ended (left so by a process that died
        // inside a change, or by corrupt states) is freed.
        SideStates st{NormalSideState(Load(r.readerState)), NormalSideState(Load(r.writerState))};
        if ((st.reader == 0 || IsEnded(st.reader)) && (st.writer == 0 || IsEnded(st.writer))) {
            TryFreeSide(st, CommSide::Reader);
            TryFreeSide(st, CommSide::Writer);
            Store(r.readerState, st.reader);
            Store(r.writerState, st.writer);
        }
    } catch (...) {
        // The router's sanity thread goes on with the next slot.
    }
}

namespace Sorn_Sys::internal {

void CommIgnoreSharesForTest() { g_ignoreShares.store(true, std::memory_order_relaxed); }

}  // namespace Sorn_Sys::internal
