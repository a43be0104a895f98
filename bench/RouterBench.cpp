// Router throughput: a request answered through the router (module 1) beside
// the raw communication-system round trip of the same size, measured in the
// same run. The request is MT_FindEngine (12-byte header + 2 bytes); with no
// engine announced the router answers MT_EngineUnavailable of the same size.
// The raw trip sends 14 bytes to an echo process that returns 14 bytes.
// With N = 4, three more sender processes keep the router busy meanwhile.
// The router and the echo process run in processes of their own, so that each
// placement pins the sending side (this process) to one CPU and the answering
// side (router, echo, load) to the other, or all of them to one CPU.
#include "bench/BenchMain.h"
#include "bench/BenchSystem.h"

#include "ipcclient/IPComms.h"
#include "ipcserver/IPCMessage.h"
#include "ipcserver/IPCServer.h"
#include "ipcserver/internal/NamespaceCleanup.h"
#include "platform/ThisCommSystem.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t kMessageBytes = 14;
constexpr int kLoadProcesses = 3;

bool Ok(StatusCode st) { return st == StatusCode::Ok; }

// One FindEngine through the router, waiting for its answer.
bool RouterRoundTrip(IIPComms* c) {
    IPCMessage m(c);
    m.Header.Src = c->GetModuleId();
    m.Header.Dst = kRouterModuleId;
    m.Header.MsgType = MT_FindEngine;
    m.SetPayloadSize(2);
    PutU16(m.Payload(), 1);
    if (!Ok(IPCWrite(m, 1000))) return false;
    IIPCStream* s = c->WaitForReader(c->GetModuleId(), 5000);
    return s && Ok(m.Read(s));
}

IPCommsPtr ConnectDeviceList() {
    IPCommsPtr c(IIPComms::CreateClient());
    for (int i = 0; i < 2000 && c && !Ok(c->Connect(CT_DeviceList, kRouterModuleId, 1000)); ++i) usleep(5000);
    return c;
}

// Sends `len` bytes as one stream; false when the stream could not be made.
bool RawSend(ThisCommSystem* comm, std::uint16_t from, std::uint16_t to, const std::uint8_t* data) {
    const std::uint16_t slot = comm->CreateStreamWriter(from, to, 1000);
    if (!slot) return false;
    std::uint32_t len = kMessageBytes;
    const StatusCode st = comm->WritePacket(to, slot, data, len, 1000);
    // A quick reader may have taken everything and released before the write returns.
    const bool ok = Ok(st) || (st == StatusCode::Stopped && len == kMessageBytes);
    if (ok) comm->ReleaseStreamWriter(to, slot);
    else comm->CancelStreamWriter(to, slot);
    return ok;
}

bool RawReceive(ThisCommSystem* comm, std::uint16_t own, std::uint8_t* data) {
    const std::uint16_t slot = comm->WaitForNewStream_ID(own, 5000);
    if (!slot || !comm->CreateStreamReader(own, slot)) return false;
    std::uint32_t got = 0;
    StatusCode st(StatusCode::MoreDataAvailable);
    while (st == StatusCode::MoreDataAvailable && got < kMessageBytes) {
        std::uint32_t len = kMessageBytes - got;
        st = comm->ReadPacket(own, slot, data + got, len, 1000);
        got += len;
    }
    comm->ReleaseStreamReader(own, slot);
    return got == kMessageBytes;
}

// Echo process: returns every 14-byte message to the module in its first two bytes.
[[noreturn]] void EchoMain(int commandFd, int replyFd) {
    char go = 0;
    if (read(commandFd, &go, 1) != 1) _exit(1);
    ThisCommSystem* comm = ThisCommSystem::Create(false);
    const std::uint16_t own = comm ? comm->CreateModule() : 0;
    if (write(replyFd, &own, sizeof own) != sizeof own || !own) _exit(1);
    for (;;) {
        pollfd p{commandFd, POLLIN, 0};
        if (poll(&p, 1, 0) > 0) _exit(0);  // any command, or the parent gone: stop
        std::uint8_t msg[kMessageBytes];
        if (!RawReceive(comm, own, msg)) continue;
        RawSend(comm, own, GetU16(msg), msg);
    }
}

// Load process: round trips through the router while told to run ('g');
// on a pause ('s') it reports the trips made since the last 'g'.
[[noreturn]] void LoadMain(int commandFd, int replyFd) {
    char cmd = 0;
    if (read(commandFd, &cmd, 1) != 1) _exit(1);
    IPCommsPtr c = ConnectDeviceList();
    bool running = false;
    std::uint64_t trips = 0;
    for (;;) {
        pollfd p{commandFd, POLLIN, 0};
        if (poll(&p, 1, running ? 0 : -1) > 0) {
            if (read(commandFd, &cmd, 1) != 1 || cmd == 'q') _exit(0);
            if (cmd == 's' && running && write(replyFd, &trips, sizeof trips) != sizeof trips) _exit(1);
            running = cmd == 'g';
            trips = 0;
        }
        if (running && c && RouterRoundTrip(c.get())) ++trips;
    }
}

class Rig {
public:
    Rig() {
        m_ns = "bench" + std::to_string(getpid());
        setenv("SORN_IPC_NAMESPACE", m_ns.c_str(), 1);
        signal(SIGPIPE, SIG_IGN);
        // Children are forked before this process has any thread.
        int echoCmd[2], echoReply[2];
        if (pipe(echoCmd) != 0 || pipe(echoReply) != 0) std::abort();
        if ((m_echo = fork()) == 0) EchoMain(echoCmd[0], echoReply[1]);
        close(echoCmd[0]);
        close(echoReply[1]);
        m_echoCmd = echoCmd[1];
        for (int i = 0; i < kLoadProcesses; ++i) {
            int cmd[2], reply[2];
            if (pipe(cmd) != 0 || pipe(reply) != 0) std::abort();
            const pid_t pid = fork();
            if (pid == 0) LoadMain(cmd[0], reply[1]);
            close(cmd[0]);
            close(reply[1]);
            m_load.push_back({pid, cmd[1], reply[0]});
        }

        if ((m_router = fork()) == 0) sorn_bench::RouterMain();
        m_client = ConnectDeviceList();
        m_comm = ThisCommSystem::Create(false);
        m_rawModule = m_comm ? m_comm->CreateModule() : 0;
        const char go = 'g';
        if (write(m_echoCmd, &go, 1) != 1 || read(echoReply[0], &m_echoModule, sizeof m_echoModule) != 2)
            m_echoModule = 0;
        close(echoReply[0]);
        for (auto& l : m_load) {
            const char connect = 'c';  // connect, then wait for work
            if (write(l.fd, &connect, 1) != 1) l.fd = -1;
        }
    }

    ~Rig() {
        // Children hold copies of each other's pipes, so EOF never comes:
        // tell each one to go.
        const char quit = 'q';
        for (auto& l : m_load)
            if (l.fd >= 0 && write(l.fd, &quit, 1) == 1) close(l.fd);
        if (write(m_echoCmd, &quit, 1) == 1) close(m_echoCmd);
        for (auto& l : m_load) waitpid(l.pid, nullptr, 0);
        waitpid(m_echo, nullptr, 0);
        m_client.reset();
        kill(m_router, SIGKILL);  // its objects go with the namespace below
        waitpid(m_router, nullptr, 0);
        ipcserver_internal::RemoveNamespaceObjects(m_ns);
    }

    // Sender here on the first CPU of the placement, everything that answers
    // on the second.
    bool Place(int cpus) {
        std::vector<pid_t> second{m_router, m_echo};
        for (const auto& l : m_load) second.push_back(l.pid);
        return sorn_bench::PlaceProcesses(cpus, 0, second);
    }

    void StartLoad() {
        const char go = 'g';
        for (auto& l : m_load)
            if (l.fd >= 0 && write(l.fd, &go, 1) != 1) l.fd = -1;
    }
    // Stops the load; the round trips it made.
    std::uint64_t StopLoad() {
        const char pause = 's';
        std::uint64_t all = 0;
        for (auto& l : m_load) {
            std::uint64_t trips = 0;
            if (l.fd >= 0 && write(l.fd, &pause, 1) == 1 && read(l.reply, &trips, sizeof trips) == sizeof trips)
                all += trips;
        }
        return all;
    }

    bool RawRoundTrip() {
        std::uint8_t msg[kMessageBytes] = {};
        PutU16(msg, m_rawModule);
        return RawSend(m_comm, m_rawModule, m_echoModule, msg) && RawReceive(m_comm, m_rawModule, msg);
    }

    IIPComms* Client() { return m_client.get(); }
    bool Ready() const { return m_client && m_comm && m_rawModule && m_echoModule; }

private:
    struct LoadProcess {
        pid_t pid;
        int fd;
        int reply;
    };
    std::string m_ns;
    pid_t m_echo = -1;
    int m_echoCmd = -1;
    std::vector<LoadProcess> m_load;
    pid_t m_router = -1;
    IPCommsPtr m_client;
    ThisCommSystem* m_comm = nullptr;
    std::uint16_t m_rawModule = 0;
    std::uint16_t m_echoModule = 0;
};

Rig& TheRig() {
    static Rig rig;
    return rig;
}

void BM_RawRoundTrip(benchmark::State& state) {
    Rig& rig = TheRig();
    if (!rig.Ready()) return state.SkipWithError("rig not ready");
    if (!rig.Place(static_cast<int>(state.range(0)))) return state.SkipWithError("placement not available");
    for (auto _ : state)
        if (!rig.RawRoundTrip()) return state.SkipWithError("raw round trip failed");
    state.SetItemsProcessed(state.iterations());
}

// Round trips of this process; with N > 1, N - 1 more sender processes run
// meanwhile. all_senders_per_second counts the requests of all N.
void BM_RouterRoundTrip(benchmark::State& state) {
    Rig& rig = TheRig();
    if (!rig.Ready()) return state.SkipWithError("rig not ready");
    if (!rig.Place(static_cast<int>(state.range(1)))) return state.SkipWithError("placement not available");
    const bool load = state.range(0) > 1;
    if (load) rig.StartLoad();
    bool failed = false;
    for (auto _ : state)
        if (!RouterRoundTrip(rig.Client())) {
            failed = true;
            break;
        }
    const std::uint64_t others = load ? rig.StopLoad() : 0;
    if (failed) return state.SkipWithError("router round trip failed");
    state.SetItemsProcessed(state.iterations());
    state.counters["all_senders_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations() + others), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_RawRoundTrip)->Apply(sorn_bench::Placements)->Iterations(4000)->UseRealTime();
// senders:4 (no ratio of its own) only on two CPUs.
BENCHMARK(BM_RouterRoundTrip)
    ->ArgNames({"senders", "cpus"})
    ->Args({1, 2})
    ->Args({1, 1})
    ->Args({4, 2})
    ->Iterations(4000)
    ->UseRealTime();

}  // namespace

SORN_BENCH_MAIN({"router_vs_raw_roundtrip", "BM_RouterRoundTrip/senders:1/cpus:*/iterations:4000/real_time",
                 "BM_RawRoundTrip/cpus:*/iterations:4000/real_time"});
