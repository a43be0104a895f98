// Memory over a long run: whether the engine's and the router's resident
// memory level off while applications keep connecting, sending large and
// small scripts and leaving (by exit and by SIGKILL).
//
//   The router, the engine (its connection manager, callbacks, parse work
//   queue and scheduling loop), a device, an application that stays and a
//   launcher of short-lived applications are processes of their own, so that
//   each one's resident memory is its own. The run is a number of rounds of
//   the same work: per round, three groups of four applications, each of
//   which connects, sends six scripts (two of about 100 KB with a thousand
//   objects, named so that later applications replace them, and small ones
//   that switch a light on and retract it) and then ends, half of them by
//   exit, half by SIGKILL. After each round, once the engine has let go of
//   the sources of the killed applications (which it learns of a little
//   late) and then a settle wait of two of the engine's give-back periods
//   (ConnectionMgr::kGiveBackPagesMs: the engine gives back the pages of its
//   free memory once they have stayed free for one to two periods, so a
//   reading taken at once would still count the round's freed pages), the
//   resident memory (VmRSS) of the engine and of the router is read.
//   Before the measured rounds, a warm-up round (round 0, read and printed
//   but not measured) runs the twelve applications of a round as one group,
//   all at once: it takes the engine's pool to the most a round can need.
//   The pool keeps every segment it ever took (by design), and each keeps
//   its first page (the headers) resident: without the warm-up, the round
//   whose applications first happen to overlap more than the ones before it
//   (a killed application's source still held while the next group sends)
//   takes about 28 segments more and adds about 112 kB at whatever round
//   that falls, which says when the workload first peaked, not whether the
//   engine levels off.
//     ratio engine_rss_end_vs_half = engine's RSS at the end / at half time, each
//       the median of three rounds' readings (the last three; the middle round
//       and the two before it)
//     ratio router_rss_end_vs_half = the same for the router
//     spread: the least and the most of every second-half round's reading over
//       the one at half time
//   Each round's line also gives the engine's pool (bytes taken from the heap
//   and bytes free in it) and its heap (glibc's arena, in use, mapped), to
//   tell growth of what the engine holds from growth of the pool's high-water
//   mark or of the heap.
// Two placements, each with a system of its own: the engine on one CPU and
// every other process on a second; and everything on one CPU ("_1cpu").
//
//   SORN_SOAK_ROUNDS=N   measured rounds per placement (default 10, --quick
//                        6; a round takes a second of work, the wait for the
//                        engine to notice the killed applications and the
//                        settle wait); a long soak: SORN_SOAK_ROUNDS=200
#include "bench/BenchLibrary.h"
#include "bench/BenchMain.h"
#include "bench/BenchSystem.h"
#include "bench/EngineBenchParts.h"

#include "engine/core/Callbacks.h"
#include "engine/core/ConnectionMgr.h"
#include "engine/core/ParseWorkQueue.h"
#include "engine/runtime/IdleMemory.h"
#include "engine/runtime/MemServer.h"
#include "interfaces/Sorn_Interfaces.h"
#include "ipcserver/IPCServer.h"
#include "ipcserver/internal/NamespaceCleanup.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace Sorn_Engine_ns;

namespace {

constexpr std::uint16_t kSpace = sorn_bench::kEngineSpace;
constexpr int kGroupsPerRound = 3;
constexpr int kAppsPerGroup = 4;
// After a round the engine still holds the sources of the killed applications
// until it notices their end. Their content is what the round made, not what
// the engine keeps: each reading waits (at most kQuiescentWaitMs) until the
// pool holds less than kQuiescentPoolBytes, the staying application's share,
// and then kSettleMs for the engine to give back what the round freed.
constexpr int kQuiescentWaitMs = 8000;
constexpr int kSettleMs = 2 * static_cast<int>(ConnectionMgr::kGiveBackPagesMs) + 200;
constexpr long long kQuiescentPoolBytes = 1 << 20;

using sorn_bench::ReadValue;
using sorn_bench::WriteAll;

// An experience of `objects` objects in fragments of 50, and a media of as
// many assets: about 100 bytes each. `k` names them, so that the script of a
// later application with the same k replaces the earlier one's.
std::string LargeScript(int k, int objects) {
    static const char* const places[] = {"n", "ne", "e", "se", "s", "sw", "w", "nw", "c"};
    std::string s = "<sorn><experience><name>big" + std::to_string(k) + "</name>";
    char buf[512];
    for (int i = 0; i < objects; ++i) {
        if (i % 50 == 0) {
            if (i) s += "</fragment>";
            s += "<fragment><name>f" + std::to_string(i / 50) + "</name>";
        }
        std::snprintf(buf, sizeof buf,
                      "<object><name>o%d</name><state>s%d</state><location>%s</location>"
                      "<start_time>+%d.%d</start_time><duration>%s</duration></object>",
                      i, i % 7, places[i % 9], i % 5, i % 10, i % 3 ? "0.30" : "forever");
        s += buf;
    }
    s += "</fragment></experience><media><name>m" + std::to_string(k) + "</name><fragment><name>assets</name>";
    for (int i = 0; i < objects; ++i) {
        std::snprintf(buf, sizeof buf,
                      "<asset><name>a%d</name><state>s%d</state><type>light</type><value>RGB %d %d %d</value></asset>",
                      i, i % 7, i % 256, (i * 7) % 256, (i * 13) % 256);
        s += buf;
    }
    return s + "</fragment></media></sorn>";
}

const char* const kRetractRoom = R"(<sorn><retract><experience>room</experience></retract></sorn>)";
// The light's experience and media both. A script sent again while its
// sections are still installed adds one more entry to each of their tracks,
// which waits behind the first until a retraction drops the earlier ones:
// an application that keeps re-sending a script without retracting it makes
// its source grow for as long as it stays (by about three engine commands
// per send), which is the application's doing, not the engine's.
const char* const kRetractLight =
    R"(<sorn><retract><experience>room</experience><media>looks</media></retract></sorn>)";

// --- children ---------------------------------------------------------------

// What the engine process says about its memory when asked: its pool's
// figures and the heap's (glibc's arenas), to tell growth of the pool from
// growth of the heap around it.
struct EngineMemory {
    long long poolTotal, poolFree, heapArena, heapInUse, heapMapped;
};

[[noreturn]] void EngineMain(int ask, int answer) {
    SetUpEngineHeap();  // as the engine program does, before any thread
    // Answers every byte read from `ask`.
    std::thread([ask, answer] {
        char c = 0;
        while (read(ask, &c, 1) == 1) {
            EngineMemory m{};
            if (MemServer* pool = GetMemServer()) {
                const MemFigures f = pool->GetFigures();
                m.poolTotal = static_cast<long long>(f.total);
                m.poolFree = static_cast<long long>(f.free);
            }
            const struct mallinfo2 h = mallinfo2();
            m.heapArena = static_cast<long long>(h.arena);
            m.heapInUse = static_cast<long long>(h.uordblks);
            m.heapMapped = static_cast<long long>(h.hblkhd);
            WriteAll(answer, &m, sizeof m);
        }
    }).detach();
    CoreWork work;
    ParseWorkQueue queue;
    const std::unique_ptr<ConnectionMgr> engine = sorn_bench::ConnectEngine(work, queue);
    if (!engine) _exit(3);
    try {
        engine->ScheduleLoop(ConnectionMgr::kInfinite);
    } catch (...) {
    }
    _exit(0);
}

struct App {
    Sorn_TEntryPointOut1 entry{};
    Sorn_ICore1_1* core = nullptr;
    Sorn_IEngineList1_1* list = nullptr;
    Sorn_IEngineClient1_1* client = nullptr;

    bool Connect() {
        if (!Sorn_EntryPoint(SORN_INTERFACES_REQUEST_1_1, nullptr, nullptr, reinterpret_cast<std::uint8_t*>(&entry)) ||
            entry.uStatus != Sorn_Status_OK)
            return false;
        core = static_cast<Sorn_ICore1_1*>(entry.pvInterface);
        Sorn_TStatus1 st = Sorn_Status_TimeOut;
        for (int i = 0; i < 500 && st != Sorn_Status_OK; ++i)
            if ((st = core->OpenEngineList(core, &list, "SoakApp", "1.0", 3000)) != Sorn_Status_OK) usleep(10000);
        for (int i = 0; i < 100 && st == Sorn_Status_OK &&
                        (st = list->ConnectEngine(list, kSpace, 0, &client, 30000)) != Sorn_Status_OK;
             ++i)
            usleep(50000);
        return st == Sorn_Status_OK;
    }
    bool Send(const std::string& text) {
        return client->SendScript(client, text.c_str(), static_cast<std::uint32_t>(text.size()), 0, 0, 5000) ==
               Sorn_Status_OK;
    }
    void Leave() {
        client->Release(client);
        list->Release(list);
        core->Release(core);
        entry.pfnRelease();
    }
};

// The application that stays: keeps the engine's space (and the engine)
// alive and switches the light on and off twice a second.
[[noreturn]] void StayingAppMain(int ready) {
    App app;
    if (!app.Connect()) _exit(3);
    WriteAll(ready, "c", 1);
    for (int n = 0;; ++n) {
        app.Send(n % 2 ? kRetractLight : sorn_bench::kLightOnScript);
        usleep(500000);
    }
}

// One short-lived application: connects, sends its six scripts, says 'd'
// (or 'f' when something failed) and waits for the launcher: an 'x' lets go
// of everything and exits; a kill ends it meanwhile.
[[noreturn]] void SessionMain(int session, int in, int out) {
    App app;
    bool ok = app.Connect();
    const int k = session % 6;
    const std::string big = ok ? LargeScript(k, 1000) : std::string();
    const std::string retractBig = "<sorn><retract><experience>big" + std::to_string(k) + "</experience><media>m" +
                                   std::to_string(k) + "</media></retract></sorn>";
    const std::string scripts[] = {sorn_bench::kLightOnScript, big, kRetractRoom, sorn_bench::kLightOnScript,
                                   session % 3 == 0 ? retractBig : big, kRetractRoom};
    for (const std::string& s : scripts) {
        if (!ok) break;
        ok = app.Send(s);
        usleep(20000);
    }
    WriteAll(out, ok ? "d" : "f", 1);
    char c = 0;
    if (read(in, &c, 1) == 1 && c == 'x' && ok) app.Leave();
    std::exit(0);
}

// Runs a round for every 'r' read from `in` and answers with the number of
// sessions that failed in it.
[[noreturn]] void LauncherMain(int in, int out) {
    signal(SIGCHLD, SIG_DFL);
    int session = 0;
    char c = 0;
    while (read(in, &c, 1) == 1) {
        if (c != 'r' && c != 'w') continue;
        // A warm-up ('w') runs the round's applications as one group.
        const int groups = c == 'w' ? 1 : kGroupsPerRound;
        const int apps = c == 'w' ? kGroupsPerRound * kAppsPerGroup : kAppsPerGroup;
        std::uint32_t failed = 0;
        for (int g = 0; g < groups; ++g) {
            struct Running {
                pid_t pid;
                int to, from;
                bool kill;
            };
            std::vector<Running> group;
            for (int a = 0; a < apps; ++a, ++session) {
                int to[2], from[2];
                if (pipe(to) != 0 || pipe(from) != 0) _exit(1);
                const pid_t pid = fork();
                if (pid == 0) {
                    close(to[1]);
                    close(from[0]);
                    SessionMain(session, to[0], from[1]);
                }
                close(to[0]);
                close(from[1]);
                group.push_back({pid, to[1], from[0], session % 2 == 1});
            }
            for (Running& r : group) {
                char said = 0;
                if (!ReadValue(r.from, &said, 120000) || said != 'd') ++failed;
                if (r.kill) kill(r.pid, SIGKILL);
                else WriteAll(r.to, "x", 1);
            }
            for (Running& r : group) {
                waitpid(r.pid, nullptr, 0);
                close(r.to);
                close(r.from);
            }
        }
        WriteAll(out, &failed, sizeof failed);
    }
    _exit(0);
}

// --- the rig --------------------------------------------------------------

long RssKb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// One system: router, engine, device, staying application and launcher.
class Rig {
public:
    explicit Rig(int placement) {
        m_ns = "bench_soak" + std::to_string(getpid()) + "_" + std::to_string(placement);
        setenv("SORN_IPC_NAMESPACE", m_ns.c_str(), 1);
        signal(SIGPIPE, SIG_IGN);
        // This process never has a thread: every child is forked from it.
        if ((m_router = fork()) == 0) sorn_bench::RouterMain();
        int ask[2], answer[2];
        if (pipe(ask) != 0 || pipe(answer) != 0) std::abort();
        if ((m_engine = fork()) == 0) EngineMain(ask[0], answer[1]);
        close(ask[0]);
        close(answer[1]);
        m_askEngine = ask[1];
        m_engineAnswer = answer[0];
        int stay[2], devGo[2], toLauncher[2], fromLauncher[2];
        if (pipe(stay) != 0 || pipe(devGo) != 0 || pipe(toLauncher) != 0 || pipe(fromLauncher) != 0) std::abort();
        if ((m_staying = fork()) == 0) StayingAppMain(stay[1]);
        close(stay[1]);
        // The device reports every command message it reads; nobody needs them here.
        const int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if ((m_device = fork()) == 0) sorn_bench::BenchDeviceMain(sink, devGo[0]);
        close(sink);
        close(devGo[0]);
        if ((m_launcher = fork()) == 0) {
            close(toLauncher[1]);
            close(fromLauncher[0]);
            LauncherMain(toLauncher[0], fromLauncher[1]);
        }
        close(toLauncher[0]);
        close(fromLauncher[1]);
        m_toLauncher = toLauncher[1];
        m_fromLauncher = fromLauncher[0];
        char c = 0;
        // A device joins only a space that an application's connection made.
        m_ready = ReadValue(stay[0], &c, 120000) && WriteAll(devGo[1], "g", 1);
        close(stay[0]);
        close(devGo[1]);
        if (!m_ready) std::fprintf(stderr, "soak: the staying application did not connect\n");
    }
    ~Rig() {
        close(m_toLauncher);
        for (pid_t p : {m_launcher, m_staying, m_device, m_engine, m_router})
            if (p > 0) {
                kill(p, SIGKILL);
                waitpid(p, nullptr, 0);
            }
        ipcserver_internal::RemoveNamespaceObjects(m_ns);
    }
    bool Ready() const { return m_ready; }

    // The engine on the first CPU, everything else on the second.
    bool Place(int cpus) {
        return sorn_bench::PlaceProcesses(cpus, m_engine, {m_router, m_staying, m_device, m_launcher, getpid()});
    }

    // One round; false when it could not be run.
    bool Round(std::uint32_t& failed, const char* kind = "r") {
        return WriteAll(m_toLauncher, kind, 1) && ReadValue(m_fromLauncher, &failed, 600000);
    }
    pid_t Engine() const { return m_engine; }
    bool EngineFigures(EngineMemory& m) {
        return WriteAll(m_askEngine, "m", 1) && ReadValue(m_engineAnswer, &m, 5000);
    }
    pid_t Router() const { return m_router; }
    bool Alive() const { return kill(m_engine, 0) == 0 && kill(m_router, 0) == 0; }

private:
    std::string m_ns;
    pid_t m_router = -1, m_engine = -1, m_staying = -1, m_device = -1, m_launcher = -1;
    int m_toLauncher = -1, m_fromLauncher = -1, m_askEngine = -1, m_engineAnswer = -1;
    bool m_ready = false;
};

// Each end of the ratio is the median of three rounds' readings, so that one
// round's chance (a pool segment more, taken for a round's higher peak, keeps
// its header page resident) does not decide it alone.
double Median3(const std::vector<long>& rss, std::size_t last) {
    std::vector<double> v{static_cast<double>(rss[last - 2]), static_cast<double>(rss[last - 1]),
                          static_cast<double>(rss[last])};
    return sorn_bench::detail::Median(v);
}

void PrintGrowth(const std::string& name, const std::vector<long>& rss) {
    const std::size_t half = rss.size() / 2 - 1;  // the middle round's reading
    const double atHalf = Median3(rss, half);
    std::vector<double> later;
    for (std::size_t r = half + 1; r < rss.size(); ++r) later.push_back(static_cast<double>(rss[r]) / atHalf);
    std::printf("ratio %s %.3f\n", name.c_str(), Median3(rss, rss.size() - 1) / atHalf);
    std::printf("spread %s %.3f %.3f\n", name.c_str(), *std::min_element(later.begin(), later.end()),
                *std::max_element(later.begin(), later.end()));
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--quick") == 0) quick = true;
    int rounds = quick ? 6 : 10;
    if (const char* env = std::getenv("SORN_SOAK_ROUNDS")) rounds = std::max(4, std::atoi(env));
    rounds += rounds % 2;  // an even count has a middle round
    sorn_bench::detail::PrintPlacements(std::to_string(rounds) + " rounds of " +
                                        std::to_string(kGroupsPerRound * kAppsPerGroup) + " applications");
    std::fflush(stdout);  // before any fork, or the children print it again
    int errors = 0;
    for (int placement : {2, 1}) {
        const std::string suffix = placement == 1 ? "_1cpu" : "";
        Rig rig(placement);
        if (!rig.Ready() || !rig.Place(placement)) {
            std::fprintf(stderr, "placement cpus:%d: the system did not come up or cannot be pinned\n", placement);
            ++errors;
            continue;
        }
        std::vector<long> engine, router;
        std::uint32_t failedSessions = 0;
        // Round 0 is the warm-up; its reading is printed but not used.
        for (int round = 0; round <= rounds; ++round) {
            std::uint32_t failed = 0;
            if (!rig.Round(failed, round == 0 ? "w" : "r") || !rig.Alive()) {
                std::fprintf(stderr, "cpus:%d round %d: the round did not end or a process died\n", placement, round);
                break;
            }
            failedSessions += failed;
            EngineMemory settled{};
            for (int waited = 0; waited < kQuiescentWaitMs && rig.EngineFigures(settled) &&
                                 settled.poolTotal - settled.poolFree >= kQuiescentPoolBytes;
                 waited += 100)
                usleep(100000);
            usleep(kSettleMs * 1000);
            engine.push_back(RssKb(rig.Engine()));
            router.push_back(RssKb(rig.Router()));
            EngineMemory m{};
            rig.EngineFigures(m);
            std::printf("cpus:%d round %d: engine %ld kB (pool %lld kB, %lld free; heap %lld kB, %lld in use, "
                        "%lld mapped), router %ld kB, %u sessions failed\n",
                        placement, round, engine.back(), m.poolTotal / 1024, m.poolFree / 1024, m.heapArena / 1024,
                        m.heapInUse / 1024, m.heapMapped / 1024, router.back(), failed);
            std::fflush(stdout);
            if (round == 0) {
                engine.clear();
                router.clear();
            }
        }
        if (static_cast<int>(engine.size()) != rounds) {
            ++errors;
            continue;
        }
        if (failedSessions) {
            std::fprintf(stderr, "cpus:%d: %u sessions failed\n", placement, failedSessions);
            ++errors;
        }
        PrintGrowth("engine_rss_end_vs_half" + suffix, engine);
        PrintGrowth("router_rss_end_vs_half" + suffix, router);
        std::fflush(stdout);
    }
    return errors ? 1 : 0;
}
