// One 64-byte message through a control-host pipe between two processes,
// from the start of Send to the host's data callback having read it (the
// send's pause left out through the sleep seam), beside the raw round trip of
// the same bytes over the IPC client streams. The delivery is one way and
// one worker hand-off; the baseline goes there and back. Each iteration
// reports the median of a batch of messages. Also: an add-driver and a
// remove-driver request through the router (a plug-in manager that accepts
// every name stands for the system service's).
#include "bench/BenchLibrary.h"
#include "bench/BenchMain.h"
#include "bench/BenchSystem.h"

#include "interfaces/ConnectionManager.h"
#include "interfaces/Framing.h"
#include "interfaces/Sorn_Interfaces.h"
#include "interfaces/internal/Sleep.h"
#include "ipcclient/IPComms.h"
#include "ipcserver/IPCServer.h"
#include "ipcserver/PlugInManager.h"
#include "ipcserver/internal/NamespaceCleanup.h"

#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Sorn_Interfaces;

constexpr std::uint32_t kMessage = 64;
// Odd on purpose of the median: with 21 samples, index 21 / 2 = 10 has ten values on either side,
// so a real sample is reported and not an average of two.
constexpr int kBatch = 21;

using sorn_bench::NowNs;

// Shared between the processes (mapped before the forks).
struct Shared {
    // Counts messages the host's callback has handled. It is raised only after readAt is stored,
    // so a process that sees the count change can read the time that belongs to that message.
    std::atomic<std::uint32_t> delivered{0};
    std::atomic<std::uint64_t> readAt{0};  // when the host's callback had read the message
    // Written before hostReady is set; whoever has seen hostReady may therefore read a valid id
    // here.
    std::atomic<std::uint16_t> rawModule{0};
    std::atomic<bool> hostReady{false};
};
Shared* g_shared = nullptr;

// Lives only in the router child. Its methods do no work and return 0, so the driver requests time
// the request path without any loading.
class AcceptingManager final : public PlugInManager {
public:
    int LoadDeviceDrivers() override { return 0; }
    int UnloadDeviceDrivers() override { return 0; }
    int GetLoadedItems(std::vector<std::string>&) override { return 0; }
    int LoadEngine() override { return 0; }
    int UnloadEngine() override { return 0; }
    int StartServer() override { return 0; }
    int StopServer() override { return 0; }
    int UnloadAll() override { return 0; }
    std::string GetLoadedItemsText() override { return {}; }
    int AddDeviceDriver(const char*) override { return 0; }
    int RemoveDeviceDriver(const char*) override { return 0; }
};

Sorn_ICore1_1* OpenCore() {
    Sorn_TEntryPointOut1 out{};
    if (!Sorn_EntryPoint(SORN_INTERFACES_REQUEST_1_1, nullptr, nullptr, reinterpret_cast<std::uint8_t*>(&out)) ||
        out.uStatus != Sorn_Status_OK)
        return nullptr;
    return static_cast<Sorn_ICore1_1*>(out.pvInterface);
}

using sorn_bench::ClientWithModule;

// Reads a whole stream into `buf` (at most `size` bytes) and closes it.
bool ReadStream(IIPCStream* s, std::uint8_t* buf, std::uint32_t size, std::uint32_t& total) {
    // Counts only the bytes placed in `buf`; what goes to the scratch buffer below is not added.
    total = 0;
    StatusCode st(StatusCode::MoreDataAvailable);
    while (st == StatusCode::MoreDataAvailable) {
        // `n` goes into Transfer as the room left and comes back as the bytes received. With a
        // 76-byte buffer, a first transfer of 76 that still reports more data leaves n = 0, and
        // the next turn uses the scratch buffer to reach the end of the stream.
        std::uint32_t n = size - total;
        if (n > 0) {
            st = s->Transfer(buf + total, n, 1000);
            total += n;
        } else {
            // Every byte is in and the end not yet seen: wait for it.
            std::uint8_t rest[64];
            n = sizeof rest;
            st = s->Transfer(rest, n, 1000);
        }
    }
    s->Close(false);
    return st == StatusCode::Ok;
}

using sorn_bench::WriteStream;

// --- the host process ------------------------------------------------------------

void OnHostData(Sorn_IStreamIn1_1* stream, void* context) {
    // The context is the pipe itself, as registered by OnHostPipe.
    auto* pipe = static_cast<Sorn_IControlHost1_1*>(context);
    std::uint8_t buf[kMessage];
    std::uint32_t got = 0;
    pipe->Read(pipe, stream, buf, sizeof buf, &got, 5000);
    // The clock is read here, in the host, so the time the controller needs to notice the delivery
    // stays out of the figure. This store must stay ahead of the increment.
    g_shared->readAt.store(NowNs());
    g_shared->delivered.fetch_add(1);
    stream->Release(stream);
}

void OnHostPipe(Sorn_IControlHost1_1* pipe, void*) {
    // The callback is registered before the pipe starts, so that no message can arrive while there
    // is nobody to take it.
    pipe->SetDataCallback(pipe, &OnHostData, pipe);
    pipe->Start(pipe, 1000);
}

[[noreturn]] void HostMain() {
    Sorn_ICore1_1* core = OpenCore();
    Sorn_IControlHostServer1_1* server = nullptr;
    // The router was forked just before and may not be up yet: up to 500 tries with 10 ms between
    // them, 5 s of sleep plus the time the calls take. Without a core the loop is skipped and the
    // null server ends the process.
    for (int i = 0; i < 500 && core; ++i) {
        if (core->OpenControlHostServer(core, &server, "Bench Host", "1.0", 1000) == Sorn_Status_OK) break;
        usleep(10000);
    }
    if (!server) _exit(1);
    server->SetHostCallback(server, &OnHostPipe, nullptr);
    if (server->Start(server, 5000) != Sorn_Status_OK) _exit(1);
    IPCommsPtr raw = ClientWithModule();
    if (!raw) _exit(1);
    const std::uint16_t own = raw->GetModuleId();
    g_shared->rawModule.store(own);
    g_shared->hostReady.store(true);
    // The raw echo: every message comes back as it is.
    for (;;) {
        // The echo loop has no exit of its own; the Rig destructor ends this process with SIGKILL.
        // A wait that yields no stream just starts over.
        IIPCStream* s = raw->WaitForReader(own, 5000);
        if (!s) continue;
        std::uint8_t in[12 + kMessage];
        std::uint32_t got = 0;
        // Only a message of exactly 12 + 64 = 76 bytes is answered. Any other gets no reply, and
        // the sender's wait then runs out.
        if (!ReadStream(s, in, sizeof in, got) || got != sizeof in) continue;
        const IPCMessageHeader h = DecodeHeader(in);
        IPCMessageHeader r = h;
        // Only the header is rewritten, with the addresses swapped, in the same buffer; the
        // payload behind it goes back as it came.
        r.Src = own;
        r.Dst = h.Src;
        EncodeHeader(r, in);
        WriteStream(raw.get(), h.Src, in, sizeof in);
    }
}

// --- the controller (this process) --------------------------------------------------

void NoPause(std::uint32_t) {}

// Set by the library's callback and polled by the Rig constructor, hence atomic. It is stored
// after Start has been called, so Deliver does not pick up a pipe before that.
std::atomic<Sorn_IControlHost1_1*> g_pipe{nullptr};
void OnControllerPipe(Sorn_IControlHost1_1* pipe, void*) {
    pipe->Start(pipe, 1000);
    g_pipe.store(pipe);
}

class Rig {
public:
    Rig() {
        // The namespace goes into the environment and the shared block is mapped before the forks,
        // because the children get both by inheritance. Every early return below leaves some
        // member null, which Ready reports.
        m_ns = sorn_bench::UseOwnNamespace("bench_ch");
        void* mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (mem == MAP_FAILED) std::abort();
        g_shared = new (mem) Shared;
        // Children are forked before this process has any thread.
        if ((m_router = fork()) == 0) {
            AcceptingManager manager;
            sorn_bench::RouterMain(&manager);
        }
        if ((m_host = fork()) == 0) HostMain();
        // Waits at most 3000 * 10 ms = 30 s.
        for (int i = 0; i < 3000 && !g_shared->hostReady.load(); ++i) usleep(10000);
        if (!g_shared->hostReady.load()) return;
        // Set after the forks, so it changes this process only; the host keeps its normal pauses.
        SetSleepFunction(&NoPause);  // the pause after each send is not measured
        m_core = OpenCore();
        if (!m_core) return;
        if (m_core->OpenControlHostList(m_core, &m_list, "Bench", "1.0", 5000) != Sorn_Status_OK) return;
        m_list->SetHostCallback(m_list, &OnControllerPipe, nullptr);
        if (m_list->QueryControlHosts(m_list, 5000) != Sorn_Status_OK) return;
        for (int i = 0; i < 3000 && !g_pipe.load(); ++i) usleep(10000);
        if (m_core->OpenServiceControl(m_core, &m_control, "Bench", "1.0", 5000) != Sorn_Status_OK)
            m_control = nullptr;
        m_raw = ClientWithModule();
    }
    ~Rig() {
        // The order matters: our connections go while the router still runs, then the children are
        // killed and reaped, and the namespace's objects are removed last, when no process of ours
        // uses them.
        ConnectionManager::Shutdown();
        m_raw.reset();
        for (pid_t p : {m_host, m_router}) {
            if (p > 0) kill(p, SIGKILL);
            if (p > 0) waitpid(p, nullptr, 0);
        }
        ipcserver_internal::RemoveNamespaceObjects(m_ns);
    }

    bool Ready() const { return g_pipe.load() && m_raw && m_control; }

    bool Place(int cpus) {
        // Pid 0 is this process, on the first CPU; the host and the router share the second.
        return sorn_bench::PlaceProcesses(cpus, 0, {m_host, m_router});
    }

    // Nanoseconds from the start of Send to the host's callback having read the message; 0 on failure.
    std::uint64_t Deliver() {
        Sorn_IControlHost1_1* pipe = g_pipe.load();
        std::uint8_t bytes[kMessage];
        std::memset(bytes, 0x5A, sizeof bytes);
        // Taken before Send: a fast host could otherwise raise the count first, and the loop below
        // would wait for a change that had already happened.
        const std::uint32_t before = g_shared->delivered.load();
        const std::uint64_t start = NowNs();
        if (pipe->Send(pipe, bytes, kMessage, 5000) != Sorn_Status_OK) return 0;
        for (long spins = 0; g_shared->delivered.load() == before; ++spins) {
            if (spins > 200000000) return 0;
            // Yielding lets the host and router run when all share one CPU. The limit above counts
            // turns, not time.
            sched_yield();
        }
        // Subtracting times from two processes works because both read the same monotonic clock.
        return g_shared->readAt.load() - start;
    }

    std::uint64_t RoundTrip() {
        const std::uint16_t peer = g_shared->rawModule.load();
        IPCMessageHeader h;
        h.Src = m_raw->GetModuleId();
        h.Dst = peer;
        h.MsgType = MT_ControlHostData;
        h.PayloadSize = 1;
        std::uint8_t out[12 + kMessage];
        // Fills all 76 bytes; the header then overwrites the front.
        std::memset(out, 0x5A, sizeof out);
        EncodeHeader(h, out);
        const std::uint64_t start = NowNs();
        if (!WriteStream(m_raw.get(), peer, out, sizeof out)) return 0;
        IIPCStream* s = m_raw->WaitForReader(m_raw->GetModuleId(), 5000);
        if (!s) return 0;
        std::uint8_t in[12 + kMessage];
        std::uint32_t got = 0;
        if (!ReadStream(s, in, sizeof in, got) || got != sizeof in) return 0;
        return NowNs() - start;
    }

    bool AddRemove() {
        // A failed add skips the remove. Pairing them leaves the name free for the next iteration,
        // and one iteration's time covers both requests.
        return m_control->AddDeviceDriver(m_control, "Bench Driver", 5000) == Sorn_Status_OK &&
               m_control->RemoveDeviceDriver(m_control, "Bench Driver", 5000) == Sorn_Status_OK;
    }

private:
    std::string m_ns;
    pid_t m_router = -1, m_host = -1;
    Sorn_ICore1_1* m_core = nullptr;
    Sorn_IControlHostList1_1* m_list = nullptr;
    Sorn_IServiceControl1_1* m_control = nullptr;
    IPCommsPtr m_raw;
};

Rig& TheRig() {
    // Built on first use and shared by all benchmarks and rounds, so the processes start once;
    // destroyed at program exit.
    static Rig rig;
    return rig;
}

bool Prepare(benchmark::State& state, Rig& rig) {
    if (!rig.Ready()) {
        state.SkipWithError("rig not ready");
        return false;
    }
    const int cpus = static_cast<int>(state.range(0));
    // Pinned anew for each run, since the cpus:2 and cpus:1 runs use the same processes.
    if (sorn_bench::CpuOf(cpus, sorn_bench::kFirst) < 0 || !rig.Place(cpus)) {
        state.SkipWithError("placement not available");
        return false;
    }
    return true;
}

// Each iteration: the median of a batch.
void RunBatches(benchmark::State& state, bool pipe) {
    Rig& rig = TheRig();
    if (!Prepare(state, rig)) return;
    std::vector<std::uint64_t> times(kBatch);
    for (auto _ : state) {
        for (std::uint64_t& t : times) {
            t = pipe ? rig.Deliver() : rig.RoundTrip();
            if (t == 0) {
                // One failed exchange discards the whole run; the recording reporter leaves runs
                // with errors out of the ratios.
                state.SkipWithError("exchange failed");
                return;
            }
        }
        std::nth_element(times.begin(), times.begin() + kBatch / 2, times.end());
        // Manual time is in seconds: a median of 42000 ns is reported as 0.000042.
        state.SetIterationTime(static_cast<double>(times[kBatch / 2]) * 1e-9);
    }
}

void BM_ControlHostDelivery(benchmark::State& state) { RunBatches(state, true); }
void BM_RawRoundTrip(benchmark::State& state) { RunBatches(state, false); }

void BM_AddRemoveDriver(benchmark::State& state) {
    Rig& rig = TheRig();
    if (!Prepare(state, rig)) return;
    for (auto _ : state) {
        if (!rig.AddRemove()) {
            state.SkipWithError("request failed");
            return;
        }
    }
}

BENCHMARK(BM_ControlHostDelivery)->Apply(sorn_bench::Placements)->UseManualTime();
BENCHMARK(BM_RawRoundTrip)->Apply(sorn_bench::Placements)->UseManualTime();
BENCHMARK(BM_AddRemoveDriver)->Apply(sorn_bench::Placements)->UseRealTime();

}  // namespace

// Gives two ratios, the second ending in _1cpu. The names must match the console's, including the
// /manual_time that UseManualTime appends. The driver requests have no baseline and appear only in
// the console output.
SORN_BENCH_MAIN({"controlhost_delivery_vs_raw_roundtrip", "BM_ControlHostDelivery/cpus:*/manual_time",
                 "BM_RawRoundTrip/cpus:*/manual_time"});
