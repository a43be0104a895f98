// The engine end to end, in one run: application processes send scripts
// through the router's engine road to the engine (its connection manager,
// callbacks, parse work queue and scheduling loop, here in this process),
// which sends a device process the command bytes.
//
//   e2e: one application sends a one-object script that switches a light on
//   (and, every other time, one that retracts it again); the time from just
//   before SendScript until the device process has read the command message,
//   p50 and p99 of many sends per round, beside the raw round trip of the
//   communication system (one small message to a reader process that
//   acknowledges it through a pipe, as the device does).
//     ratio e2e_p99_vs_tick = p99 / 10 ms
//   lateness: four applications each send a script every 100 ms; how late
//   each scheduling round starts against its due time (the previous round's
//   start + 10 ms, both read on the steady clock in microseconds; a round
//   woken early is not late).
//     ratio tick_lateness_p99_vs_tick = p99 lateness / 10 ms
// Five rounds or more, interleaved (e2e, raw, lateness, e2e, ...); the ratio
// is the median of the rounds' figures, followed by their spread. Two
// placements: the engine (this process) on one CPU and every other process
// on a second; and everything on one CPU ("_1cpu").
#include "bench/BenchLibrary.h"
#include "bench/BenchMain.h"
#include "bench/BenchSystem.h"
#include "bench/EngineBenchParts.h"

#include "engine/core/Callbacks.h"
#include "engine/core/ConnectionMgr.h"
#include "engine/core/ParseWorkQueue.h"
#include "interfaces/Sorn_Interfaces.h"
#include "ipcclient/IPComms.h"
#include "ipcserver/IPCMessage.h"
#include "ipcserver/IPCServer.h"
#include "ipcserver/internal/NamespaceCleanup.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace Sorn_Engine_ns;

namespace {

constexpr std::uint16_t kSpace = sorn_bench::kEngineSpace;
constexpr int kApps = 4;

const char* const kOn = sorn_bench::kLightOnScript;
const char* kOff = R"(<sorn><retract><experience>room</experience></retract></sorn>)";

using sorn_bench::NowUs;
using sorn_bench::OpenCore;
using sorn_bench::ReadValue;
using sorn_bench::WriteAll;

// --- children ---------------------------------------------------------------

// Sends a script for every byte read from `in` ('1' on, '0' off); writes the
// time just before each send to `out`. 'p' starts sending by itself every
// 100 ms until the next byte.
[[noreturn]] void AppMain(int in, int out) {
    Sorn_ICore1_1* core = OpenCore();
    if (!core) _exit(2);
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
    const long long ready = 0;
    WriteAll(out, &ready, sizeof ready);
    bool periodic = false;
    int n = 0;
    for (;;) {
        char c = 0;
        pollfd p{in, POLLIN, 0};
        if (poll(&p, 1, periodic ? 100 : -1) > 0) {
            if (read(in, &c, 1) != 1) _exit(0);
            periodic = c == 'p';
            if (c == 'p' || c == 's') continue;
        } else {
            c = (n++ % 2) ? '0' : '1';
        }
        const char* text = c == '1' ? kOn : kOff;
        const long long at = NowUs();
        client->SendScript(client, text, static_cast<std::uint32_t>(std::strlen(text)), 0, 0, 5000);
        if (!periodic) WriteAll(out, &at, sizeof at);
    }
}

[[noreturn]] void RawReaderMain(int ackFd, int idFd) {
    IPCommsPtr c(IIPComms::CreateClient());
    std::uint16_t own = 0;
    for (int i = 0; i < 500 && c && !(own = c->GetModuleId()); ++i) {
        usleep(10000);
        c.reset(IIPComms::CreateClient());
    }
    if (!WriteAll(idFd, &own, sizeof own) || !own) _exit(1);
    std::vector<std::uint8_t> buf(4096);
    for (;;) {
        IIPCStream* s = c->WaitForReader(own, 5000);
        if (!s) continue;
        StatusCode st(StatusCode::MoreDataAvailable);
        while (st == StatusCode::MoreDataAvailable) {
            std::uint32_t n = static_cast<std::uint32_t>(buf.size());
            st = s->Transfer(buf.data(), n, 1000);
        }
        const long long at = NowUs();
        WriteAll(ackFd, &at, sizeof at);
        s->Close(false);
    }
}

// --- the rig --------------------------------------------------------------

struct Lateness {
    std::mutex lock;
    long long lastUs = -1;  // the previous round's start, steady clock
    bool recording = false;
    std::vector<double> samples;  // ms
};

long long SteadyUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Called as each round starts (its time taken, the engine mutex held). The
// engine's clock counts whole milliseconds, so a round read on it is either
// on time or at least 1 ms late; the round's start is read here on the steady
// clock instead, and its lateness is how far it falls after the previous
// round's start + 10 ms (a round woken early is not late).
void ObserveRound(std::uint64_t, void* context) {
    const long long now = SteadyUs();
    auto* l = static_cast<Lateness*>(context);
    std::lock_guard<std::mutex> hold(l->lock);
    if (l->recording && l->lastUs >= 0) {
        const long long late = now - l->lastUs - static_cast<long long>(ConnectionMgr::kTickMs) * 1000;
        l->samples.push_back(late > 0 ? static_cast<double>(late) / 1000.0 : 0.0);
    }
    l->lastUs = now;
}

class Rig {
public:
    Rig() {
        m_ns = sorn_bench::UseOwnNamespace("bench_e2e");
        // Children are forked before this process has any thread.
        if ((m_router = fork()) == 0) sorn_bench::RouterMain();
        int dev[2], devGo[2], rawAck[2], rawId[2];
        if (pipe(dev) != 0 || pipe(devGo) != 0 || pipe(rawAck) != 0 || pipe(rawId) != 0) std::abort();
        if ((m_deviceChild = fork()) == 0) sorn_bench::BenchDeviceMain(dev[1], devGo[0]);
        close(dev[1]);
        close(devGo[0]);
        m_deviceFd = dev[0];
        m_deviceGo = devGo[1];
        for (int i = 0; i < kApps; ++i) {
            int to[2], from[2];
            if (pipe(to) != 0 || pipe(from) != 0) std::abort();
            const pid_t pid = fork();
            if (pid == 0) AppMain(to[0], from[1]);
            close(to[0]);
            close(from[1]);
            m_apps.push_back({pid, to[1], from[0]});
        }
        if ((m_raw = fork()) == 0) RawReaderMain(rawAck[1], rawId[1]);
        close(rawAck[1]);
        close(rawId[1]);
        m_rawAck = rawAck[0];
        ReadValue(rawId[0], &m_rawModule, 10000);
        close(rawId[0]);

        // The engine, here: its own core table, its queue and loop.
        m_work = std::make_unique<CoreWork>();
        m_work->SetRoundObserver(&ObserveRound, &m_lateness);
        m_queue = std::make_unique<ParseWorkQueue>();
        m_engine = sorn_bench::ConnectEngine(*m_work, *m_queue);
        if (!m_engine) { Why("engine did not connect"); return; }
        m_loop = sorn_bench::RunScheduleLoop(*m_engine);
        for (App& a : m_apps) {
            long long ready = -1;
            if (!ReadValue(a.from, &ready, 60000)) { Why("an application did not connect"); return; }
        }
        // The device joins once the space exists, then gets its first "off".
        WriteAll(m_deviceGo, "g", 1);
        long long first = 0;
        if (!ReadValue(m_deviceFd, &first, 60000)) { Why("the device got nothing"); return; }
        m_rawClient.reset(IIPComms::CreateClient());
        m_ready = m_rawClient && m_rawModule;
        if (!m_ready) Why("no raw reader");
    }
    static void Why(const char* text) { std::fprintf(stderr, "rig: %s\n", text); }

    ~Rig() {
        for (App& a : m_apps) close(a.to);
        if (m_engine) m_engine->StopEnginesOneAtAtimePlease();
        if (m_loop.joinable()) m_loop.join();
        for (pid_t p : {m_deviceChild, m_raw, m_router}) Kill(p);
        for (App& a : m_apps) Kill(a.pid);
        m_engine.reset();
        m_rawClient.reset();
        ipcserver_internal::RemoveNamespaceObjects(m_ns);
    }

    bool Ready() const { return m_ready; }

    bool Place(int cpus) {
        std::vector<pid_t> second{m_deviceChild, m_raw, m_router};
        for (const App& a : m_apps) second.push_back(a.pid);
        return sorn_bench::PlaceProcesses(cpus, 0, second);
    }

    // One send through the whole road: microseconds until the device has it.
    double EndToEnd(bool on) {
        // Each send a few milliseconds after the one before, so that the
        // loop is somewhere in its 10 ms, not just past a round.
        usleep(3000);
        const char c = on ? '1' : '0';
        long long sent = 0, received = 0;
        if (!WriteAll(m_apps[0].to, &c, 1) || !ReadValue(m_apps[0].from, &sent)) {
            std::fprintf(stderr, "e2e: the application did not send\n");
            return -1;
        }
        if (!ReadValue(m_deviceFd, &received, 1000)) {
            std::fprintf(stderr, "e2e: nothing at the device (%s)\n", on ? "on" : "off");  // counted below as failed
            Drain();
            return -1;
        }
        return static_cast<double>(received - sent);
    }
    void Drain() {
        long long t;
        while (ReadValue(m_deviceFd, &t, 100)) {
        }
    }

    double RawRoundTrip() {
        const long long start = NowUs();
        IIPCStream* s = m_rawClient->OpenWriter(m_rawModule, 5000);
        if (!s || IsIPCWriterNotConnected(s)) return -1;
        IPCMessageHeader h;
        h.Src = m_rawClient->GetModuleId();
        h.Dst = m_rawModule;
        h.MsgType = MT_Script;
        h.PayloadSize = 9;
        std::uint8_t head[IPCMessageHeader::kWireSize + 9] = {};
        h.Encode(head);
        std::uint32_t n = sizeof head;
        const bool ok = s->Transfer(head, n, 5000) == StatusCode::Ok;
        s->Close(ok);
        long long acked = 0;
        if (!ok || !ReadValue(m_rawAck, &acked)) return -1;
        return static_cast<double>(acked - start);
    }

    // Rounds' lateness (ms) while every application sends every 100 ms.
    std::vector<double> Lateness(int ms) {
        for (App& a : m_apps) WriteAll(a.to, "p", 1);
        {
            std::lock_guard<std::mutex> hold(m_lateness.lock);
            m_lateness.samples.clear();
            m_lateness.lastUs = -1;
            m_lateness.recording = true;
        }
        usleep(static_cast<useconds_t>(ms) * 1000);
        std::vector<double> out;
        {
            std::lock_guard<std::mutex> hold(m_lateness.lock);
            m_lateness.recording = false;
            out.swap(m_lateness.samples);
        }
        for (App& a : m_apps) WriteAll(a.to, "s", 1);
        usleep(200000);  // the last periodic scripts settle
        // Every application's light off again, and nothing left in the device's pipe.
        for (App& a : m_apps) {
            long long at;
            if (WriteAll(a.to, "0", 1)) ReadValue(a.from, &at);
        }
        Drain();
        return out;
    }

private:
    struct App {
        pid_t pid;
        int to, from;
    };
    static void Kill(pid_t p) {
        if (p > 0) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
    }

    std::string m_ns;
    pid_t m_router = -1, m_deviceChild = -1, m_raw = -1;
    int m_deviceFd = -1, m_deviceGo = -1, m_rawAck = -1;
    std::uint16_t m_rawModule = 0;
    std::vector<App> m_apps;
    std::unique_ptr<CoreWork> m_work;
    std::unique_ptr<ParseWorkQueue> m_queue;
    std::unique_ptr<ConnectionMgr> m_engine;
    std::thread m_loop;
    IPCommsPtr m_rawClient;
    struct Lateness m_lateness;
    bool m_ready = false;
};

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
    return v[i];
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    const int rounds = std::max(5, sorn_bench::detail::TakeOptions(argc, argv, quick));
    const int sends = quick ? 60 : 200;
    const int latenessMs = quick ? 1000 : 3000;
    Rig rig;
    if (!rig.Ready()) {
        std::fprintf(stderr, "engine rig did not come up\n");
        return 1;
    }
    sorn_bench::detail::PrintPlacements(std::to_string(rounds) + " rounds");
    int failed = 0;
    for (int placement : {2, 1}) {
        if (!rig.Place(placement)) {
            std::fprintf(stderr, "placement cpus:%d: skipped, cannot pin\n", placement);
            continue;
        }
        const std::string suffix = placement == 1 ? "_1cpu" : "";
        std::vector<double> e2eRatio, lateRatio;
        for (int round = 1; round <= rounds; ++round) {
            std::vector<double> e2e, raw;
            for (int i = 0; i < sends; ++i) {
                const double a = rig.EndToEnd(i % 2 == 0);
                const double b = rig.RawRoundTrip();
                if (a < 0 || b < 0) {
                    ++failed;
                    continue;
                }
                e2e.push_back(a);
                raw.push_back(b);
            }
            const std::vector<double> late = rig.Lateness(latenessMs);
            const double p99 = Percentile(e2e, 0.99), lateP99 = Percentile(late, 0.99);
            std::printf("cpus:%d round %d: e2e p50 %.0f us p99 %.0f us; raw p50 %.0f us p99 %.0f us; "
                        "lateness p50 %.3f ms p99 %.3f ms over %zu rounds\n",
                        placement, round, Percentile(e2e, 0.5), p99, Percentile(raw, 0.5), Percentile(raw, 0.99),
                        Percentile(late, 0.5), lateP99, late.size());
            std::fflush(stdout);
            if (p99 >= 0) e2eRatio.push_back(p99 / 10000.0);
            if (lateP99 >= 0) lateRatio.push_back(lateP99 / 10.0);
        }
        sorn_bench::PrintRoundsRatio("e2e_p99_vs_tick" + suffix, e2eRatio);
        sorn_bench::PrintRoundsRatio("tick_lateness_p99_vs_tick" + suffix, lateRatio);
    }
    if (failed) std::fprintf(stderr, "%d sends failed\n", failed);
    std::fflush(stdout);
    return 0;
}
