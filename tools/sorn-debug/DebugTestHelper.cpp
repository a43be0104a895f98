// A party of the debug tests in a process of its own, speaking only through
// the shared library's tables (and the general library's debug server):
//   items N          publishes N items, then one whose name and data hold
//                    bytes that must print escaped; "ready"; runs until killed
//   pusher MS        a counter (UID 1) and a 10,000-byte text (UID 2), both
//                    changed every MS; "ready", then "changed <n>" per change
//   listen           opens a client list and prints "client <name>" for every
//                    debug client handed over; "listening" once open
#include "general/DebugServer.h"
#include "interfaces/Sorn_Interfaces.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

Sorn_ICore1_1* OpenCore() {
    Sorn_TEntryPointOut1 out{};
    if (!Sorn_EntryPoint(SORN_INTERFACES_REQUEST_1_1, nullptr, nullptr, reinterpret_cast<std::uint8_t*>(&out)) ||
        out.uStatus != Sorn_Status_OK) {
        std::printf("core %u\n", out.uStatus);
        std::fflush(stdout);
        std::exit(1);
    }
    return static_cast<Sorn_ICore1_1*>(out.pvInterface);
}

void Line(const std::string& s) {
    std::printf("%s\n", s.c_str());
    std::fflush(stdout);
}

void SleepMs(int ms) { poll(nullptr, 0, ms); }

void PullEscaped(void*&, std::string& text) { text = std::string("tab\there\\ \x01\xff\r\nsecond\n", 21); }

std::atomic<unsigned> g_count{0};  // changed here, rendered on the library's worker
void PullCount(void*&, std::string& text) { text = std::to_string(g_count.load()); }
void PullBig(void*&, std::string& text) {
    text.assign(10000, 'b');
    const std::string head = "big " + std::to_string(g_count.load());
    text.replace(0, head.size(), head);
}

void OnClient(Sorn_IDebugClient1_1* client, void*) {
    Line("client " + std::string(client->Info->GetDescription(client->Info)));
    client->Release(client);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string mode = argv[1];
    Sorn_ICore1_1* core = OpenCore();
    if (mode == "items" && argc == 3) {
        const int n = std::atoi(argv[2]);
        static std::vector<char> items(static_cast<std::size_t>(n) + 1);
        Sorn_DebugLibrary::DebugServer server(core, "many", "2.0");
        for (int i = 0; i < n; ++i) server.AddDebugData(&items[i], 2, "item" + std::to_string(i + 1));
        server.AddDebugData(&items[n], 2, std::string("esc\x01\\\x7f", 6), &PullEscaped);
        Line("ready");
        for (;;) SleepMs(1000);
    }
    if (mode == "pusher" && argc == 3) {
        const int period = std::atoi(argv[2]);
        static char counter, big;
        Sorn_DebugLibrary::DebugServer server(core, "pusher", "1.0");
        server.AddDebugData(&counter, 2, "counter", &PullCount);
        server.AddDebugData(&big, 2, "big", &PullBig);
        Line("ready");
        for (;;) {
            SleepMs(period);
            ++g_count;
            server.DebugDataChanged(&counter);
            server.DebugDataChanged(&big);
            Line("changed " + std::to_string(g_count.load()));
        }
    }
    if (mode == "listen") {
        Sorn_IDebugClientList1_1* list = nullptr;
        const Sorn_TStatus1 st = core->OpenDebugClientList(core, &list, "listener", "1", 5000);
        if (st != Sorn_Status_OK) {
            Line("open " + std::to_string(st));
            return 1;
        }
        list->SetClientCallback(list, &OnClient, nullptr);
        Line("listening");
        for (;;) SleepMs(1000);
    }
    return 2;
}
