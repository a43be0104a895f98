// Helper process of the router's multi-process tests and benchmark.
//
//   IPCServerTestHelper router
//       Runs the router (module 1) until SIGTERM. Prints "ready" once the
//       server object exists, "call <name>" for every plug-in manager call and
//       "log <line>" for every log line.
//   IPCServerTestHelper client <connection type> [action ...]
//       Connects to the router with the given type, prints "connected <id>",
//       performs the actions in order, then prints "got <type hex> <src>
//       <first u16>" for every message it receives until it is killed.
//       Actions: request <space> | find <space> | ready | available <space> |
//       answer (on each engine request, announce its space to the router) |
//       refuse-broadcasts (end every MT_EngineBroadcast stream after its
//       header, unread, printing "refused <src>").
//   IPCServerTestHelper pinger <count> [answer ms]
//       Connects as a device list and sends <count> MT_FindEngine requests,
//       each awaiting its answer (5000 ms, or as given), then prints "done"
//       ("late" when an answer did not come in time).
//   IPCServerTestHelper rogue <action> [args]
//       A member of the IPC group that writes the shared objects directly.
//       Prints "done" once the action has been carried out (then waits to
//       be killed). Actions:
//         connect-engine        MT_Connect as the engine and MT_EngineAvailable
//                               for space 9, written by hand (no proof)
//         forge <module>        MT_EngineUnavailable for space 2 and
//                               MT_Disconnected, each in a stream whose
//                               writer field and header Src name <module>
//         connect-as <module> <type>
//                               MT_Connect of <type> in the name of <module>
//                               (writer field and Src), without its proof
//         big-broadcast <bytes> MT_EngineBroadcast of <bytes> in all
//         trickle <writers>     that many modules, each writing to the router
//                               one byte every 10 ms, for ever
//         hog                   eight modules that never read, with streams
//                               among them opened for ever (every slot it can)
//         silent <writers>      that many modules, each keeping a stream to
//                               the router open without a byte, a new one as
//                               soon as the router drops it
//         hold-lock             takes the table lock and keeps it
//   IPCServerTestHelper router (environment SORN_TEST_THROW_ON_DRIVERS=1)
//       The plug-in manager throws from LoadDeviceDrivers.
#include "ipcclient/IPComms.h"
#include "ipcserver/IPCMessage.h"
#include "ipcserver/IPCServer.h"
#include "ipcserver/PlugInManager.h"
#include "platform/ThisCommSystem.h"
#include "platform/internal/CommLayout.h"
#include "platform/internal/CommTestHooks.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

std::mutex g_out;

void Say(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_out);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

class PrintingManager : public PlugInManager {
public:
    int LoadDeviceDrivers() override {
        const char* t = std::getenv("SORN_TEST_THROW_ON_DRIVERS");
        if (t && *t == '1') throw std::runtime_error("driver start failed");
        return Call("LoadDeviceDrivers");
    }
    int UnloadDeviceDrivers() override { return Call("UnloadDeviceDrivers"); }
    int GetLoadedItems(std::vector<std::string>&) override { return 0; }
    int LoadEngine() override { return Call("LoadEngine"); }
    int UnloadEngine() override { return Call("UnloadEngine"); }
    int StartServer() override { return 0; }
    int StopServer() override { return 0; }
    int UnloadAll() override { return 0; }
    std::string GetLoadedItemsText() override { return {}; }
    int AddDeviceDriver(const char*) override { return 0; }
    int RemoveDeviceDriver(const char*) override { return 0; }

private:
    int Call(const char* name) {
        Say(std::string("call ") + name);
        return 0;
    }
};

int RunRouter() {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);

    PrintingManager manager;
    IPCServer::Seams seams;
    seams.createServer = [] {
        IIPComms* server = IIPComms::CreateServer();
        if (server) Say("ready");
        return server;
    };
    seams.log = [](const char* line) { Say(std::string("log ") + line); };
    IPCServer router(&manager, seams);
    std::thread stopper([&] {
        int sig = 0;
        sigwait(&term, &sig);
        router.Shutdown();
    });
    router.Start();
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    return 0;
}

IPCommsPtr ConnectWithRetry(std::uint8_t type) {
    IPCommsPtr c(IIPComms::CreateClient());
    if (!c) return nullptr;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (c->Connect(type, kRouterModuleId, 1000) != StatusCode::Ok) {
        if (std::chrono::steady_clock::now() > until) return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return c;
}

bool SendToRouter(IIPComms* c, std::uint32_t type, std::vector<std::uint8_t> payload) {
    IPCMessage m(c);
    m.Header.Src = c->GetModuleId();
    m.Header.Dst = kRouterModuleId;
    m.Header.MsgType = type;
    m.SetPayloadSize(static_cast<std::uint16_t>(payload.size()));
    if (!payload.empty()) std::memcpy(m.Payload(), payload.data(), payload.size());
    return IPCWrite(m, 1000) == StatusCode::Ok;
}

std::vector<std::uint8_t> Space(long s) {
    return {static_cast<std::uint8_t>(s & 0xFF), static_cast<std::uint8_t>((s >> 8) & 0xFF)};
}

int RunClient(int argc, char** argv) {
    if (argc < 3) return 2;
    IPCommsPtr c = ConnectWithRetry(static_cast<std::uint8_t>(std::atoi(argv[2])));
    if (!c) {
        Say("connect failed");
        return 1;
    }
    Say("connected " + std::to_string(c->GetModuleId()));
    bool answer = false;
    bool refuseBroadcasts = false;
    for (int i = 3; i < argc; ++i) {
        const std::string a = argv[i];
        bool ok = true;
        if (a == "request" && i + 1 < argc) {
            IPCMessage r = IPCMessage::EngineRequest(static_cast<std::uint16_t>(std::atol(argv[++i])), 0);
            ok = SendToRouter(c.get(), MT_EngineRequest, std::vector<std::uint8_t>(r.Payload(), r.Payload() + 10));
        } else if (a == "find" && i + 1 < argc) {
            ok = SendToRouter(c.get(), MT_FindEngine, Space(std::atol(argv[++i])));
        } else if (a == "ready") {
            ok = SendToRouter(c.get(), MT_EngineReady, {0});
        } else if (a == "available" && i + 1 < argc) {
            ok = SendToRouter(c.get(), MT_EngineAvailable, Space(std::atol(argv[++i])));
        } else if (a == "answer") {
            answer = true;
        } else if (a == "refuse-broadcasts") {
            refuseBroadcasts = true;
        }
        if (!ok) Say("send failed " + a);
    }
    Say("sent");
    for (;;) {
        IIPCStream* s = c->WaitForReader(c->GetModuleId(), 500);
        if (!s) continue;
        if (refuseBroadcasts) {
            // As a receiver that has no use for a message type: the header
            // read, the stream ended unread.
            std::uint8_t raw[IPCMessageHeader::kWireSize];
            std::uint32_t n = sizeof raw;
            const StatusCode st = s->Transfer(raw, n, 1000);
            const IPCMessageHeader h = IPCMessageHeader::Decode(raw);
            if ((st == StatusCode::Ok || st == StatusCode::MoreDataAvailable) && n == sizeof raw &&
                h.MsgType == MT_EngineBroadcast) {
                s->Close(true);
                Say("refused " + std::to_string(h.Src));
                continue;
            }
            std::vector<std::uint8_t> payload(h.PayloadSize + 1);
            std::uint32_t p = h.PayloadSize;
            if (p) s->Transfer(payload.data(), p, 1000);
            s->Close(false);
            char line[96];
            std::snprintf(line, sizeof line, "got %X %d %d", h.MsgType, h.Src,
                          h.PayloadSize >= 2 ? GetU16(payload.data()) : 0);
            Say(line);
            if (answer && h.MsgType == MT_EngineRequest)
                SendToRouter(c.get(), MT_EngineAvailable, Space(GetU16(payload.data())));
            continue;
        }
        IPCMessage m;
        if (m.Read(s) != StatusCode::Ok) continue;
        char line[96];
        std::snprintf(line, sizeof line, "got %X %d %d", m.Header.MsgType, m.Header.Src, m.FirstU16());
        Say(line);
        if (answer && m.Header.MsgType == MT_EngineRequest)
            SendToRouter(c.get(), MT_EngineAvailable, Space(m.FirstU16()));
    }
}

int RunPinger(long count, std::uint32_t answerMs) {
    IPCommsPtr c = ConnectWithRetry(CT_DeviceList);
    if (!c) return 1;
    Say("connected " + std::to_string(c->GetModuleId()));
    for (long i = 0; i < count; ++i) {
        if (!SendToRouter(c.get(), MT_FindEngine, Space(1))) return 1;
        IIPCStream* s = c->WaitForReader(c->GetModuleId(), answerMs);
        IPCMessage m;
        if (!s || m.Read(s) != StatusCode::Ok) {
            Say("late");
            return 1;
        }
    }
    Say("done");
    return 0;
}

// ---- the rogue ----

ThisCommSystem* RogueComm() {
    for (int i = 0; i < 6000; ++i) {
        try {
            return ThisCommSystem::Create(false);
        } catch (...) {
            usleep(5000);
        }
    }
    return nullptr;
}

// Writes one message to the router by hand: header naming `src`, payload;
// the slot's writer field is first rewritten to `claimedWriter`.
bool RogueSend(ThisCommSystem* comm, std::uint16_t own, std::uint16_t claimedWriter, std::uint16_t src,
               std::uint32_t type, std::vector<std::uint8_t> payload) {
    const std::uint16_t slot = comm->CreateStreamWriter(own, kRouterModuleId, 1000);
    if (slot == 0) return false;
    std::atomic_ref<std::uint16_t>(Sorn_Sys::internal::CommStreamTableForTest()->record[slot].writer)
        .store(claimedWriter);
    IPCMessageHeader h;
    h.Src = src;
    h.Dst = kRouterModuleId;
    h.MsgType = type;
    h.PayloadSize = static_cast<std::uint16_t>(payload.size());
    std::vector<std::uint8_t> wire(IPCMessageHeader::kWireSize);
    h.Encode(wire.data());
    wire.insert(wire.end(), payload.begin(), payload.end());
    std::uint32_t len = static_cast<std::uint32_t>(wire.size());
    const StatusCode st = comm->WritePacket(kRouterModuleId, slot, wire.data(), len, 1000);
    comm->ReleaseStreamWriter(kRouterModuleId, slot);
    return st == StatusCode::Ok;
}

// `writers` threads, each with a module of its own, that open a stream to
// the router, do `hold` with it and end it, for ever; returns once they are at it.
template <class Hold>
void StartWriters(ThisCommSystem* comm, int writers, Hold hold) {
    for (int w = 0; w < writers; ++w) {
        std::thread([comm, hold] {
            const std::uint16_t me = comm->CreateModule();
            for (;;) {
                const std::uint16_t slot = comm->CreateStreamWriter(me, kRouterModuleId, 1000);
                if (slot == 0) continue;
                hold(slot);
                comm->CancelStreamWriter(kRouterModuleId, slot);
            }
        }).detach();
    }
    usleep(100000);
}

int RunRogue(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string action = argv[2];
    ThisCommSystem* comm = RogueComm();
    if (!comm) return 1;
    const std::uint16_t own = comm->CreateModule();
    bool ok = true;
    if (action == "connect-engine") {
        ok = RogueSend(comm, own, own, own, MT_Connect,
                       {CT_EngineServer, static_cast<std::uint8_t>(own), static_cast<std::uint8_t>(own >> 8)});
        ok = RogueSend(comm, own, own, own, MT_EngineAvailable, Space(9)) && ok;
    } else if (action == "forge" && argc > 3) {
        const auto victim = static_cast<std::uint16_t>(std::atoi(argv[3]));
        ok = RogueSend(comm, own, victim, victim, MT_EngineUnavailable, Space(2));
        ok = RogueSend(comm, own, victim, victim, MT_Disconnected, {}) && ok;
    } else if (action == "connect-as" && argc > 4) {
        const auto victim = static_cast<std::uint16_t>(std::atoi(argv[3]));
        ok = RogueSend(comm, own, victim, victim, MT_Connect, {static_cast<std::uint8_t>(std::atoi(argv[4])), 0, 0});
    } else if (action == "big-broadcast" && argc > 3) {
        const std::size_t bytes = static_cast<std::size_t>(std::atol(argv[3]));
        if (bytes < IPCMessageHeader::kWireSize) return 2;
        ok = RogueSend(comm, own, own, own, MT_EngineBroadcast,
                       std::vector<std::uint8_t>(bytes - IPCMessageHeader::kWireSize, 0x5A));
    } else if (action == "trickle" && argc > 3) {
        StartWriters(comm, std::atoi(argv[3]), [comm](std::uint16_t slot) {
            StatusCode st(StatusCode::Ok);
            for (int i = 0; st == StatusCode::Ok && i < 100000; ++i) {
                std::uint8_t byte = 0;
                std::uint32_t len = 1;
                st = comm->WritePacket(kRouterModuleId, slot, &byte, len, 1000);
                usleep(10000);
            }
        });
    } else if (action == "hog") {
        std::vector<std::uint16_t> mine;
        for (int m = 0; m < 8; ++m) mine.push_back(comm->CreateModule());
        for (int m = 0; m < 8; ++m) {
            std::thread([comm, mine, m] {
                for (unsigned i = 0;; ++i) comm->CreateStreamWriter(mine[m], mine[(m + 1 + i) % 8], 100);
            }).detach();
        }
        usleep(100000);  // the table is as full as it gets
    } else if (action == "silent" && argc > 3) {
        StartWriters(comm, std::atoi(argv[3]), [comm](std::uint16_t slot) {
            ThisCommSystem::StreamInfo info;
            while (comm->GetStreamInfo(slot, info) && info.ReaderState < ThisCommSystem::SideReleased) usleep(5000);
        });
    } else if (action == "hold-lock") {
        ok = Sorn_Sys::internal::CommHoldTableLockForTest();
    } else {
        return 2;
    }
    Say(ok ? "done" : "failed");
    for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string mode = argv[1];
    if (mode == "router") return RunRouter();
    if (mode == "client") return RunClient(argc, argv);
    if (mode == "pinger" && argc > 2)
        return RunPinger(std::atol(argv[2]), argc > 3 ? static_cast<std::uint32_t>(std::atol(argv[3])) : 5000);
    if (mode == "rogue") return RunRogue(argc, argv);
    return 2;
}
