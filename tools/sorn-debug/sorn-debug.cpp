// sorn-debug: lists the debug servers of the running system, their items and
// item data, watches items live, and publishes a few demo items.
#include "general/DebugServer.h"
#include "interfaces/Sorn_Interfaces.h"
#include "tools/common/CommandLine.h"

#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace {

// These values must agree with the exit status paragraph of kHelp. The not-running status and an
// empty choice of servers share 3, while other failed requests give 4.
constexpr int kExitOk = 0;
constexpr int kExitNoServer = 3;
constexpr int kExitFailed = 4;
constexpr int kExitLost = 5;

// The quiet gap after which no more debug servers are expected.
constexpr std::uint32_t kQuietMs = 300;

// The text repeats numbers set elsewhere: the 300 ms of kQuietMs and the defaults 2000 and 1000 of
// Options. Change them together.
const char* const kHelp =
    "usage:\n"
    "  sorn-debug [--timeout MS] servers\n"
    "  sorn-debug [--timeout MS] [--server NAME] items\n"
    "  sorn-debug [--timeout MS] [--server NAME] show UID...\n"
    "  sorn-debug [--timeout MS] [--server NAME] watch [--for MS] UID...\n"
    "  sorn-debug demo [--name NAME] [--period MS]\n"
    "\n"
    "Asks the router once for the debug servers and takes those that connect\n"
    "until none has come for 300 ms (at most --timeout MS, default 2000).\n"
    "A server is named by its publisher's name and version; --server NAME\n"
    "keeps the servers of that name (show and watch use the first of them).\n"
    "\n"
    "output:\n"
    "  servers  server <k> name=<N> version=<V>        (sorted, k from 1)\n"
    "  items    the server line, then per item in wire order:\n"
    "           uid=<U> parent=<P> type=<T> name=<N>\n"
    "  show     uid=<U> bytes=<n>, then the data, each line indented by two spaces\n"
    "  watch    t=<ms> uid=<U> <data>   per pushed value (ms since the watch began;\n"
    "           further lines of the data indented by two spaces)\n"
    "           # list changed         per notice that the item list changed\n"
    "           Runs for --for MS, or until SIGINT or SIGTERM.\n"
    "  demo     publishes, until SIGINT or SIGTERM, a group \"demo\" with a counter\n"
    "           changed every --period MS (default 1000) and a clock text, and a\n"
    "           group with a 40-character name holding a 10,000-byte text; prints\n"
    "           \"ready\" once published.\n"
    "\n"
    "Names and data come from other processes: bytes outside printable ASCII,\n"
    "and backslash, print as \\xNN; CR LF and LF end lines; a lone zero byte (a\n"
    "freshly rendered empty text) prints nothing.\n"
    "\n"
    "Every option with a value also takes the form --option=VALUE; --help prints\n"
    "this text, --version the tool's version.\n"
    "\n"
    "exit status: 0 done; 2 usage; 3 the system is not running or no server\n"
    "matches; 4 a request failed (its status text on stderr); 5 the server was\n"
    "lost while watching.\n"
    "\n"
    "example (the engine and the system service publish no debug server; a\n"
    "program that has one is listed by servers, as the demo is):\n"
    "  sorn-debug demo &\n"
    "  sorn-debug items\n"
    "  sorn-debug --server \"sorn-debug demo\" watch --for 5000 2\n";

// Set from the signal handler and polled by the loops of Watch and Demo. The handler does nothing
// but this store, so it wakes no condition variable.
std::atomic<bool> g_stop{false};
void OnSignal(int) { g_stop = true; }

// poll with no descriptors is a plain sleep. A signal handled in this thread ends it early, which
// is why Demo looks at g_stop right after it.
void SleepMs(int ms) { poll(nullptr, 0, ms); }

// The monotonic clock is used so that setting the system time can't stretch or cut the waits and
// the t= values. Fractions of a millisecond are dropped: 12 s and 345678901 ns give 12345.
std::uint64_t NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::uint64_t(ts.tv_sec) * 1000 + std::uint64_t(ts.tv_nsec) / 1000000;
}

// Escapes one byte for printing.
void Escaped(std::string& out, unsigned char c) {
    // The backslash is escaped too, so a printed \x always starts an escape: a literal \x41 in the
    // data comes out as \x5Cx41.
    if (c >= 0x20 && c <= 0x7E && c != '\\') {
        out += static_cast<char>(c);
    } else {
        char buf[8];
        // c must be unsigned here. A negative char would be widened to int and print as eight hex
        // digits instead of two. The result is four characters, which fit buf with the terminator.
        std::snprintf(buf, sizeof buf, "\\x%02X", c);
        out += buf;
    }
}

// Takes a length rather than stopping at a zero byte, so an embedded zero prints as \x00. Line
// ends are escaped as well, which keeps a name from another process on its one output line.
std::string EscapeText(const char* text, std::size_t length) {
    std::string out;
    for (std::size_t i = 0; i < length; ++i) Escaped(out, static_cast<unsigned char>(text[i]));
    return out;
}

// The data as lines: CR LF and LF end lines, the rest escaped; a lone zero
// byte is no data at all.
std::vector<std::string> DataLines(const std::string& data) {
    std::vector<std::string> lines;
    if (data.empty() || (data.size() == 1 && data[0] == '\0')) return lines;
    // Collects the current line in escaped form. For "a\r\nb\rc\n" the result is two lines, "a"
    // and "b\x0Dc": a CR without an LF after it is ordinary data and gets escaped.
    std::string line;
    for (std::size_t i = 0; i < data.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else if (c == '\r' && i + 1 < data.size() && data[i + 1] == '\n') {
            lines.push_back(line);
            line.clear();
            // Steps over the LF of the pair; otherwise the next pass would take it for a second
            // line end and add an empty line.
            ++i;
        } else {
            Escaped(line, c);
        }
    }
    // Keeps a last line that has no line end. Data that does end with one yields no extra empty
    // line, while empty lines in the middle stay: "a\n\nb" gives three lines.
    if (!line.empty()) lines.push_back(line);
    return lines;
}

// The have... flags tell an option that was given from its default, because 0 is a valid --for
// value and can't stand for "run until a signal". The defaults here are what runs when the option
// is left out.
struct Options {
    std::uint32_t timeoutMs = 2000;
    bool haveServer = false;
    std::string server;
    std::uint32_t forMs = 0;
    bool haveFor = false;
    std::string name = "sorn-debug demo";
    std::uint32_t periodMs = 1000;
    std::string command;
    std::vector<std::uint32_t> uids;
};

// --- the core --------------------------------------------------------------

class Core {
public:
    // If the entry point returns false, core stays null and status keeps InternalError. If it
    // returns true with another status than OK, core also stays null but status holds the reason.
    // main therefore tests core, then reads status.
    Core() {
        std::uint32_t actual = 0;
        Sorn_TEntryPointOut1 out{};
        if (!Sorn_EntryPoint(SORN_INTERFACES_REQUEST_1_1, &actual, nullptr, reinterpret_cast<std::uint8_t*>(&out)))
            return;
        status = out.uStatus;
        if (out.uStatus == Sorn_Status_OK) {
            core = static_cast<Sorn_ICore1_1*>(out.pvInterface);
            release = out.pfnRelease;
        }
    }
    ~Core() {
        // The interface goes back before the library's release function is called, since core's
        // own function table is used for the first call. Both pointers may be null after a failed
        // start.
        if (core) core->Release(core);
        if (release) release();
    }
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // Falls back to the bare number when there is no core to ask for a text.
    std::string Text(Sorn_TStatus1 st) const { return core ? core->GetStatusText(core, st) : std::to_string(st); }

    Sorn_ICore1_1* core = nullptr;
    Sorn_TReleaseLibrary1 release = nullptr;
    Sorn_TStatus1 status = Sorn_Status_InternalError;
};

// Prints the failed step with status number and text, then picks the exit code:
// InstalledButNotRunning gives 3 and other statuses give 4. Callers return the result directly.
int Failed(const Core& core, const char* what, Sorn_TStatus1 st) {
    std::fprintf(stderr, "sorn-debug: %s: %u %s\n", what, st, core.Text(st).c_str());
    if (st == Sorn_Status_InstalledButNotRunning) return kExitNoServer;
    return kExitFailed;
}

// --- servers ---------------------------------------------------------------

struct Server {
    // A reference handed over by OnClient, held as a raw pointer. Copying a Server, as the sort
    // does, takes no further reference; main releases each client once at the end.
    Sorn_IDebugClient1_1* client = nullptr;
    std::string name;
    std::string version;
};

// Everything the callbacks hand over, under one mutex.
struct Inbox {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Sorn_IDebugClient1_1*> clients;
    // NowMs() of the latest arrival. CollectServers measures the quiet gap from it.
    std::uint64_t lastClientMs = 0;
    struct Data {
        std::uint32_t uid;
        std::string bytes;
        std::uint64_t atMs;
    };
    std::deque<Data> data;
    int listChanged = 0;
    bool lost = false;
};

// OnData gets a stream but no client, and its context is already the Inbox, so the client comes
// from here. It must be set before the callbacks are registered.
Sorn_IDebugClient1_1* g_reader = nullptr;  // the client whose Read the data callback uses

// Keeps the client without releasing it, so ownership passes to the inbox and from there to the
// server list or to the final cleanup in main.
void OnClient(Sorn_IDebugClient1_1* client, void* context) {
    auto* inbox = static_cast<Inbox*>(context);
    std::lock_guard<std::mutex> lock(inbox->mutex);
    inbox->clients.push_back(client);
    inbox->lastClientMs = NowMs();
    inbox->changed.notify_all();
}

std::string ReadAll(Sorn_IDebugClient1_1* client, Sorn_IStreamIn1_1* stream) {
    std::string bytes;
    char buffer[4096];
    for (;;) {
        // Reset for each call, and the bytes are appended before the status is examined, because
        // the last piece arrives with a status other than MoreDataAvailable. The 5000 ms limit is
        // per call, not for the whole stream.
        std::uint32_t read = 0;
        const Sorn_TStatus1 st = client->Read(client, stream, buffer, sizeof buffer, &read, 5000);
        bytes.append(buffer, read);
        if (st != Sorn_Status_MoreDataAvailable) break;
    }
    return bytes;
}

void OnData(std::uint32_t uid, Sorn_IStreamIn1_1* stream, void* context) {
    auto* inbox = static_cast<Inbox*>(context);
    // The stream is read and released before the mutex is taken, so a slow read doesn't hold up
    // the other callbacks or the main thread. The time stored below is therefore that of the
    // completed read.
    std::string bytes = ReadAll(g_reader, stream);
    stream->Release(stream);
    std::lock_guard<std::mutex> lock(inbox->mutex);
    inbox->data.push_back({uid, std::move(bytes), NowMs()});
    inbox->changed.notify_all();
}

void OnListChanged(void* context) {
    auto* inbox = static_cast<Inbox*>(context);
    std::lock_guard<std::mutex> lock(inbox->mutex);
    ++inbox->listChanged;
    inbox->changed.notify_all();
}

void OnLost(std::uint32_t, void* context) {
    auto* inbox = static_cast<Inbox*>(context);
    std::lock_guard<std::mutex> lock(inbox->mutex);
    // Never reset: once set, Show fails its current request and Watch ends.
    inbox->lost = true;
    inbox->changed.notify_all();
}

// Opens the list, queries once and collects the servers; the status of the
// first failure, or 1000.
Sorn_TStatus1 CollectServers(Core& core, Inbox& inbox, const Options& opt, Sorn_IDebugClientList1_1*& list,
                             std::vector<Server>& servers) {
    const std::uint64_t start = NowMs();
    Sorn_TStatus1 st = core.core->OpenDebugClientList(core.core, &list, "sorn-debug", "1.0.0", opt.timeoutMs);
    if (st != Sorn_Status_OK) return st;
    // Registered before the query goes out, so a server that connects at once is not missed.
    list->SetClientCallback(list, &OnClient, &inbox);
    {
        std::lock_guard<std::mutex> lock(inbox.mutex);
        // Starts the quiet gap now. Left at 0, the loop below would find its end long past and
        // stop before a server could connect. With no server at all, the gap runs out 300 ms after
        // this point.
        inbox.lastClientMs = NowMs();
    }
    st = list->QueryDebugServers(list, 0, opt.timeoutMs);
    if (st != Sorn_Status_OK) return st;
    std::unique_lock<std::mutex> lock(inbox.mutex);
    // Each arrival moves the quiet end, up to the hard end. With start 0, a timeout of 2000 and
    // clients at 100 and 350, collecting stops at 650; servers arriving every 200 ms would end it
    // at 2000. Both ends are worked out anew after a wakeup, so a spurious one does no harm.
    for (;;) {
        const std::uint64_t now = NowMs();
        const std::uint64_t quietEnd = inbox.lastClientMs + kQuietMs;
        const std::uint64_t hardEnd = start + opt.timeoutMs;
        const std::uint64_t end = std::min(quietEnd, hardEnd);
        if (now >= end) break;
        inbox.changed.wait_for(lock, std::chrono::milliseconds(end - now));
    }
    for (Sorn_IDebugClient1_1* client : inbox.clients) {
        Server s;
        s.client = client;
        s.name = client->Info->GetDescription(client->Info);
        s.version = client->Info->GetVersion(client->Info);
        servers.push_back(s);
    }
    // The references now belong to servers. Leaving them here would make the cleanup in main
    // release them a second time. Clients that arrive later land in the emptied vector and are
    // released there.
    inbox.clients.clear();
    lock.unlock();
    // Sorting makes the printed numbers independent of the order of connection. Servers equal in
    // both name and version keep their order of arrival.
    std::stable_sort(servers.begin(), servers.end(), [](const Server& a, const Server& b) {
        return a.name != b.name ? a.name < b.name : a.version < b.version;
    });
    return Sorn_Status_OK;
}

void PrintServer(std::size_t k, const Server& s) {
    std::printf("server %zu name=%s version=%s\n", k, EscapeText(s.name.data(), s.name.size()).c_str(),
                EscapeText(s.version.data(), s.version.size()).c_str());
}

int Items(Core& core, const Server& s, std::size_t k, const Options& opt) {
    PrintServer(k, s);
    Sorn_IStreamIn1_1* stream = nullptr;
    Sorn_IResultList1_1* names = nullptr;
    Sorn_TStatus1 st = s.client->GetItemList(s.client, &stream, &names, opt.timeoutMs);
    if (st != Sorn_Status_OK) return Failed(core, "GetItemList", st);
    Sorn_TDebugItemInfo1_1 records[64];
    int rc = kExitOk;
    for (;;) {
        std::uint32_t count = 0;
        // The records are printed before the status is examined, since the final chunk comes with
        // a status other than MoreDataAvailable. A failure after some chunks leaves their lines
        // printed and changes just the exit code. The array is reused by the next call, so a chunk
        // must be printed first.
        st = s.client->ReadItemList(s.client, stream, names, records, 64, &count, opt.timeoutMs);
        // Each chunk comes reversed: print it in wire order.
        for (std::uint32_t i = count; i-- > 0;) {
            const Sorn_TDebugItemInfo1_1& r = records[i];
            const char* name = r.pcName ? r.pcName : "";
            std::printf("uid=%u parent=%u type=%u name=%s\n", r.uUID, r.uParentUID, r.uType,
                        EscapeText(name, std::strlen(name)).c_str());
        }
        if (st == Sorn_Status_MoreDataAvailable) continue;
        if (st != Sorn_Status_OK) rc = Failed(core, "ReadItemList", st);
        break;
    }
    names->Release(names);
    stream->Release(stream);
    return rc;
}

void PrintShow(const Inbox::Data& d) {
    std::printf("uid=%u bytes=%zu\n", d.uid, d.bytes.size());
    for (const std::string& line : DataLines(d.bytes)) std::printf("  %s\n", line.c_str());
}

int Show(Core& core, const Server& s, Inbox& inbox, const Options& opt) {
    // Requests one item at a time and waits for its data before the next, so output follows the
    // command line. A UID given twice is requested and printed twice.
    for (std::uint32_t uid : opt.uids) {
        const Sorn_TStatus1 st = s.client->RequestItemData(s.client, uid, opt.timeoutMs);
        if (st != Sorn_Status_OK) return Failed(core, "RequestItemData", st);
        std::unique_lock<std::mutex> lock(inbox.mutex);
        // The predicate is tested under the mutex before sleeping, so data that came between the
        // request and this line is found. Data of another UID wakes the wait but doesn't end it.
        const bool came = inbox.changed.wait_for(lock, std::chrono::milliseconds(opt.timeoutMs), [&] {
            return std::any_of(inbox.data.begin(), inbox.data.end(), [uid](const auto& d) { return d.uid == uid; }) ||
                   inbox.lost;
        });
        // A lost connection wins over data that has already arrived. Past this check the search
        // below must find an entry, as the mutex has been held since the predicate was true.
        if (!came || inbox.lost) return Failed(core, "RequestItemData", inbox.lost ? Sorn_Status_NotConnected
                                                                                  : Sorn_Status_TimeOut);
        auto it = std::find_if(inbox.data.begin(), inbox.data.end(), [uid](const auto& d) { return d.uid == uid; });
        PrintShow(*it);
        // Removes the printed entry, so that a repeated UID waits for fresh data instead of
        // matching the old one.
        inbox.data.erase(it);
    }
    return kExitOk;
}

int Watch(Core& core, const Server& s, Inbox& inbox, const Options& opt) {
    Sorn_IStreamOut1_1* out = nullptr;
    Sorn_TStatus1 st = s.client->BeginWatchList(s.client, &out);
    if (st != Sorn_Status_OK) return Failed(core, "BeginWatchList", st);
    std::uint32_t written = 0;
    st = s.client->WriteUIDs(s.client, out, opt.uids.data(), static_cast<std::uint32_t>(opt.uids.size()), &written,
                             opt.timeoutMs);
    // Sends the list only if writing the UIDs worked. The stream is released in both cases, and a
    // failure of either step is reported as WriteUIDs.
    if (st == Sorn_Status_OK) st = out->Send(out, opt.timeoutMs);
    out->Release(out);
    if (st != Sorn_Status_OK) return Failed(core, "WriteUIDs", st);
    st = s.client->EnableDataPush(s.client, opt.timeoutMs);
    if (st != Sorn_Status_OK) return Failed(core, "EnableDataPush", st);
    const std::uint64_t start = NowMs();
    int rc = kExitOk;
    std::unique_lock<std::mutex> lock(inbox.mutex);
    for (;;) {
        // Entries are printed with the mutex held, so callbacks wait until wait_for below gives it
        // up. The first line shares the row with t= and uid=; empty data still gives a row, which
        // shows that a push came.
        while (!inbox.data.empty()) {
            const Inbox::Data d = std::move(inbox.data.front());
            inbox.data.pop_front();
            const std::vector<std::string> lines = DataLines(d.bytes);
            std::printf("t=%llu uid=%u %s\n", static_cast<unsigned long long>(d.atMs - start), d.uid,
                        lines.empty() ? "" : lines[0].c_str());
            for (std::size_t i = 1; i < lines.size(); ++i) std::printf("  %s\n", lines[i].c_str());
        }
        // One output line per notice, counted down to zero, so two notices between passes print
        // two lines.
        for (; inbox.listChanged > 0; --inbox.listChanged) std::printf("# list changed\n");
        std::fflush(stdout);
        // Tested after the queue is drained, so values received before the loss are still printed.
        if (inbox.lost) {
            std::fprintf(stderr, "sorn-debug: the server was lost\n");
            rc = kExitLost;
            break;
        }
        if (g_stop) break;
        const std::uint64_t now = NowMs();
        // Tested after a full pass, so --for 0 still prints what is queued and then ends.
        if (opt.haveFor && now - start >= opt.forMs) break;
        std::uint64_t wait = 100;  // signals are looked at this often
        // Shortens the last wait so the run ends on time: with --for 250 and 180 ms gone, it waits
        // 70 ms rather than 100. The check above guarantees that the subtraction can't go below
        // zero.
        if (opt.haveFor) wait = std::min<std::uint64_t>(wait, opt.forMs - (now - start));
        inbox.changed.wait_for(lock, std::chrono::milliseconds(wait));
    }
    // The mutex is given up before the call into the library, so a callback that comes during it
    // can still deliver. A lost server is not asked to stop pushing.
    lock.unlock();
    if (rc != kExitLost) s.client->DisableDataPush(s.client, opt.timeoutMs);
    return rc;
}

// --- demo ------------------------------------------------------------------

struct DemoItems {
    // The addresses of these members identify the items in the calls on DebugServer; the values of
    // the char members are never read. Each item needs a member of its own, and the object must
    // outlive the server, hence a global.
    char group = 0;
    std::atomic<std::uint64_t> counter{0};  // changed here, rendered on the library's worker
    char clock = 0;
    char bigGroup = 0;
    char big = 0;
};
DemoItems g_demo;

void PullCounter(void*&, std::string& text) { text = std::to_string(g_demo.counter.load()); }
void PullClock(void*&, std::string& text) {
    char buf[64];
    const time_t now = time(nullptr);
    tm parts{};
    gmtime_r(&now, &parts);
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &parts);
    text = buf;
}
void PullBig(void*&, std::string& text) {
    text.clear();
    text.reserve(10000);
    for (int line = 0; text.size() < 10000; ++line) {
        std::string l = "line " + std::to_string(line) + " of the big text";
        l.resize(63, '.');
        l += '\n';
        text += l;
    }
    text.resize(10000);
}

int Demo(Core& core, const Options& opt) {
    // Local to this function, so it is destroyed before the Core in main, whose interface it was
    // given.
    Sorn_DebugLibrary::DebugServer server(core.core, opt.name, "1.0.0");
    if (!server.HasEndpoint()) {
        std::fprintf(stderr, "sorn-debug: the debug server could not be opened\n");
        return kExitNoServer;
    }
    const Sorn_TDebugItem1_1 kGroup = 3, kItem = 2;
    server.AddDebugData(&g_demo.group, kGroup, "demo");
    server.AddDebugData(&g_demo.counter, kItem, "counter", &PullCounter);
    server.AddDebugData(&g_demo.clock, kItem, "clock", &PullClock);
    server.AddDebugParent(&g_demo.group, &g_demo.counter);
    server.AddDebugParent(&g_demo.group, &g_demo.clock);
    server.AddDebugData(&g_demo.bigGroup, kGroup, "a group whose name has forty characters!");
    server.AddDebugData(&g_demo.big, kItem, "big text", &PullBig);
    server.AddDebugParent(&g_demo.bigGroup, &g_demo.big);
    std::printf("ready\n");
    // Flushed so that a program reading through a pipe sees "ready" before the first sleep.
    std::fflush(stdout);
    while (!g_stop) {
        SleepMs(static_cast<int>(opt.periodMs));
        if (g_stop) break;
        // Raised before the change is announced, so a rendering caused by the notice sees the new
        // value.
        ++g_demo.counter;
        server.DebugDataChanged(&g_demo.counter);
        server.DebugDataChanged(&g_demo.clock);
    }
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    tools::CommandLine args({"sorn-debug", kHelp}, argc, argv);
    constexpr std::uint64_t kMax = 0xFFFFFFFFull;
    bool optionsFirst = false;  // an option came before the command
    // Takes options up to the command word, then leaves the rest to the second loop. --timeout and
    // --server are thus accepted before the command and not after it.
    while (opt.command.empty() && args.Next()) {
        if (args.Number("--timeout", opt.timeoutMs, 1, kMax)) {
            optionsFirst = true;
        } else if (args.Value("--server", opt.server)) {
            opt.haveServer = optionsFirst = true;
        } else if (args.Word() == "servers" || args.Word() == "items" || args.Word() == "show" ||
                   args.Word() == "watch" || args.Word() == "demo") {
            opt.command = args.Word();
        } else {
            args.Unknown();
        }
    }
    if (opt.command.empty()) args.Fail("no command");
    if (opt.command == "demo" && optionsFirst) args.Fail("demo takes only --name and --period");
    while (args.Next()) {
        std::string uid;
        if (opt.command == "watch" && args.Number("--for", opt.forMs, 0, kMax)) {
            // This test comes before the operand test below. The two empty branches that follow
            // need no body, as the calls in their conditions store the value in opt.
            opt.haveFor = true;
        } else if (opt.command == "demo" && args.Value("--name", opt.name)) {
        } else if (opt.command == "demo" && args.Number("--period", opt.periodMs, 1, kMax)) {
        } else if ((opt.command == "show" || opt.command == "watch") && args.Operand(uid)) {
            std::uint64_t n = 0;
            // The range starts at 1 and ends at the largest 32-bit value, so the cast below loses
            // nothing.
            if (!tools::ParseNumber(uid, 1, kMax, n)) args.Fail("not a UID: " + uid);
            opt.uids.push_back(static_cast<std::uint32_t>(n));
        } else {
            args.Unknown();
        }
    }
    if ((opt.command == "show" || opt.command == "watch") && opt.uids.empty()) args.Fail("no UID given");

    struct sigaction sa{};
    sa.sa_handler = &OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    Core core;
    if (!core.core) {
        std::fprintf(stderr, "sorn-debug: the client interface library failed: %u\n", core.status);
        return core.status == Sorn_Status_InstalledButNotRunning ? kExitNoServer : kExitFailed;
    }
    // The demo publishes through its own server and needs neither the client list nor the inbox.
    if (opt.command == "demo") return Demo(core, opt);

    Inbox inbox;
    Sorn_IDebugClientList1_1* list = nullptr;
    std::vector<Server> servers;
    const Sorn_TStatus1 st = CollectServers(core, inbox, opt, list, servers);
    int rc = kExitOk;
    if (st != Sorn_Status_OK) {
        rc = Failed(core, st == Sorn_Status_InstalledButNotRunning ? "the system is not running" : "query", st);
    } else {
        std::vector<Server*> chosen;
        for (Server& s : servers)
            if (!opt.haveServer || s.name == opt.server) chosen.push_back(&s);
        if (opt.command == "servers") {
            for (std::size_t k = 0; k < servers.size(); ++k) PrintServer(k + 1, servers[k]);
        } else if (chosen.empty()) {
            std::fprintf(stderr, "sorn-debug: no matching debug server\n");
            rc = kExitNoServer;
        } else if (opt.command == "items") {
            for (Server* s : chosen) {
                // The position in the full sorted list, not among the chosen ones, so items prints
                // the same number as servers does for the same set: a sole match in third place
                // prints as server 3.
                const std::size_t k = static_cast<std::size_t>(s - servers.data()) + 1;
                s->client->Start(s->client, opt.timeoutMs);
                rc = Items(core, *s, k, opt);
                if (rc != kExitOk) break;
            }
        } else {
            Server& s = *chosen.front();
            g_reader = s.client;
            // Callbacks are in place before Start, so nothing the server sends from then on can
            // arrive without a receiver. They keep the address of inbox, which is declared in main
            // and outlives the client references released below.
            s.client->SetCallbacks(s.client, &OnData, &inbox, &OnListChanged, &inbox);
            s.client->Info->SetConnectionLostCallback(s.client->Info, &OnLost, &inbox);
            s.client->Start(s.client, opt.timeoutMs);
            rc = opt.command == "show" ? Show(core, s, inbox, opt) : Watch(core, s, inbox, opt);
        }
    }
    std::fflush(stdout);
    if (list) list->Release(list);  // clients handed over from here on are released by the library
    for (Server& s : servers) s.client->Release(s.client);
    {
        std::lock_guard<std::mutex> lock(inbox.mutex);
        // Releases clients that came after collecting ended, and also those left in the inbox when
        // the query failed and CollectServers returned early.
        for (Sorn_IDebugClient1_1* late : inbox.clients) late->Release(late);
        inbox.clients.clear();
    }
    return rc;
}
