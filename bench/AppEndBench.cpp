// How soon a device hears that the application which lit it has ended: the
// router, a device and the applications are processes of their own, the
// engine (its connection manager, callbacks, parse work queue and scheduling
// loop) runs in this one, as in EngineE2EBench.
//
//   Each measurement starts a new application, which connects, lights the
//   device's lamp with a one-object script and waits until the device has
//   the "on". Then the application ends, in turns:
//     exit: it releases its objects and the library and exits;
//     kill: this process kills it with SIGKILL.
//   Measured: from the end (the application's clock reading just before it
//   lets go, or ours just before the kill) until the device has read its next
//   command message (the "off"), in milliseconds on the monotonic clock.
//     ratio app_end_to_device_off_vs_tick = the worse of the two kinds' median / 10 ms
// Five rounds or more, each with exits and kills interleaved; the ratio is the
// median of the rounds' figures, followed by their spread. Two placements:
// the engine (this process) on one CPU and every other process on a second;
// and everything on one CPU ("_1cpu").
//
// Applications are forked by a launcher process that is itself forked before
// this process has any thread, so that no child inherits a lock held by one
// of the engine's threads.
#include "bench/BenchLibrary.h"
#include "bench/BenchMain.h"
#include "bench/BenchSystem.h"
#include "bench/EngineBenchParts.h"

#include "engine/core/Callbacks.h"
#include "engine/core/ConnectionMgr.h"
#include "engine/core/ParseWorkQueue.h"
#include "interfaces/Sorn_Interfaces.h"
#include "ipcserver/IPCServer.h"
#include "ipcserver/internal/NamespaceCleanup.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace Sorn_Engine_ns;

namespace {

constexpr std::uint16_t kSpace = sorn_bench::kEngineSpace;
constexpr double kTickMs = 10.0;
// A device that has heard nothing this long after the end counts the
// measurement as failed (the engine's own wait was 5000 ms).
constexpr int kOffPatienceMs = 15000;

using sorn_bench::NowUs;
using sorn_bench::ReadValue;
using sorn_bench::WriteAll;

// --- children ---------------------------------------------------------------

// What an application tells the bench: {pid, 0} once it has sent its "on",
// {pid, time} just before it lets go on an 'x'.
struct Report {
    long long pid;
    long long at;
};

// One application: connects, lights the lamp, then waits for a byte on `in`:
// 'x' releases everything and exits. (A kill ends it meanwhile.)
[[noreturn]] void AppMain(int in, int out) {
    Sorn_TEntryPointOut1 entry{};
    if (!Sorn_EntryPoint(SORN_INTERFACES_REQUEST_1_1, nullptr, nullptr, reinterpret_cast<std::uint8_t*>(&entry)) ||
        entry.uStatus != Sorn_Status_OK)
        _exit(2);
    auto* core = static_cast<Sorn_ICore1_1*>(entry.pvInterface);
    Sorn_IEngineList1_1* list = nullptr;
    Sorn_TStatus1 st = Sorn_Status_TimeOut;
    for (int i = 0; i < 500 && st != Sorn_Status_OK; ++i)
        if ((st = core->OpenEngineList(core, &list, "BenchApp", "1.0", 3000)) != Sorn_Status_OK) usleep(10000);
    Sorn_IEngineClient1_1* client = nullptr;
    for (int i = 0; i < 100 && (st = list->ConnectEngine(list, kSpace, 0, &client, 30000)) != Sorn_Status_OK; ++i)
        usleep(50000);
    if (st != Sorn_Status_OK) {
        std::fprintf(stderr, "application: ConnectEngine %u\n", st);
        _exit(3);
    }
    const char* on = sorn_bench::kLightOnScript;
    client->SendScript(client, on, static_cast<std::uint32_t>(std::strlen(on)), 0, 0, 5000);
    Report r{getpid(), 0};
    WriteAll(out, &r, sizeof r);
    char c = 0;
    while (read(in, &c, 1) == 1 && c != 'x') {
    }
    r.at = NowUs();
    WriteAll(out, &r, sizeof r);
    client->Release(client);
    list->Release(list);
    core->Release(core);
    entry.pfnRelease();
    std::exit(0);
}

// Starts one application per 'n' read from `in` and waits for it to end
// before it reads the next byte; the application reads `in` meanwhile.
[[noreturn]] void LauncherMain(int in, int out) {
    signal(SIGCHLD, SIG_DFL);
    char c = 0;
    while (read(in, &c, 1) == 1) {
        if (c != 'n') continue;
        const pid_t pid = fork();
        if (pid == 0) AppMain(in, out);
        if (pid > 0) waitpid(pid, nullptr, 0);
    }
    _exit(0);
}

// --- the rig --------------------------------------------------------------

enum class End { Exit, Kill };

class Rig {
public:
    Rig() {
        m_ns = sorn_bench::UseOwnNamespace("bench_append");
        // Children are forked before this process has any thread.
        if ((m_router = fork()) == 0) sorn_bench::RouterMain();
        int dev[2], devGo[2], toApp[2], fromApp[2];
        if (pipe(dev) != 0 || pipe(devGo) != 0 || pipe(toApp) != 0 || pipe(fromApp) != 0) std::abort();
        if ((m_deviceChild = fork()) == 0) sorn_bench::BenchDeviceMain(dev[1], devGo[0]);
        close(dev[1]);
        close(devGo[0]);
        m_deviceFd = dev[0];
        m_deviceGo = devGo[1];
        if ((m_launcher = fork()) == 0) {
            close(toApp[1]);
            close(fromApp[0]);
            LauncherMain(toApp[0], fromApp[1]);
        }
        close(toApp[0]);
        close(fromApp[1]);
        m_toApp = toApp[1];
        m_fromApp = fromApp[0];

        m_work = std::make_unique<CoreWork>();
        m_queue = std::make_unique<ParseWorkQueue>();
        m_engine = sorn_bench::ConnectEngine(*m_work, *m_queue);
        if (!m_engine) { Why("engine did not connect"); return; }
        m_loop = sorn_bench::RunScheduleLoop(*m_engine);
        // The first application makes the space; the device joins it and
        // gets its first command.
        Report r{};
        if (!StartApp(r)) { Why("the first application did not connect"); return; }
        WriteAll(m_deviceGo, "g", 1);
        long long first = 0;
        if (!ReadValue(m_deviceFd, &first, 60000)) { Why("the device got nothing"); return; }
        Drain();
        if (EndApp(End::Exit, r) < 0) { Why("the first application's end was not heard"); return; }
        m_ready = true;
    }
    static void Why(const char* text) { std::fprintf(stderr, "rig: %s\n", text); }

    ~Rig() {
        close(m_toApp);
        if (m_engine) m_engine->StopEnginesOneAtAtimePlease();
        if (m_loop.joinable()) m_loop.join();
        for (pid_t p : {m_deviceChild, m_launcher, m_router}) Kill(p);
        if (m_app > 0) kill(m_app, SIGKILL);  // the launcher's child, reaped by nobody once it is gone
        m_engine.reset();
        ipcserver_internal::RemoveNamespaceObjects(m_ns);
    }

    bool Ready() const { return m_ready; }

    bool Place(int cpus) {
        // Applications inherit the launcher's CPU.
        return sorn_bench::PlaceProcesses(cpus, 0, {m_deviceChild, m_launcher, m_router});
    }

    // One application from start to end: milliseconds from its end until the
    // device has its next command; negative when something failed.
    double Measure(End how) {
        Report r{};
        if (!StartApp(r)) {
            std::fprintf(stderr, "measure: the application did not come up\n");
            return -1;
        }
        return EndApp(how, r);
    }

private:
    // Starts an application and waits until its "on" is at the device.
    bool StartApp(Report& r) {
        if (!WriteAll(m_toApp, "n", 1) || !ReadValue(m_fromApp, &r, 60000)) return false;
        m_app = static_cast<pid_t>(r.pid);
        long long on = 0;
        if (m_deviceGoSent && !ReadValue(m_deviceFd, &on, 5000)) {
            std::fprintf(stderr, "measure: the device did not hear the light go on\n");
            Kill(m_app, false);
            return false;
        }
        m_deviceGoSent = true;
        return true;
    }

    double EndApp(End how, const Report& r) {
        long long endedAt = 0;
        if (how == End::Exit) {
            Report last{};
            if (!WriteAll(m_toApp, "x", 1) || !ReadValue(m_fromApp, &last, 5000)) return -1;
            endedAt = last.at;
        } else {
            endedAt = NowUs();
            kill(static_cast<pid_t>(r.pid), SIGKILL);
        }
        long long off = 0;
        const bool heard = ReadValue(m_deviceFd, &off, kOffPatienceMs);
        WaitGone(static_cast<pid_t>(r.pid));
        m_app = -1;
        Drain();
        if (!heard) {
            std::fprintf(stderr, "measure: the device heard nothing after the %s\n",
                         how == End::Exit ? "exit" : "kill");
            return -1;
        }
        return static_cast<double>(off - endedAt) / 1000.0;
    }

    // The launcher reaps the application; wait until its pid is gone.
    static void WaitGone(pid_t pid) {
        for (int i = 0; i < 5000 && kill(pid, 0) == 0; ++i) usleep(1000);
    }
    void Drain() {
        long long t;
        while (ReadValue(m_deviceFd, &t, 50)) {
        }
    }
    static void Kill(pid_t p, bool reap = true) {
        if (p > 0) {
            kill(p, SIGKILL);
            if (reap) waitpid(p, nullptr, 0);
        }
    }

    std::string m_ns;
    pid_t m_router = -1, m_deviceChild = -1, m_launcher = -1, m_app = -1;
    int m_deviceFd = -1, m_deviceGo = -1, m_toApp = -1, m_fromApp = -1;
    bool m_deviceGoSent = false;
    std::unique_ptr<CoreWork> m_work;
    std::unique_ptr<ParseWorkQueue> m_queue;
    std::unique_ptr<ConnectionMgr> m_engine;
    std::thread m_loop;
    bool m_ready = false;
};

double Median(std::vector<double> v) { return v.empty() ? -1 : sorn_bench::detail::Median(v); }

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    const int rounds = std::max(5, sorn_bench::detail::TakeOptions(argc, argv, quick));
    const int perKind = quick ? 2 : 3;
    Rig rig;
    if (!rig.Ready()) {
        std::fprintf(stderr, "application end rig did not come up\n");
        return 1;
    }
    sorn_bench::detail::PrintPlacements(std::to_string(rounds) + " rounds of " + std::to_string(perKind) +
                                        " exits and " + std::to_string(perKind) + " kills");
    int failed = 0;
    for (int placement : {2, 1}) {
        if (!rig.Place(placement)) {
            std::fprintf(stderr, "placement cpus:%d: skipped, cannot pin\n", placement);
            continue;
        }
        const std::string suffix = placement == 1 ? "_1cpu" : "";
        std::vector<double> worse;
        for (int round = 1; round <= rounds; ++round) {
            std::vector<double> exits, kills;
            for (int i = 0; i < 2 * perKind; ++i) {
                const End how = i % 2 == 0 ? End::Exit : End::Kill;
                const double ms = rig.Measure(how);
                if (ms < 0) {
                    ++failed;
                    continue;
                }
                (how == End::Exit ? exits : kills).push_back(ms);
            }
            const double e = Median(exits), k = Median(kills);
            std::printf("cpus:%d round %d: exit to off %.1f ms, kill to off %.1f ms (medians of %zu and %zu)\n",
                        placement, round, e, k, exits.size(), kills.size());
            std::fflush(stdout);
            if (e >= 0 && k >= 0) worse.push_back(std::max(e, k) / kTickMs);
        }
        sorn_bench::PrintRoundsRatio("app_end_to_device_off_vs_tick" + suffix, worse);
    }
    if (failed) std::fprintf(stderr, "%d measurements failed\n", failed);
    std::fflush(stdout);
    return failed ? 1 : 0;
}
