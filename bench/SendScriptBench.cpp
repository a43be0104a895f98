// A script from an application process to an engine server process through
// the client interface library (engine list, engine client, SendScript; the
// engine's application client reads it whole through Read), beside the raw
// IPC client stream of the same bytes (header, payload and text written by
// hand, read whole by a plain reader process). One iteration is one message,
// sent and read whole by the other side, which acknowledges it through a
// counter in shared memory (SharedAck); the acknowledgement costs both sides
// the same.
#include "bench/BenchLibrary.h"
#include "bench/BenchMain.h"
#include "bench/BenchSystem.h"

#include "interfaces/Sorn_Interfaces.h"
#include "interfaces/internal/TestPattern.h"
#include "ipcclient/IPComms.h"
#include "ipcserver/IPCMessage.h"
#include "ipcserver/IPCServer.h"
#include "ipcserver/internal/NamespaceCleanup.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::uint16_t kSpace = 1;
// Length of the text the rig prepares. The senders take their first `bytes` bytes from it
// unchecked, so no size registered in Sizes may exceed this.
constexpr std::uint32_t kMaxBytes = 65536;

using sorn_bench::Ok;

using sorn_bench::OpenCore;

// --- the engine process ---------------------------------------------------

sorn_bench::SharedAck* g_ack = nullptr;
// Set by OpenEngineServer in the engine process alone, before the callbacks that use it are
// registered; the parent's copy stays null.
Sorn_IEngineServer1_1* g_server = nullptr;

void OnScript(Sorn_IStreamIn1_1* script, std::uint64_t, Sorn_TBool, void* ctx) {
    auto* client = static_cast<Sorn_IApplicationClient1_1*>(ctx);
    static std::uint8_t buf[16384];
    std::uint32_t total = 0;
    Sorn_TStatus1 st = Sorn_Status_MoreDataAvailable;
    while (st == Sorn_Status_MoreDataAvailable) {
        std::uint32_t got = 0;
        st = client->Read(client, script, buf, sizeof buf, &got, 5000);
        total += got;
    }
    // Acknowledged once the whole text is here; the stream's release is
    // bookkeeping after it (the raw reader likewise acknowledges first).
    g_ack->Give(st == Sorn_Status_OK);
    script->Release(script);
    (void)total;
}

void OnCreateSpace(std::uint32_t space, void*) {
    g_server->ReplyCreateSpace(g_server, 1, static_cast<std::uint16_t>(space), 3000);
}

void OnApplication(Sorn_IApplicationClient1_1* client, void*) {
    std::uint16_t space = 0;
    std::uint64_t epoch = 0;
    // The callbacks are set before Accept, so OnScript is in place by the time the application is
    // let in.
    client->SetCallbacks(client, OnScript, client, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr, nullptr, nullptr);
    client->Accept(client, "Sorn Engine", "1.1.2.8", &space, &epoch, 3000);
}

[[noreturn]] void EngineMain(sorn_bench::SharedAck* ack) {
    g_ack = ack;
    Sorn_ICore1_1* core = OpenCore();
    if (!core) _exit(2);
    Sorn_TStatus1 st = Sorn_Status_TimeOut;
    // The router was forked just before and may not answer yet, so opening is tried up to 500
    // times with 10 ms between tries, about 5 s of sleep plus the time spent in the calls.
    for (int i = 0; i < 500 && st != Sorn_Status_OK; ++i) {
        st = core->OpenEngineServer(core, &g_server, "Sorn Engine", "1.1.2.8", 3000);
        if (st != Sorn_Status_OK) usleep(10000);
    }
    if (st != Sorn_Status_OK) _exit(3);
    g_server->SetCallbacks(g_server, OnCreateSpace, nullptr, nullptr, nullptr, OnApplication, nullptr);
    if (g_server->Start(g_server, 3000) != Sorn_Status_OK) _exit(4);
    // The work is done in the callbacks; this thread only keeps the process alive until the rig
    // kills it. The loop is there because pause returns after a handled signal.
    for (;;) pause();
}

// --- the raw reader process -----------------------------------------------------

[[noreturn]] void RawReaderMain(sorn_bench::SharedAck* ack, int idFd) {
    IPCommsPtr c(IIPComms::CreateClient());
    std::uint16_t own = 0;
    for (int i = 0; i < 500 && c && !(own = c->GetModuleId()); ++i) {
        usleep(10000);
        c.reset(IIPComms::CreateClient());
    }
    if (write(idFd, &own, sizeof own) != sizeof own || !own) _exit(1);
    std::vector<std::uint8_t> buf(16384);
    for (;;) {
        IIPCStream* s = c->WaitForReader(own, 5000);
        if (!s) continue;
        StatusCode st(StatusCode::MoreDataAvailable);
        while (st == StatusCode::MoreDataAvailable) {
            std::uint32_t n = static_cast<std::uint32_t>(buf.size());
            st = s->Transfer(buf.data(), n, 1000);
        }
        ack->Give(Ok(st));
        s->Close(false);
    }
}

// --- the rig -----------------------------------------------------------------

class Rig {
public:
    Rig() {
        m_ns = sorn_bench::UseOwnNamespace("bench_ss");
        // Children are forked before this process has any thread.
        if ((m_router = fork()) == 0) sorn_bench::RouterMain();
        m_engineAck = sorn_bench::SharedAck::Create();
        m_rawAck = sorn_bench::SharedAck::Create();
        int rawId[2];
        if (!m_engineAck || !m_rawAck || pipe(rawId) != 0) std::abort();
        if ((m_engine = fork()) == 0) EngineMain(m_engineAck);
        if ((m_raw = fork()) == 0) RawReaderMain(m_rawAck, rawId[1]);
        close(rawId[1]);
        if (read(rawId[0], &m_rawModule, sizeof m_rawModule) != sizeof m_rawModule) m_rawModule = 0;
        close(rawId[0]);

        m_text = interfaces_internal::Pattern(kMaxBytes, 1);
        m_core = OpenCore();
        if (!m_core) return;
        Sorn_TStatus1 st = Sorn_Status_TimeOut;
        for (int i = 0; i < 500 && st != Sorn_Status_OK; ++i) {
            st = m_core->OpenEngineList(m_core, &m_list, "Bench", "1.0", 3000);
            if (st != Sorn_Status_OK) usleep(10000);
        }
        if (st != Sorn_Status_OK) return;
        st = m_list->ConnectEngine(m_list, kSpace, 0, &m_client, 30000);
        if (st != Sorn_Status_OK) {
            std::fprintf(stderr, "ConnectEngine: %u\n", st);
            m_client = nullptr;
        }
        m_rawClient.reset(IIPComms::CreateClient());
        if (!m_rawModule) std::fprintf(stderr, "no raw reader\n");
    }

    ~Rig() {
        // The clients are released while the engine and router still run; only then are the
        // children killed.
        if (m_client) m_client->Release(m_client);
        if (m_list) m_list->Release(m_list);
        for (pid_t p : {m_engine, m_raw, m_router}) {
            if (p > 0) kill(p, SIGKILL);  // their objects go with the namespace below
            if (p > 0) waitpid(p, nullptr, 0);
        }
        // Members are destroyed after this body, so without the reset the raw client would outlive
        // the namespace objects removed next.
        m_rawClient.reset();
        ipcserver_internal::RemoveNamespaceObjects(m_ns);
    }

    bool Ready() const { return m_client && m_rawClient && m_rawModule; }

    // The application here on the first CPU of the placement, the engine, the
    // raw reader and the router on the second.
    bool Place(int cpus) {
        m_busy = cpus == 2;  // the peer has a CPU of its own: wait for it without a sleep
        return sorn_bench::PlaceProcesses(cpus, 0, {m_engine, m_raw, m_router});
    }

    bool SendScript(std::uint32_t bytes) {
        return m_client->SendScript(m_client, reinterpret_cast<const char*>(m_text.data()), bytes, 0, 0, 5000) ==
                   Sorn_Status_OK &&
               Acked(m_engineAck);
    }

    // The same message by hand: header, the 9-byte script payload, the text.
    bool RawStream(std::uint32_t bytes) {
        IIPCStream* s = m_rawClient->OpenWriter(m_rawModule, 5000);
        // OpenWriter can also hand back a non-null stream that stands for no connection, so the
        // null test alone is not enough.
        if (!s || IsIPCWriterNotConnected(s)) return false;
        IPCMessageHeader h;
        h.Src = m_rawClient->GetModuleId();
        h.Dst = m_rawModule;
        h.MsgType = MT_Script;
        // Only the script payload is counted, not the text that follows. With the 12-byte header,
        // head is 21 bytes, so a 1024-byte text makes a stream of 1045 bytes. The nine payload
        // bytes stay zero.
        h.PayloadSize = 9;
        std::uint8_t head[IPCMessageHeader::kWireSize + 9] = {};
        h.Encode(head);
        std::uint32_t n = sizeof head;
        StatusCode st = s->Transfer(head, n, 5000);
        if (Ok(st)) {
            n = bytes;
            st = s->Transfer(m_text.data(), n, 5000);
        }
        // Closed before the wait for the acknowledgement, because the reader acknowledges only
        // once its stream stops reporting more data. The argument is true only when a transfer
        // failed.
        s->Close(!Ok(st));
        return Ok(st) && Acked(m_rawAck);
    }

private:
    bool Acked(sorn_bench::SharedAck* ack) { return ack->Take(m_busy); }

    std::string m_ns;
    pid_t m_router = -1;
    pid_t m_engine = -1;
    pid_t m_raw = -1;
    sorn_bench::SharedAck* m_engineAck = nullptr;
    sorn_bench::SharedAck* m_rawAck = nullptr;
    bool m_busy = false;
    std::uint16_t m_rawModule = 0;
    std::vector<std::uint8_t> m_text;
    Sorn_ICore1_1* m_core = nullptr;
    Sorn_IEngineList1_1* m_list = nullptr;
    Sorn_IEngineClient1_1* m_client = nullptr;
    IPCommsPtr m_rawClient;
};

// Both benchmarks share one rig: the first call forks the processes, and normal program exit
// destroys it and ends them.
Rig& TheRig() {
    static Rig rig;
    return rig;
}

// The send method is a template argument, so both benchmarks share the same set-up, loop and
// accounting and differ only in that call.
template <bool (Rig::*Send)(std::uint32_t)>
void Run(benchmark::State& state) {
    Rig& rig = TheRig();
    if (!rig.Ready()) return state.SkipWithError("rig not ready");
    if (!rig.Place(static_cast<int>(state.range(1)))) return state.SkipWithError("placement not available");
    const auto bytes = static_cast<std::uint32_t>(state.range(0));
    for (auto _ : state)
        if (!(rig.*Send)(bytes)) return state.SkipWithError("send failed");
    // Counts text bytes only, for the raw stream too, whose head is left out. The product needs 64
    // bits: 65536 iterations of 65536 bytes already pass the 32-bit range.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bytes);
}

void BM_SendScript(benchmark::State& state) { Run<&Rig::SendScript>(state); }
void BM_RawStream(benchmark::State& state) { Run<&Rig::RawStream>(state); }

// The order of the pair matters: Run takes range(0) as bytes and range(1) as cpus.
void Sizes(benchmark::internal::Benchmark* b) {
    b->ArgNames({"bytes", "cpus"});
    for (int bytes : {1024, 65536})
        for (int cpus : {2, 1}) b->Args({bytes, cpus});
}

// Real time is needed because much of each message's work happens in other processes, whose CPU
// time is not counted here.
BENCHMARK(BM_SendScript)->Apply(Sizes)->UseRealTime();
BENCHMARK(BM_RawStream)->Apply(Sizes)->UseRealTime();

}  // namespace

// The names must match the registrations, including the labels from Sizes and the /real_time
// suffix; the star stands for either cpus value.
SORN_BENCH_MAIN({"sendscript_1k_vs_raw_stream", "BM_SendScript/bytes:1024/cpus:*/real_time",
                 "BM_RawStream/bytes:1024/cpus:*/real_time"},
                {"sendscript_64k_vs_raw_stream", "BM_SendScript/bytes:65536/cpus:*/real_time",
                 "BM_RawStream/bytes:65536/cpus:*/real_time"});
