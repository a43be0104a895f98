// One request and its reply between two processes through the client
// interface library's framing (an initiating peer object's MT_GetTime, sent
// by a sender, answered by the peer's handler with MT_Time, awaited by a
// Waiter), beside the raw IPC client streams of the same bytes (a 13-byte
// request, a 20-byte reply, written and read by hand). The router runs in a
// process of its own, as in the system.
#include "bench/BenchLibrary.h"
#include "bench/BenchMain.h"
#include "bench/BenchSystem.h"

#include "interfaces/ConnectionManager.h"
#include "interfaces/internal/EchoPeer.h"
#include "ipcclient/IPComms.h"
#include "ipcserver/IPCServer.h"
#include "ipcserver/internal/NamespaceCleanup.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

using namespace Sorn_Interfaces;
using interfaces_internal::EchoClient;
using interfaces_internal::EchoEndpoint;

// Reads a whole stream (at most `size` bytes kept) and closes it.
bool ReadAll(IIPCStream* s, std::uint8_t* buf, std::uint32_t size, std::uint32_t& total) {
    total = 0;
    StatusCode st(StatusCode::MoreDataAvailable);
    while (st == StatusCode::MoreDataAvailable) {
        std::uint32_t n = size - total;
        st = s->Transfer(buf + total, n, 1000);
        total += n;
        if (total == size && st == StatusCode::MoreDataAvailable) {
            std::uint8_t rest[64];
            n = sizeof rest;
            st = s->Transfer(rest, n, 1000);
        }
    }
    s->Close(false);
    return st == StatusCode::Ok;
}

using sorn_bench::WriteStream;

using sorn_bench::ClientWithModule;

// The echo process: the library's echo endpoint, and a raw echo that answers
// every 13-byte request with a 20-byte reply.
[[noreturn]] void EchoMain(int idFd) {
    EchoEndpoint* endpoint = nullptr;
    for (int i = 0; i < 500 && !endpoint; ++i) {
        endpoint = new EchoEndpoint;
        if (endpoint->ModuleId() == 0) {
            endpoint->Close();
            endpoint = nullptr;
            usleep(10000);
        }
    }
    IPCommsPtr raw = ClientWithModule();
    std::uint16_t ids[2] = {endpoint ? endpoint->ModuleId() : std::uint16_t{0},
                            raw ? raw->GetModuleId() : std::uint16_t{0}};
    if (write(idFd, ids, sizeof ids) != sizeof ids || !ids[0] || !ids[1]) _exit(1);
    const std::uint16_t own = ids[1];
    for (;;) {
        IIPCStream* s = raw->WaitForReader(own, 5000);
        if (!s) continue;
        std::uint8_t in[13];
        std::uint32_t got = 0;
        if (!ReadAll(s, in, sizeof in, got) || got != sizeof in) continue;
        const IPCMessageHeader h = DecodeHeader(in);
        IPCMessageHeader r;
        r.Src = own;
        r.Dst = h.Src;
        r.MsgType = MT_Time;
        r.PayloadSize = 8;
        std::uint8_t out[20] = {};
        EncodeHeader(r, out);
        Sorn_Interfaces::PutU64(out + 12, 42);
        WriteStream(raw.get(), h.Src, out, sizeof out);
    }
}

class Rig {
public:
    Rig() {
        m_ns = sorn_bench::UseOwnNamespace("bench_if");
        // Children are forked before this process has any thread.
        if ((m_router = fork()) == 0) sorn_bench::RouterMain();
        int ids[2];
        if (pipe(ids) != 0) std::abort();
        if ((m_echo = fork()) == 0) EchoMain(ids[1]);
        close(ids[1]);
        std::uint16_t modules[2] = {0, 0};
        if (read(ids[0], modules, sizeof modules) != sizeof modules) modules[0] = modules[1] = 0;
        close(ids[0]);
        m_rawPeer = modules[1];
        if (!modules[0] || !m_rawPeer) return;
        m_client = new EchoClient(modules[0], 10000);
        if (m_client->GetStatus() != StatusCode::Ok) {
            std::fprintf(stderr, "echo client: %d\n", m_client->GetStatus().GetCode());
            m_client->Close();
            m_client = nullptr;
        }
        m_raw = ClientWithModule();
    }
    ~Rig() {
        ConnectionManager::Shutdown();
        m_raw.reset();
        for (pid_t p : {m_echo, m_router}) {
            if (p > 0) kill(p, SIGKILL);
            if (p > 0) waitpid(p, nullptr, 0);
        }
        ipcserver_internal::RemoveNamespaceObjects(m_ns);
    }

    bool Ready() const { return m_client && m_raw; }

    // This process (caller, receive thread, worker) on the first CPU of the
    // placement, the echo process and the router on the second.
    bool Place(int cpus) {
        return sorn_bench::PlaceProcesses(cpus, 0, {m_echo, m_router});
    }

    bool Request() {
        std::uint64_t v = 0;
        const StatusCode st = m_client->GetTime(v, 5000);
        if (st != StatusCode::Ok) std::fprintf(stderr, "request: %d\n", st.GetCode());
        return st == StatusCode::Ok && v == 42;
    }

    // The same bytes by hand: header and the one-byte payload out, header and
    // the 8-byte answer back.
    bool RawExchange() {
        IPCMessageHeader h;
        h.Src = m_raw->GetModuleId();
        h.Dst = m_rawPeer;
        h.MsgType = MT_GetTime;
        h.PayloadSize = 1;
        std::uint8_t out[13] = {};
        EncodeHeader(h, out);
        if (!WriteStream(m_raw.get(), m_rawPeer, out, sizeof out)) return false;
        IIPCStream* s = m_raw->WaitForReader(m_raw->GetModuleId(), 5000);
        if (!s) return false;
        std::uint8_t in[20];
        std::uint32_t got = 0;
        return ReadAll(s, in, sizeof in, got) && got == sizeof in && Sorn_Interfaces::GetU64(in + 12) == 42;
    }

private:
    std::string m_ns;
    pid_t m_router = -1, m_echo = -1;
    std::uint16_t m_rawPeer = 0;
    EchoClient* m_client = nullptr;  // deleted by the connection manager
    IPCommsPtr m_raw;
};

Rig& TheRig() {
    static Rig rig;
    return rig;
}

void Run(benchmark::State& state, bool library) {
    Rig& rig = TheRig();
    if (!rig.Ready()) {
        state.SkipWithError("rig not ready");
        return;
    }
    const int cpus = static_cast<int>(state.range(0));
    if (sorn_bench::CpuOf(cpus, sorn_bench::kFirst) < 0 || !rig.Place(cpus)) {
        state.SkipWithError("placement not available");
        return;
    }
    for (auto _ : state) {
        if (!(library ? rig.Request() : rig.RawExchange())) {
            state.SkipWithError("exchange failed");
            return;
        }
    }
}

void BM_InterfacesRequest(benchmark::State& state) { Run(state, true); }
void BM_RawStream(benchmark::State& state) { Run(state, false); }

BENCHMARK(BM_InterfacesRequest)->Apply(sorn_bench::Placements)->UseRealTime();
BENCHMARK(BM_RawStream)->Apply(sorn_bench::Placements)->UseRealTime();

}  // namespace

SORN_BENCH_MAIN({"interfaces_request_vs_raw_stream", "BM_InterfacesRequest/cpus:*/real_time",
                 "BM_RawStream/cpus:*/real_time"});
