// Helper process of the endpoint tests: one party of the system, speaking only
// through the library's public tables. Every line it prints is one event.
//
//   EndpointTestHelper engine <command bytes>
//       Opens the engine server endpoint, answers every create-space request
//       with "created", accepts every application and device and prints
//       "ready" once started. Per application: "app <space> <epoch>", then
//       "script <length> <fnv1a> <time> <absolute>" for every script it reads
//       whole, "settime <time>" for every set-time. Per device: "device
//       <space>", then it sends one command of <command bytes> bytes (the
//       pattern of Pattern()) and prints "command sent <status>". A lost
//       connection prints "lost app" or "lost device".
//   EndpointTestHelper app <space> <script bytes>...
//       Opens an engine list, connects an engine client for <space> and
//       prints "connected", sends one script per argument (the pattern of
//       Pattern(), time 1000 + index, absolute for odd indexes), then a
//       set-time of 77, and prints "sent <status>..." with each result. A lost
//       engine prints "lost".
//   EndpointTestHelper device <space>
//       Opens a device list and a device for <space> (asking again until an
//       engine serves it), prints "opened", then "command <length> <fnv1a>"
//       for every command stream it reads whole. A lost engine prints "lost".
//
// Every wait of the helper is bounded; it runs until it is killed.
#include "interfaces/Sorn_Interfaces.h"
#include "interfaces/internal/TestPattern.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::mutex g_out;

void Say(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_out);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The helpers run loaded under sanitizers beside other tests: the waits of
// the engine side are generous (the tests are about what arrives, not when).
constexpr std::uint32_t kAcceptMs = 20000;

using interfaces_internal::Fnv1a;
using interfaces_internal::Pattern;

Sorn_ICore1_1* OpenCore() {
    Sorn_TEntryPointOut1 out{};
    std::uint32_t actual = 0;
    if (!Sorn_EntryPoint(SORN_INTERFACES_REQUEST_1_1, &actual, nullptr, reinterpret_cast<std::uint8_t*>(&out)) ||
        out.uStatus != Sorn_Status_OK)
        return nullptr;
    return static_cast<Sorn_ICore1_1*>(out.pvInterface);
}

// Reads a whole stream through a client's Read entry.
template <typename Client>
bool ReadAll(Client* client, Sorn_IStreamIn1_1* stream, std::vector<std::uint8_t>& out) {
    std::uint8_t buf[16384];
    for (;;) {
        std::uint32_t got = 0;
        const Sorn_TStatus1 st = client->Read(client, stream, buf, sizeof buf, &got, 5000);
        out.insert(out.end(), buf, buf + got);
        if (st == Sorn_Status_OK) return true;
        if (st != Sorn_Status_MoreDataAvailable) return false;
    }
}

// --- engine ---------------------------------------------------------------

std::uint32_t g_commandBytes = 0;
Sorn_IEngineServer1_1* g_server = nullptr;

void OnAppLost(std::uint32_t, void*) { Say("lost app"); }
void OnDeviceLost(std::uint32_t, void*) { Say("lost device"); }

void OnScript(Sorn_IStreamIn1_1* script, std::uint64_t time, Sorn_TBool absolute, void* ctx) {
    auto* client = static_cast<Sorn_IApplicationClient1_1*>(ctx);
    std::vector<std::uint8_t> text;
    const bool whole = ReadAll(client, script, text);
    script->Release(script);
    if (whole)
        Say("script " + std::to_string(text.size()) + " " + std::to_string(Fnv1a(text)) + " " +
            std::to_string(time) + " " + std::to_string(absolute ? 1 : 0));
    else
        Say("script cut " + std::to_string(text.size()));
}

void OnSetTime(std::uint64_t time, void*) { Say("settime " + std::to_string(time)); }

void OnCreateSpace(std::uint32_t space, void*) {
    g_server->ReplyCreateSpace(g_server, 1, static_cast<std::uint16_t>(space), 3000);
}

void OnApplication(Sorn_IApplicationClient1_1* client, void*) {
    std::uint16_t space = 0;
    std::uint64_t epoch = 0;
    client->SetCallbacks(client, OnScript, client, OnSetTime, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    client->Info->SetConnectionLostCallback(client->Info, OnAppLost, nullptr);
    const auto t0 = std::chrono::steady_clock::now();
    const Sorn_TStatus1 st = client->Accept(client, "Sorn Engine", "1.1.2.8", &space, &epoch, kAcceptMs);
    Say("app " + std::to_string(space) + " " + std::to_string(epoch) + " " + std::to_string(st));
    Say("accept took " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - t0).count()));
}

void OnDevice(Sorn_IDeviceClient1_1* client, void*) {
    std::uint16_t space = 0;
    client->Info->SetConnectionLostCallback(client->Info, OnDeviceLost, nullptr);
    const Sorn_TStatus1 st = client->Accept(client, "Sorn Engine", "1.1.2.8", &space, kAcceptMs);
    Say("device " + std::to_string(space) + " " + std::to_string(st));
    if (st != Sorn_Status_OK) return;
    Sorn_IStreamOut1_1* out = nullptr;
    Sorn_TStatus1 sent = client->BeginCommand(client, &out);
    if (sent == Sorn_Status_OK) {
        const std::vector<std::uint8_t> bytes = Pattern(g_commandBytes, 7);
        std::uint32_t written = 0;
        sent = client->Write(client, out, bytes.data(), static_cast<std::uint32_t>(bytes.size()), &written, 5000);
        if (sent == Sorn_Status_OK) sent = out->Send(out, 100);
        out->Release(out);
    }
    Say("command sent " + std::to_string(sent));
}

int EngineMain(int argc, char** argv) {
    g_commandBytes = argc > 2 ? static_cast<std::uint32_t>(std::atoi(argv[2])) : 16;
    Sorn_ICore1_1* core = OpenCore();
    if (!core) return 2;
    Sorn_TStatus1 st = Sorn_Status_TimeOut;
    for (int i = 0; i < 400 && st != Sorn_Status_OK; ++i) {
        st = core->OpenEngineServer(core, &g_server, "Sorn Engine", "1.1.2.8", 3000);
        if (st != Sorn_Status_OK) usleep(20000);
    }
    if (st != Sorn_Status_OK) {
        Say("open failed " + std::to_string(st));
        return 3;
    }
    g_server->SetCallbacks(g_server, OnCreateSpace, nullptr, OnDevice, nullptr, OnApplication, nullptr);
    Say("start " + std::to_string(g_server->Start(g_server, 3000)));
    Say("ready");
    for (;;) pause();
}

// --- application --------------------------------------------------------------

void OnEngineLost(std::uint32_t, void*) { Say("lost"); }

int AppMain(int argc, char** argv) {
    if (argc < 3) return 1;
    const auto space = static_cast<std::uint16_t>(std::atoi(argv[2]));
    Sorn_ICore1_1* core = OpenCore();
    if (!core) return 2;
    Sorn_IEngineList1_1* list = nullptr;
    Sorn_TStatus1 st = Sorn_Status_TimeOut;
    for (int i = 0; i < 400 && st != Sorn_Status_OK; ++i) {
        st = core->OpenEngineList(core, &list, "TestApp", "9.9", 3000);
        if (st != Sorn_Status_OK) usleep(20000);
    }
    if (st != Sorn_Status_OK) return 3;
    Sorn_IEngineClient1_1* client = nullptr;
    st = list->ConnectEngine(list, space, 4242, &client, 30000);
    if (st != Sorn_Status_OK) {
        Say("connect failed " + std::to_string(st));
        return 4;
    }
    client->Info->SetConnectionLostCallback(client->Info, OnEngineLost, nullptr);
    Say(std::string("connected ") + client->Info->GetName(client->Info) + " " +
        client->Info->GetDescription(client->Info));
    std::string results = "sent";
    for (int i = 3; i < argc; ++i) {
        const std::vector<std::uint8_t> text = Pattern(static_cast<std::size_t>(std::atoi(argv[i])), i);
        results += " " + std::to_string(client->SendScript(client, reinterpret_cast<const char*>(text.data()),
                                                           static_cast<std::uint32_t>(text.size()),
                                                           1000 + (i - 3), (i - 3) % 2, 30000));
    }
    results += " " + std::to_string(client->SetTime(client, 77, 5000));
    Say(results);
    for (;;) pause();
}

// --- device ---------------------------------------------------------------

Sorn_IDevice1_1* g_device = nullptr;

void OnCommand(Sorn_IStreamIn1_1* data, void*) {
    std::vector<std::uint8_t> bytes;
    const bool whole = ReadAll(g_device, data, bytes);
    data->Release(data);
    Say(whole ? "command " + std::to_string(bytes.size()) + " " + std::to_string(Fnv1a(bytes))
              : "command cut " + std::to_string(bytes.size()));
}

int DeviceMain(int argc, char** argv) {
    if (argc < 3) return 1;
    const auto space = static_cast<std::uint16_t>(std::atoi(argv[2]));
    Sorn_ICore1_1* core = OpenCore();
    if (!core) return 2;
    Sorn_IDeviceList1_1* list = nullptr;
    Sorn_TStatus1 st = Sorn_Status_TimeOut;
    for (int i = 0; i < 400 && st != Sorn_Status_OK; ++i) {
        st = core->OpenDeviceList(core, &list, "TestDriver", "3.2", 3000);
        if (st != Sorn_Status_OK) usleep(20000);
    }
    if (st != Sorn_Status_OK) return 3;
    st = Sorn_Status_NotAvailable;
    for (int i = 0; i < 600 && st != Sorn_Status_OK; ++i) {
        st = list->OpenDevice(list, space, &g_device, 3000);
        if (st != Sorn_Status_OK) usleep(50000);
    }
    if (st != Sorn_Status_OK) {
        Say("open failed " + std::to_string(st));
        return 4;
    }
    g_device->Info->SetConnectionLostCallback(g_device->Info, OnEngineLost, nullptr);
    g_device->SetDataCallback(g_device, OnCommand, nullptr);
    Say("opened");
    for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "engine") return EngineMain(argc, argv);
    if (mode == "app") return AppMain(argc, argv);
    if (mode == "device") return DeviceMain(argc, argv);
    std::fprintf(stderr, "usage: %s engine|app|device ...\n", argv[0]);
    return 1;
}
