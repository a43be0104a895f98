// One data pull from a debug server process through the client interface
// library (RequestItemData, then the data callback reads the item's 64-byte
// text), beside the raw round trip of the same bytes between two plain IPC
// clients (the 4-byte request out, the 4-byte reply payload and the 64 bytes
// back). Also one pull of a 1,000-item list.
#include "bench/BenchLibrary.h"
#include "bench/BenchMain.h"
#include "bench/BenchSystem.h"

#include "general/DebugServer.h"
#include "interfaces/Sorn_Interfaces.h"
#include "ipcclient/IPComms.h"
#include "ipcserver/IPCMessage.h"
#include "ipcserver/IPCServer.h"
#include "ipcserver/internal/NamespaceCleanup.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Shared by publisher, echo process and both checks: Pull and Raw succeed only when exactly this
// many text bytes arrive, so both sides move the same text.
constexpr std::uint32_t kTextBytes = 64;
constexpr int kListItems = 1000;

using sorn_bench::Ok;

using sorn_bench::OpenCore;

// --- the publisher process --------------------------------------------------

void PullText(void*&, std::string& text) { text.assign(kTextBytes, 't'); }

// Tries up to 500 times, 10 ms apart, with a new server object each time, until one has an
// endpoint. The failure paths use _exit, which skips the exit handlers and buffered output that
// fork copied from the parent.
[[noreturn]] void PublisherMain() {
    Sorn_ICore1_1* core = OpenCore();
    if (!core) _exit(2);
    // Each item is registered under the address of its own byte here. The vector gets its full
    // size at once and is never resized, so those addresses stay valid and distinct.
    static std::vector<char> items(kListItems);
    for (int attempt = 0; attempt < 500; ++attempt) {
        auto* server = new Sorn_DebugLibrary::DebugServer(core, "bench", "1.0");  // lives until the process ends
        if (server->HasEndpoint()) {
            for (int i = 0; i < kListItems; ++i)
                server->AddDebugData(&items[i], 2, "item number " + std::to_string(i), &PullText);
            for (;;) pause();
        }
        delete server;
        usleep(10000);
    }
    _exit(3);
}

// --- the raw echo process -----------------------------------------------------

[[noreturn]] void EchoMain(int idFd) {
    IPCommsPtr c(IIPComms::CreateClient());
    std::uint16_t own = 0;
    // A module id of 0 counts as not connected, so the client is recreated until it has an id.
    for (int i = 0; i < 500 && c && !(own = c->GetModuleId()); ++i) {
        usleep(10000);
        c.reset(IIPComms::CreateClient());
    }
    // The id is written even when it is 0, so that the constructor waiting on the pipe gets an
    // answer before this process exits.
    if (write(idFd, &own, sizeof own) != sizeof own || !own) _exit(1);
    std::uint8_t in[64];
    std::uint8_t out[IPCMessageHeader::kWireSize + 4 + kTextBytes] = {};
    // The text is filled in once; each request changes only the header and the 4 bytes after it.
    std::memset(out + IPCMessageHeader::kWireSize + 4, 't', kTextBytes);
    for (;;) {
        IIPCStream* s = c->WaitForReader(own, 5000);
        if (!s) continue;
        std::uint32_t n = sizeof in;
        s->Transfer(in, n, 1000);
        const std::uint16_t peer = s->GetWriterModule();
        s->Close(false);
        IIPCStream* w = c->OpenWriter(peer, 5000);
        if (!w || IsIPCWriterNotConnected(w)) continue;
        IPCMessageHeader h;
        h.Src = own;
        h.Dst = peer;
        h.MsgType = MT_DebugItemData;
        // The header declares only the 4-byte payload; the 64 text bytes follow it in the same
        // transfer.
        h.PayloadSize = 4;
        h.Encode(out);
        std::memcpy(out + IPCMessageHeader::kWireSize, in + IPCMessageHeader::kWireSize, 4);
        std::uint32_t m = sizeof out;
        const StatusCode st = w->Transfer(out, m, 5000);
        w->Close(!Ok(st));
    }
}

// --- the rig -----------------------------------------------------------------

std::mutex g_mutex;
std::condition_variable g_arrived;
// The data callback's acknowledgement to the main thread (see SharedAck).
sorn_bench::SharedAck* g_pulled = nullptr;
// Set once, by OnClient under g_mutex, and never replaced. After the constructor has seen it
// non-null under the lock, the steps read it without locking.
Sorn_IDebugClient1_1* g_client = nullptr;

// Reads until the status is no longer "more data" and acknowledges with true only if the pieces
// add up to 64 bytes.
void OnData(std::uint32_t, Sorn_IStreamIn1_1* stream, void*) {
    char buf[kTextBytes * 2];
    std::uint32_t total = 0;
    Sorn_TStatus1 st = Sorn_Status_MoreDataAvailable;
    while (st == Sorn_Status_MoreDataAvailable) {
        std::uint32_t got = 0;
        st = g_client->Read(g_client, stream, buf, sizeof buf, &got, 5000);
        total += got;
    }
    // Released before the acknowledgement, because Give lets the main thread start the next pull.
    stream->Release(stream);
    g_pulled->Give(total == kTextBytes);
}

// Keeps the first client reported and releases later ones, so a repeated query neither replaces
// nor leaks a client.
void OnClient(Sorn_IDebugClient1_1* client, void*) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_client) {
        g_client = client;
    } else {
        client->Release(client);
    }
    g_arrived.notify_all();
}

// Owns the three child processes and this process's connections. A constructor that returns early
// leaves Ready() false, and the destructor copes with whatever was set up until then.
class Rig {
public:
    Rig() {
        // Must exist before the callbacks are set, since OnData uses it without a null check.
        g_pulled = sorn_bench::SharedAck::Create();
        if (!g_pulled) std::abort();
        m_ns = sorn_bench::UseOwnNamespace("bench_dp");
        // Children are forked before this process has any thread.
        if ((m_router = fork()) == 0) sorn_bench::RouterMain();
        int echoId[2];
        if (pipe(echoId) != 0) std::abort();
        if ((m_publisher = fork()) == 0) PublisherMain();
        if ((m_echo = fork()) == 0) EchoMain(echoId[1]);
        close(echoId[1]);
        if (read(echoId[0], &m_echoModule, sizeof m_echoModule) != sizeof m_echoModule) m_echoModule = 0;
        close(echoId[0]);

        m_core = OpenCore();
        if (!m_core) return;
        Sorn_TStatus1 st = Sorn_Status_TimeOut;
        for (int i = 0; i < 500 && st != Sorn_Status_OK; ++i) {
            st = m_core->OpenDebugClientList(m_core, &m_list, "bench", "1.0", 3000);
            if (st != Sorn_Status_OK) usleep(10000);
        }
        if (st != Sorn_Status_OK) return;
        // Set before the first query, so that no answer can arrive without a receiver.
        m_list->SetClientCallback(m_list, &OnClient, nullptr);
        // The publisher may register late, so the query is repeated: up to 300 rounds with a wait
        // of at most 100 ms each, about 30 s of waiting.
        for (int i = 0; i < 300 && !HaveClient(); ++i) {
            m_list->QueryDebugServers(m_list, 0, 3000);
            std::unique_lock<std::mutex> lock(g_mutex);
            // The predicate covers a client that arrived during the query: the wait then returns
            // at once instead of missing the notification.
            g_arrived.wait_for(lock, std::chrono::milliseconds(100), [] { return g_client != nullptr; });
        }
        if (!HaveClient()) return;
        g_client->SetCallbacks(g_client, &OnData, nullptr, nullptr, nullptr);
        g_client->Start(g_client, 0);
        m_raw.reset(IIPComms::CreateClient());
    }

    ~Rig() {
        if (g_client) g_client->Release(g_client);
        if (m_list) m_list->Release(m_list);
        // The id -1 means never forked and must be skipped, because kill(-1) signals every process
        // this user may signal. Waiting for each child ensures that it is gone before the
        // namespace objects are removed.
        for (pid_t p : {m_publisher, m_echo, m_router}) {
            if (p > 0) kill(p, SIGKILL);  // their objects go with the namespace below
            if (p > 0) waitpid(p, nullptr, 0);
        }
        m_raw.reset();
        ipcserver_internal::RemoveNamespaceObjects(m_ns);
    }

    // Takes g_mutex itself, which is not recursive, so it must not be called with that lock held.
    static bool HaveClient() {
        std::lock_guard<std::mutex> lock(g_mutex);
        return g_client != nullptr;
    }
    bool Ready() const { return g_client && m_raw && m_echoModule; }

    // This process on the first CPU of the placement, the other parties on the second.
    bool Place(int cpus) {
        // The data callback runs on the library's worker, beside this thread.
        // On two CPUs this thread sleeps, so that the callback's wake hands it
        // the CPU at once (a yielding thread is picked after the library's
        // threads); on one CPU every party of both sides shares the CPU, and
        // it yields, as the raw side's own wait does there.
        m_yield = cpus == 1;
        return sorn_bench::PlaceProcesses(cpus, 0, {m_publisher, m_echo, m_router});
    }

    // An accepted request is only half the pull: the result is what OnData acknowledges after
    // reading the text.
    bool Pull() {
        if (g_client->RequestItemData(g_client, 1, 5000) != Sorn_Status_OK) return false;
        return g_pulled->Take(m_yield);
    }

    bool Raw() {
        IIPCStream* s = m_raw->OpenWriter(m_echoModule, 5000);
        if (!s || IsIPCWriterNotConnected(s)) return false;
        std::uint8_t req[IPCMessageHeader::kWireSize + 4] = {};
        IPCMessageHeader h;
        h.Src = m_raw->GetModuleId();
        h.Dst = m_echoModule;
        h.MsgType = MT_DebugGetItemData;
        h.PayloadSize = 4;
        h.Encode(req);
        // The first payload byte of a zeroed buffer, so the 4 bytes are a little-endian 1, the
        // same item number that Pull requests.
        req[IPCMessageHeader::kWireSize] = 1;
        std::uint32_t n = sizeof req;
        StatusCode st = s->Transfer(req, n, 5000);
        s->Close(!Ok(st));
        if (!Ok(st)) return false;
        IIPCStream* r = m_raw->WaitForReader(m_raw->GetModuleId(), 5000);
        if (!r) return false;
        std::uint8_t reply[IPCMessageHeader::kWireSize + 4 + kTextBytes];
        std::uint32_t total = 0;
        st = StatusCode::MoreDataAvailable;
        while (st == StatusCode::MoreDataAvailable && total < sizeof reply) {
            // m goes in as the room left and comes out as the bytes moved. If the first transfer
            // brings the header and 4 bytes, the second is offered exactly the remaining 64.
            std::uint32_t m = sizeof reply - total;
            st = r->Transfer(reply + total, m, 5000);
            total += m;
        }
        r->Close(false);
        return total == sizeof reply;
    }

    // Fetches the records in batches of up to 256; with full batches, 1,000 items take four reads
    // (256, 256, 256, 232). Both the final status and the count must be right.
    bool List() {
        Sorn_IStreamIn1_1* s = nullptr;
        Sorn_IResultList1_1* names = nullptr;
        if (g_client->GetItemList(g_client, &s, &names, 5000) != Sorn_Status_OK) return false;
        static Sorn_TDebugItemInfo1_1 records[256];
        std::uint32_t total = 0;
        Sorn_TStatus1 st = Sorn_Status_MoreDataAvailable;
        while (st == Sorn_Status_MoreDataAvailable) {
            std::uint32_t n = 0;
            st = g_client->ReadItemList(g_client, s, names, records, 256, &n, 5000);
            total += n;
        }
        // Released only after the loop, since every ReadItemList call needs both the stream and
        // the name list.
        s->Release(s);
        names->Release(names);
        return st == Sorn_Status_OK && total == kListItems;
    }

private:
    std::string m_ns;
    pid_t m_router = -1;
    pid_t m_publisher = -1;
    pid_t m_echo = -1;
    std::uint16_t m_echoModule = 0;
    bool m_yield = false;
    Sorn_ICore1_1* m_core = nullptr;
    Sorn_IDebugClientList1_1* m_list = nullptr;
    IPCommsPtr m_raw;
};

// Built by the first benchmark that runs, shared by the later ones and destroyed at process exit.
Rig& TheRig() {
    static Rig rig;
    return rig;
}

// The step is a template argument, so each benchmark calls its method directly. A failed step ends
// the run with an error, so no timing is reported for it.
template <bool (Rig::*Step)()>
void Run(benchmark::State& state) {
    Rig& rig = TheRig();
    if (!rig.Ready()) return state.SkipWithError("rig not ready");
    if (!rig.Place(static_cast<int>(state.range(0)))) return state.SkipWithError("placement not available");
    for (auto _ : state)
        if (!(rig.*Step)()) return state.SkipWithError("step failed");
}

void BM_DebugPull(benchmark::State& state) { Run<&Rig::Pull>(state); }
void BM_RawRoundTrip(benchmark::State& state) { Run<&Rig::Raw>(state); }
void BM_DebugListPull1000(benchmark::State& state) { Run<&Rig::List>(state); }

// Most of the work happens in other threads and processes, whose CPU time this thread's clock does
// not count, so wall time is measured. It also adds the "/real_time" suffix that the patterns
// below match.
BENCHMARK(BM_DebugPull)->Apply(sorn_bench::Placements)->UseRealTime();
BENCHMARK(BM_RawRoundTrip)->Apply(sorn_bench::Placements)->UseRealTime();
BENCHMARK(BM_DebugListPull1000)->Apply(sorn_bench::Placements)->UseRealTime();

}  // namespace

SORN_BENCH_MAIN({"debug_pull_vs_raw_roundtrip", "BM_DebugPull/cpus:*/real_time",
                 "BM_RawRoundTrip/cpus:*/real_time"});
