// A small service for the service host's process tests. Its mode (argv[1]):
//   plain       reports START_PENDING, RUNNING (stop and shutdown accepted);
//               a control ends it with STOP_PENDING and STOPPED
//   gated       as plain, but waits for a line on stdin before RUNNING
//   returns     reports RUNNING, then its service main returns unstopped
//   reloadable  as plain, and takes PARAMCHANGE (SIGHUP) too
// It prints "control <n>" for every control and "dispatcher returned <r>".
#include "servicehost/ServiceHost.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

using namespace ServiceHost;

namespace {

const char* g_mode = "plain";
StatusHandle g_handle = 0;
std::mutex g_lock;
std::condition_variable g_cv;
bool g_stop = false;

void Report(std::uint32_t state, std::uint32_t accepted) {
    ServiceStatus s;
    s.currentState = state;
    s.controlsAccepted = accepted;
    SetServiceStatus(g_handle, s);
}

void Handler(std::uint32_t control) {
    std::printf("control %u\n", control);
    std::fflush(stdout);
    if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
        Report(SERVICE_STOP_PENDING, 0);
        std::lock_guard<std::mutex> l(g_lock);
        g_stop = true;
        g_cv.notify_all();
    }
}

void Main(int, char**) {
    g_handle = RegisterServiceCtrlHandler("Test Service", Handler);
    if (g_handle == 0) return;
    Report(SERVICE_START_PENDING, 0);
    std::printf("start pending\n");
    std::fflush(stdout);
    if (std::strcmp(g_mode, "gated") == 0) {
        char c;
        (void)!read(STDIN_FILENO, &c, 1);
    }
    const bool reloadable = std::strcmp(g_mode, "reloadable") == 0;
    Report(SERVICE_RUNNING,
           SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | (reloadable ? SERVICE_ACCEPT_PARAMCHANGE : 0));
    std::printf("running\n");
    std::fflush(stdout);
    if (std::strcmp(g_mode, "returns") == 0) return;
    std::unique_lock<std::mutex> l(g_lock);
    g_cv.wait(l, [] { return g_stop; });
    l.unlock();
    Report(SERVICE_STOPPED, 0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) g_mode = argv[1];
    static const ServiceTableEntry table[] = {{"Test Service", Main}, {nullptr, nullptr}};
    int r = StartServiceCtrlDispatcher(table);
    std::printf("dispatcher returned %d\n", r);
    return 0;
}
