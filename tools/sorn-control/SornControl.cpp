// sorn-control: adds and removes device-driver services of the system
// service, lists the control hosts, sends messages to them, and serves as a
// control host itself. See Help() for the commands, their output and the exit
// codes.
#include "interfaces/Sorn_Interfaces.h"
#include "platform/PathSetting.h"
#include "tools/common/CommandLine.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// These values are what a calling script sees, and the process tests check them. The missing 2 is
// the usage code, which DriverRequest takes from tools::kExitUsage.
constexpr int kExitOk = 0;
constexpr int kExitNotRunning = 3;
constexpr int kExitFailed = 4;
constexpr int kExitNoHost = 5;

// The figures in this text are written by hand. The defaults of 5000 and 1000 ms are set in main
// and codes 3 to 5 are the constants above, so a change there needs one here too.
const char kHelp[] =
    "usage: sorn-control [--timeout MS] add-driver NAME\n"
    "       sorn-control [--timeout MS] remove-driver NAME\n"
    "       sorn-control [--timeout MS] hosts [--wait MS]\n"
    "       sorn-control [--timeout MS] send [--host NAME] [--wait MS] [--hex] MESSAGE...\n"
    "       sorn-control serve --name NAME [--version V] [--echo | --reply TEXT]\n"
    "\n"
    "add-driver NAME     asks the system service to start and stop the device-driver\n"
    "                    service NAME with the drivers (it starts when drivers are next\n"
    "                    loaded); needs root or the system service's account. Warns on\n"
    "                    stderr when the descriptor folder ($SORN_SERVICE_DIR, else\n"
    "                    $SORN_CONFIG_DIR/services, default /etc/sorn/services) has no NAME.service\n"
    "remove-driver NAME  asks the system service to forget NAME (same rights)\n"
    "hosts               lists the control hosts that connect within the wait:\n"
    "                      host <k> name=<NAME> version=<VERSION>   (sorted, k from 1)\n"
    "send                connects to every control host (or each --host NAME), also to\n"
    "                    those that start within the wait, sends each MESSAGE as one\n"
    "                    message (text, or hexadecimal bytes with --hex) and prints what\n"
    "                    comes back within the wait:\n"
    "                      host=<NAME> <text>\n"
    "                      host=<NAME> lost                         (its connection went)\n"
    "serve               a control host until SIGINT or SIGTERM:\n"
    "                      serving name=<NAME> version=<VERSION>\n"
    "                      pipe <n> open name=<CONTROLLER>\n"
    "                      pipe <n> <text>\n"
    "                    answering each message with itself (--echo) or with TEXT\n"
    "\n"
    "Requests print \"status <number> <text>\" and, on success, what happens next.\n"
    "Bytes outside printable ASCII (also in names) print as \\xNN. --timeout bounds each request\n"
    "(default 5000 ms), --wait the time given to hosts (default 1000 ms).\n"
    "\n"
    "A MESSAGE that starts with \"-\" goes after \"--\" (send -- -1).\n"
    "Every option with a value also takes the form --option=VALUE; --help prints this\n"
    "text, --version (before the command) the tool's version.\n"
    "\n"
    "exit codes: 0 done; 2 usage; 3 the system is installed but not running;\n"
    "            4 a refused or failed request (its status text on stderr); 5 no host\n"
    "\n"
    "example:\n"
    "  sorn-control serve --name Lamp --echo &\n"
    "  sorn-control send --host Lamp --wait 500 hello\n";

// Upper limit for --timeout and --wait: 4294967294, one below the largest 32-bit value, so an
// accepted number fits the std::uint32_t variables it is stored in.
constexpr std::uint64_t kMaxMs = 0xFFFFFFFEull;

// Turns raw bytes into text that stays on one line: 0x20 to 0x7E pass unchanged and the rest
// become four characters. The bytes 41 00 FF print as A\x00\xFF, and a newline as \x0A, so a
// message cannot split an output line.
std::string Printable(const std::uint8_t* p, std::size_t n) {
    std::string out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i] >= 0x20 && p[i] < 0x7F) {
            out.push_back(static_cast<char>(p[i]));
        } else {
            // Four characters, backslash, x and two digits, plus the terminating null.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", p[i]);
            out += hex;
        }
    }
    return out;
}

// A peer's text (its name or version) as it is printed.
std::string Shown(const std::string& text) {
    return Printable(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Reads two digits per byte, upper or lower case, without separators: "4f" gives 4 * 16 + 15 = 79.
// After a false return out may hold the bytes decoded before the bad digit, so the caller must not
// use it. Empty text is accepted and gives no bytes.
bool FromHex(const std::string& text, std::vector<std::uint8_t>& out) {
    // An even length also keeps text[i + 1] inside the string in the loop below.
    if (text.size() % 2) return false;
    out.clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const auto digit = [](char c) {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        const int hi = digit(text[i]), lo = digit(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return true;
}

// Output lines come from the worker and the main thread: one at a time.
std::mutex g_out;
void Line(const std::string& text) {
    std::lock_guard<std::mutex> lock(g_out);
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    // Stdout is fully buffered when it goes to a pipe. Without the flush a reader waiting for a
    // line such as "serving" would not see it while the process keeps running.
    std::fflush(stdout);
}

// Reads one whole message of a pipe.
std::vector<std::uint8_t> ReadMessage(Sorn_IControlHost1_1* pipe, Sorn_IStreamIn1_1* stream) {
    std::vector<std::uint8_t> bytes;
    std::uint8_t buf[16384];
    // Starting with this status makes the loop read at least once.
    Sorn_TStatus1 st = Sorn_Status_MoreDataAvailable;
    while (st == Sorn_Status_MoreDataAvailable) {
        std::uint32_t got = 0;
        st = pipe->Read(pipe, stream, buf, sizeof buf, &got, 5000);
        // The bytes are added before the status is tested again, because the last part of a
        // message comes with a status other than MoreDataAvailable. A message of 65536 bytes needs
        // at least four rounds with this buffer.
        bytes.insert(bytes.end(), buf, buf + got);
    }
    // The stream is given back here, so a caller must not touch it after ReadMessage returns.
    stream->Release(stream);
    return bytes;
}

// Holds the client interface library for the length of one command. Commands declare it before
// their Controller or Server, so it is destroyed after them, and they release the objects they got
// from core before they return.
class Library {
public:
    // Must succeed before core, Text or Failed is used. On failure the reason is already on
    // stderr, and both members stay null, so the destructor does nothing.
    bool Open() {
        Sorn_TEntryPointOut1 entry{};
        std::uint32_t version = 0;
        if (!Sorn_EntryPoint(SORN_INTERFACES_REQUEST_1_1, &version, nullptr, reinterpret_cast<std::uint8_t*>(&entry)) ||
            entry.uStatus != Sorn_Status_OK || entry.pvInterface == nullptr) {
            std::fprintf(stderr, "sorn-control: the client interface library refused version 1.1 (status %u)\n",
                         entry.uStatus);
            return false;
        }
        core = static_cast<Sorn_ICore1_1*>(entry.pvInterface);
        release = entry.pfnRelease;
        return true;
    }
    ~Library() {
        // The core object came from the library, so it has to go before the library itself is
        // released.
        if (core) core->Release(core);
        if (release) release();
    }
    const char* Text(Sorn_TStatus1 st) { return core->GetStatusText(core, st); }
    // The exit code of a failed open or request, with its reason on stderr.
    int Failed(const char* what, Sorn_TStatus1 st) {
        std::fprintf(stderr, "sorn-control: %s: %s (%u)\n", what, Text(st), st);
        // Only this one status becomes exit code 3, so a script can tell a stopped system from a
        // refused or failed request, which gives 4.
        return st == Sorn_Status_InstalledButNotRunning ? kExitNotRunning : kExitFailed;
    }

    Sorn_ICore1_1* core = nullptr;
    Sorn_TReleaseLibrary1 release = nullptr;
};

// --- add-driver, remove-driver ----------------------------------------------------

// The descriptor folder as the system service finds it under its unit:
// SORN_SERVICE_DIR, else "services" in SORN_CONFIG_DIR (default /etc/sorn).
Sorn_Sys::PathSetting DescriptorFolder() {
    const Sorn_Sys::PathSetting config = Sorn_Sys::ReadPathSetting("SORN_CONFIG_DIR", "/etc/sorn");
    // This error is returned even when SORN_SERVICE_DIR is set, so a relative SORN_CONFIG_DIR is
    // refused under its own name and not hidden by the other setting.
    if (!config.Ok()) return config;
    return Sorn_Sys::ReadPathSetting("SORN_SERVICE_DIR", config.path + "/services");
}

// A name is added as asked, even without a descriptor (one may be put there
// later); but when the folder can be read and has none, the system service
// cannot start it, and the caller hears so.
void WarnWithoutDescriptor(const std::string& folder, const std::string& name) {
    // Opening the folder only tells whether it can be read. If it cannot, a missing file would
    // prove nothing, so no warning is given.
    DIR* d = opendir(folder.c_str());
    if (d == nullptr) return;
    closedir(d);
    struct stat st{};
    // errno has a meaning only after stat has failed, so the order of the two tests matters. Only
    // ENOENT shows that the file is absent; another error, such as a denied permission, leaves the
    // question open and stays silent.
    if (stat((folder + "/" + name + ".service").c_str(), &st) == 0 || errno != ENOENT) return;
    tools::Error("sorn-control",
                 "warning: there is no descriptor \"%s.service\" in %s: the system service cannot start %s until "
                 "there is one",
                 Shown(name).c_str(), folder.c_str(), Shown(name).c_str());
}

// Checks the local settings first, then opens the library, then the service control role, and
// sends one request last. The status line goes to stdout for success and failure alike, while the
// explanation of a failure goes to stderr.
int DriverRequest(bool add, const std::string& name, std::uint32_t timeoutMs) {
    const Sorn_Sys::PathSetting folder = DescriptorFolder();
    // Only add-driver looks for a descriptor, so a bad folder setting does not stop remove-driver.
    // The test comes before the library is opened, which is what makes "nothing was sent" true.
    if (add && !folder.Ok()) {
        tools::Error("sorn-control", "%s; nothing was sent", folder.error.c_str());
        return tools::kExitUsage;
    }
    Library lib;
    if (!lib.Open()) return kExitFailed;
    Sorn_IServiceControl1_1* control = nullptr;
    Sorn_TStatus1 st = lib.core->OpenServiceControl(lib.core, &control, "sorn-control", "1.0", timeoutMs);
    if (st == Sorn_Status_NotAvailable) {
        // The router grants the role only to a process that the kernel
        // shows to run as root or as the system service's account.
        std::fprintf(stderr,
                     "sorn-control: service control needs root or the system service's account; nothing was sent\n");
        return kExitFailed;
    }
    if (st != Sorn_Status_OK) return lib.Failed("service control", st);
    st = add ? control->AddDeviceDriver(control, name.c_str(), timeoutMs)
             : control->RemoveDeviceDriver(control, name.c_str(), timeoutMs);
    control->Release(control);
    // The text comes from lib.core, which is still open although control has been released.
    Line("status " + std::to_string(st) + " " + lib.Text(st));
    if (st == Sorn_Status_OK) {
        Line(add ? "added " + Shown(name) + ": it starts when device drivers are next loaded"
                 : "removed " + Shown(name) + ": it is no longer started with the device drivers");
        // The warning follows a request that has already succeeded and leaves the exit code at 0.
        if (add) WarnWithoutDescriptor(folder.path, name);
        return kExitOk;
    }
    // NotInstalled means different things for the two commands, so its text depends on add.
    // Removing a name that is not listed prints status 2011 and ends with exit code 4.
    const char* meaning = st == Sorn_Status_InvalidParameters ? "the name is not a valid driver service name"
                          : st == Sorn_Status_NotInstalled
                              ? (add ? "the system service could not add it" : "it is not a listed driver service")
                          : st == Sorn_Status_TimeOut ? "the system service did not answer in time"
                                                      : "the request failed";
    std::fprintf(stderr, "sorn-control: %s: %s (%u): %s\n", add ? "add-driver" : "remove-driver", lib.Text(st), st,
                 meaning);
    return st == Sorn_Status_InstalledButNotRunning ? kExitNotRunning : kExitFailed;
}

// --- hosts, send -------------------------------------------------------------------

struct Controller {
    // One connection to a control host. Its address is the context of the data and lost callbacks,
    // so it lives on the heap and stays in place while the pipes vector grows.
    struct Pipe {
        Controller* owner = nullptr;
        Sorn_IControlHost1_1* pipe = nullptr;
        std::string name, version;
    };
    std::set<std::string> wanted;  // empty: every host
    bool deliver = false;          // start the pipes, send to them and print what comes
    // Guards pipes, unsent and ending, which the callbacks, the sender thread and the main thread
    // share. wanted and deliver are set before the host callback is installed and not changed
    // afterwards, so they are read without it.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::unique_ptr<Pipe>> pipes;
    std::deque<Pipe*> unsent;  // pipes the sender thread has not served yet
    bool ending = false;

    static void OnHost(Sorn_IControlHost1_1* pipe, void* context) {
        auto* self = static_cast<Controller*>(context);
        auto p = std::make_unique<Pipe>();
        p->owner = self;
        p->pipe = pipe;
        p->name = pipe->Info->GetDescription(pipe->Info);
        p->version = pipe->Info->GetVersion(pipe->Info);
        // Names are compared exactly, including case. A host that was not asked for is released
        // here without being started and never enters pipes, so it does not count as an answer.
        if (!self->wanted.empty() && !self->wanted.count(p->name)) {
            pipe->Release(pipe);
            return;
        }
        if (self->deliver) {
            // Both callbacks are set before Start, so they are in place when the first message or
            // a loss can be reported.
            pipe->SetDataCallback(pipe, &Controller::OnData, p.get());
            pipe->Info->SetConnectionLostCallback(pipe->Info, &Controller::OnLost, p.get());
            pipe->Start(pipe, 1000);
        }
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            // The pointer is queued before the move on the next line, since the move leaves p
            // null. The pipe has been started by then, so the sender thread cannot send on it too
            // early.
            if (self->deliver) self->unsent.push_back(p.get());
            self->pipes.push_back(std::move(p));
        }
        self->changed.notify_all();
    }
    static void OnData(Sorn_IStreamIn1_1* stream, void* context) {
        auto* p = static_cast<Pipe*>(context);
        const std::vector<std::uint8_t> bytes = ReadMessage(p->pipe, stream);
        Line("host=" + Shown(p->name) + " " + Printable(bytes.data(), bytes.size()));
    }
    static void OnLost(std::uint32_t, void* context) { Line("host=" + Shown(static_cast<Pipe*>(context)->name) + " lost"); }

    // Sends the messages to each pipe as it comes, on a thread of its own
    // (each send pauses; the library's one worker runs every callback).
    // False when a send failed.
    bool SendLoop(Library& lib, const std::vector<std::vector<std::uint8_t>>& messages, std::uint32_t timeoutMs) {
        bool ok = true;
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return ending || !unsent.empty(); });
            // Ending alone does not stop the loop: it returns only when the queue is empty too. If
            // two pipes are still queued when ending is set, both get their messages first.
            if (unsent.empty()) return ok;
            Pipe* p = unsent.front();
            unsent.pop_front();
            // Sending without the lock lets OnHost add new pipes meanwhile. Holding it would block
            // the library's worker in OnHost, and with it the other callbacks.
            lock.unlock();
            for (const auto& m : messages) {
                const Sorn_TStatus1 st =
                    p->pipe->Send(p->pipe, m.data(), static_cast<std::uint32_t>(m.size()), timeoutMs);
                if (st != Sorn_Status_OK) {
                    std::fprintf(stderr, "sorn-control: send to %s: %s (%u)\n", Shown(p->name).c_str(), lib.Text(st),
                                 st);
                    // A failure is remembered and the remaining messages and pipes are still
                    // tried. Hosts turns the false result into exit code 4.
                    ok = false;
                }
            }
            lock.lock();
        }
    }
};

// Serves both commands: with send false it only collects the pipes and lists them, with send true
// it starts them and a second thread sends. It uses the whole wait even if hosts answer at once,
// and joining the sender can make it last longer.
int Hosts(bool send, std::uint32_t timeoutMs, std::uint32_t waitMs, const std::set<std::string>& wanted,
          const std::vector<std::vector<std::uint8_t>>& messages) {
    Library lib;
    if (!lib.Open()) return kExitFailed;
    Controller controller;
    controller.wanted = wanted;
    controller.deliver = send;
    Sorn_IControlHostList1_1* list = nullptr;
    Sorn_TStatus1 st = lib.core->OpenControlHostList(lib.core, &list, "sorn-control", "1.0", timeoutMs);
    if (st != Sorn_Status_OK) return lib.Failed("control host list", st);
    // Set before the query, so that the hosts it finds reach OnHost.
    list->SetHostCallback(list, &Controller::OnHost, &controller);
    st = list->QueryControlHosts(list, timeoutMs);
    if (st != Sorn_Status_OK) {
        list->Release(list);
        return lib.Failed("query", st);
    }
    // Written by the sender thread and read only after the join, so it needs no lock.
    bool sent = true;
    std::thread sender;
    if (send) sender = std::thread([&] { sent = controller.SendLoop(lib, messages, timeoutMs); });
    // Hosts that start meanwhile are announced to the list and served too.
    std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
    list->SetHostCallback(list, nullptr, nullptr);  // later pipes are released
    {
        std::lock_guard<std::mutex> lock(controller.mutex);
        // Changed under the mutex so that the sender cannot miss it between testing its condition
        // and going to sleep, which would leave the join below waiting for good.
        controller.ending = true;
    }
    controller.changed.notify_all();
    if (sender.joinable()) sender.join();
    std::vector<Controller::Pipe*> pipes;
    {
        std::lock_guard<std::mutex> lock(controller.mutex);
        for (auto& p : controller.pipes) pipes.push_back(p.get());
    }
    int result = sent ? kExitOk : kExitFailed;
    // No pipe at all gives exit code 5. With several --host names one connected host is enough:
    // Lamp and Nobody, with only Lamp there, ends with 0 if the sends succeed.
    if (pipes.empty()) {
        std::fprintf(stderr, "sorn-control: no control host answered within %u ms\n", waitMs);
        result = kExitNoHost;
    } else if (!send) {
        // Hosts connect in no fixed order, so sorting makes the listing repeatable: Fan comes
        // before Lamp even if Lamp was started first. Versions of equal names are compared as
        // text, so "10.0" comes before "2.5".
        std::sort(pipes.begin(), pipes.end(), [](const Controller::Pipe* a, const Controller::Pipe* b) {
            return a->name != b->name ? a->name < b->name : a->version < b->version;
        });
        for (std::size_t k = 0; k < pipes.size(); ++k)
            Line("host " + std::to_string(k + 1) + " name=" + Shown(pipes[k]->name) +
                 " version=" + Shown(pipes[k]->version));
    }
    // The Pipe objects used as callback contexts still exist here, as controller owns them until
    // this function returns.
    for (Controller::Pipe* p : pipes) p->pipe->Release(p->pipe);
    list->Release(list);
    return result;
}

// --- serve -------------------------------------------------------------------------

std::atomic<bool> g_stop{false};
// A signal handler may do very little, so it sets the flag and wakes nobody; AnswerLoop finds the
// flag by itself.
void OnSignal(int) { g_stop = true; }

struct Server {
    bool echo = false;
    // Kept apart from replyText so that an empty --reply text still counts as a reply.
    bool reply = false;
    std::vector<std::uint8_t> replyText;

    // One connection from a controller, used as the context of OnData. Entries are not removed
    // while serving, so the address stays valid and the number stays unique.
    struct Pipe {
        Server* owner = nullptr;
        Sorn_IControlHost1_1* pipe = nullptr;
        std::size_t index = 0;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::unique_ptr<Pipe>> pipes;
    // Answers are sent from a thread of their own: each send pauses, and the
    // library's one worker runs every callback.
    std::deque<std::pair<Sorn_IControlHost1_1*, std::vector<std::uint8_t>>> answers;

    static void OnHost(Sorn_IControlHost1_1* pipe, void* context) {
        auto* self = static_cast<Server*>(context);
        Pipe* p = nullptr;
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            self->pipes.push_back(std::make_unique<Pipe>());
            p = self->pipes.back().get();
            p->owner = self;
            p->pipe = pipe;
            // Taken after the entry was added, so the first pipe is 1. A controller that connects
            // only to list hosts, or that then drops this host by name, uses up a number too:
            // after a listing, a send to Lamp and a send to Fan, Lamp's next pipe is 4.
            p->index = self->pipes.size();
        }
        Line("pipe " + std::to_string(p->index) + " open name=" + Shown(pipe->Info->GetDescription(pipe->Info)));
        // The callback and its context are set before Start, and the "open" line is printed before
        // both, so it precedes the pipe's messages in the output.
        pipe->SetDataCallback(pipe, &Server::OnData, p);
        pipe->Start(pipe, 1000);
    }
    static void OnData(Sorn_IStreamIn1_1* stream, void* context) {
        auto* p = static_cast<Pipe*>(context);
        std::vector<std::uint8_t> bytes = ReadMessage(p->pipe, stream);
        Line("pipe " + std::to_string(p->index) + " " + Printable(bytes.data(), bytes.size()));
        Server* self = p->owner;
        if (!self->echo && !self->reply) return;
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            // The echo moves the received bytes, which were printed above and are not needed
            // again; a fixed reply is copied, because it serves later messages too.
            self->answers.emplace_back(p->pipe, self->echo ? std::move(bytes) : self->replyText);
        }
        self->changed.notify_all();
    }
    void AnswerLoop() {
        std::unique_lock<std::mutex> lock(mutex);
        while (!g_stop) {
            // The 100 ms limit is how a stop is noticed when no messages come, since the signal
            // handler does not notify this condition.
            changed.wait_for(lock, std::chrono::milliseconds(100), [&] { return !answers.empty(); });
            // Answers already queued are sent before g_stop is looked at again, so a stop waits
            // for the queue to empty.
            while (!answers.empty()) {
                // The pair is moved out and removed before the lock is dropped, because OnData may
                // append to the deque while Send runs.
                auto [pipe, bytes] = std::move(answers.front());
                answers.pop_front();
                lock.unlock();
                pipe->Send(pipe, bytes.data(), static_cast<std::uint32_t>(bytes.size()), 5000);
                lock.lock();
            }
        }
    }
};

// Runs until a signal sets g_stop. A null reply means that --reply was not given; otherwise the
// text is copied into the server.
int Serve(const std::string& name, const std::string& version, bool echo, const std::string* reply) {
    // The handlers are installed before the library is opened, so a signal during start-up is
    // recorded and ends AnswerLoop at its first test.
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    Library lib;
    if (!lib.Open()) return kExitFailed;
    Server server;
    server.echo = echo;
    if (reply) {
        server.reply = true;
        server.replyText.assign(reply->begin(), reply->end());
    }
    Sorn_IControlHostServer1_1* host = nullptr;
    Sorn_TStatus1 st = lib.core->OpenControlHostServer(lib.core, &host, name.c_str(), version.c_str(), 5000);
    if (st != Sorn_Status_OK) return lib.Failed("control host server", st);
    // Set before Start announces the host, so that the first controller finds OnHost in place.
    host->SetHostCallback(host, &Server::OnHost, &server);
    st = host->Start(host, 5000);
    if (st != Sorn_Status_OK) {
        host->Release(host);
        return lib.Failed("announce", st);
    }
    Line("serving name=" + name + " version=" + version);
    server.AnswerLoop();
    host->Release(host);  // no more host callbacks once it returns
    // With the host released, OnHost can add no more pipes, so this copy is complete. The pipes
    // are then released without the mutex, which OnData may still need for queueing an answer.
    std::vector<Sorn_IControlHost1_1*> pipes;
    {
        std::lock_guard<std::mutex> lock(server.mutex);
        for (auto& p : server.pipes) pipes.push_back(p->pipe);
    }
    for (Sorn_IControlHost1_1* p : pipes) p->Release(p);
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    tools::CommandLine args({"sorn-control", kHelp}, argc, argv);
    std::uint32_t timeoutMs = 5000;
    // The value 5000 could be the default or typed by the user, so serve needs this flag to refuse
    // the option.
    bool timeoutGiven = false;
    std::string command;
    // Stops at the first operand, the command. --timeout is read only in this loop and therefore
    // has to stand before it.
    while (command.empty() && args.Next()) {
        if (args.Number("--timeout", timeoutMs, 0, kMaxMs)) timeoutGiven = true;
        else if (!args.Operand(command)) args.Unknown();
    }
    if (command.empty()) args.Fail("a command is needed");
    if (command == "add-driver" || command == "remove-driver") {
        std::string name;
        // Tells a missing name from an empty one, and catches a second name even if the first was
        // empty.
        bool haveName = false;
        while (args.Next()) {
            if (haveName || !args.Operand(name)) args.Fail("give exactly one driver service name");
            haveName = true;
        }
        if (!haveName) args.Fail("give exactly one driver service name");
        return DriverRequest(command == "add-driver", name, timeoutMs);
    }
    if (command == "hosts" || command == "send") {
        const bool send = command == "send";
        std::uint32_t waitMs = 1000;
        bool hex = false;
        std::set<std::string> wanted;
        std::vector<std::vector<std::uint8_t>> messages;
        std::string v;
        while (args.Next()) {
            // The body is empty because Number has already stored the value. The options below are
            // tied to send, so with hosts they end in Unknown.
            if (args.Number("--wait", waitMs, 0, kMaxMs)) {
            } else if (send && args.Value("--host", v)) {
                wanted.insert(v);
            } else if (send && args.Flag("--hex")) {
                hex = true;
            } else if (send && args.Operand(v)) {
                std::vector<std::uint8_t> m;
                // --hex works from where it stands: "41 --hex 41" sends the two characters 4 and
                // 1, then the single byte 0x41.
                if (hex) {
                    if (!FromHex(v, m)) args.Fail("not hexadecimal bytes: " + v);
                } else {
                    m.assign(v.begin(), v.end());
                }
                messages.push_back(std::move(m));
            } else {
                args.Unknown();
            }
        }
        if (send && messages.empty()) args.Fail("send needs at least one MESSAGE");
        return Hosts(send, timeoutMs, waitMs, wanted, messages);
    }
    if (command == "serve") {
        if (timeoutGiven) args.Fail("serve takes no --timeout");
        args.OwnVersionOption();  // serve's --version V is the host's version
        std::string name, version = "1.0", replyText;
        bool haveName = false, echo = false, reply = false;
        while (args.Next()) {
            if (args.Value("--name", name)) {
                haveName = true;
            } else if (args.Value("--version", version)) {
            } else if (args.Flag("--echo")) {
                echo = true;
            } else if (args.Value("--reply", replyText)) {
                reply = true;
            } else {
                args.Unknown();
            }
        }
        if (!haveName) args.Fail("serve needs --name NAME");
        if (echo && reply) args.Fail("--echo and --reply exclude each other");
        return Serve(name, version, echo, reply ? &replyText : nullptr);
    }
    // Reached only when no command above matched; "bogus", for example, ends with exit code 2.
    args.Fail("unknown command " + command);
}
