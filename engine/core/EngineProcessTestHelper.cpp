// Helper process of the engine program's tests and benchmark: an application
// or a device driver, speaking only through the client interface library.
// Every line it prints is one event; times are CLOCK_MONOTONIC microseconds.
//
//   EngineProcessTestHelper app <space>
//       Connects an engine client for <space> and prints "connected". Then
//       reads commands from standard input, one per line:
//         script <absolute 0|1> <time> <file>   sends the file's text,
//                                               prints "sent <status> <us>"
//         quit                                  releases everything, exits
//   EngineProcessTestHelper device <space> <capabilities file>
//       Opens a device for <space> (asking until an engine serves it), sends
//       the capabilities script and prints "opened"; then for every command
//       message "command <us> <decoded records>".
#include "engine/core/testing/CommandDecoder.h"
#include "interfaces/Sorn_Interfaces.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The connection and command callbacks print through Say just as the main flow does, so this lock
// keeps a text and its newline together when they run on different threads.
std::mutex g_out;

// The flush matters when stdout is a pipe: it is then block buffered, and a parent process waiting
// for "connected" or "sent" would not see the line until the buffer filled.
void Say(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_out);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Whole seconds are widened before the multiplication and nanoseconds are cut down, not rounded:
// 12 s and 345,678,901 ns give 12,345,678.
long long NowUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// A file that cannot be opened yields an empty text, not an error, so the caller goes on to send a
// script of size 0.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A failed call and a bad status in the result both come back as null, which AppMain and
// DeviceMain turn into exit code 2.
Sorn_ICore1_1* OpenCore() {
    Sorn_TEntryPointOut1 out{};
    std::uint32_t actual = 0;
    if (!Sorn_EntryPoint(SORN_INTERFACES_REQUEST_1_1, &actual, nullptr, reinterpret_cast<std::uint8_t*>(&out)) ||
        out.uStatus != Sorn_Status_OK)
        return nullptr;
    return static_cast<Sorn_ICore1_1*>(out.pvInterface);
}

void OnLost(std::uint32_t, void*) { Say("lost"); }

int AppMain(std::uint16_t space) {
    Sorn_ICore1_1* core = OpenCore();
    if (!core) return 2;
    Sorn_IEngineList1_1* list = nullptr;
    Sorn_TStatus1 st = Sorn_Status_TimeOut;
    // The status starts as a timeout so that the loop is entered. The pauses alone add up to 8 s
    // (400 x 20 ms) before the helper gives up with exit code 3.
    for (int i = 0; i < 400 && st != Sorn_Status_OK; ++i) {
        st = core->OpenEngineList(core, &list, "EngineTestApp", "1.0", 3000);
        if (st != Sorn_Status_OK) usleep(20000);
    }
    if (st != Sorn_Status_OK) return 3;
    Sorn_IEngineClient1_1* client = nullptr;
    st = list->ConnectEngine(list, space, 0, &client, 30000);
    if (st != Sorn_Status_OK) {
        Say("connect failed " + std::to_string(st));
        return 4;
    }
    // Installed before "connected" is printed, so a parent that has read that line can rely on
    // later losses being reported.
    client->Info->SetConnectionLostCallback(client->Info, OnLost, nullptr);
    Say("connected");
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string verb;
        in >> verb;
        if (verb == "quit") break;
        if (verb != "script") continue;
        // Fields are split at white space, so the file's path must not contain any.
        int absolute = 0;
        unsigned long long time = 0;
        std::string path;
        in >> absolute >> time >> path;
        const std::string text = ReadFile(path);
        // Taken after the file is read and before the send, so the printed time leaves out the
        // disk access and marks the start of the call.
        const long long at = NowUs();
        st = client->SendScript(client, text.data(), static_cast<std::uint32_t>(text.size()), time, absolute, 5000);
        Say("sent " + std::to_string(st) + " " + std::to_string(at));
    }
    // End of input leads here as "quit" does. The objects are released in the reverse order of
    // their creation.
    client->Release(client);
    list->Release(list);
    core->Release(core);
    return 0;
}

// OnCommand reads from the device through this pointer. DeviceMain therefore fills it before it
// installs the callback.
Sorn_IDevice1_1* g_device = nullptr;

void OnCommand(Sorn_IStreamIn1_1* data, void*) {
    // The arrival time is taken first, so that reading and decoding do not count towards it.
    const long long at = NowUs();
    std::vector<std::uint8_t> bytes;
    std::uint8_t buf[16384];
    // Collects a message of any length in pieces: with full reads, 40,000 bytes arrive as 16,384,
    // 16,384 and 7,232. Any status other than "more data" ends the loop, and what was gathered so
    // far is still decoded and printed.
    for (;;) {
        std::uint32_t got = 0;
        const Sorn_TStatus1 st = g_device->Read(g_device, data, buf, sizeof buf, &got, 5000);
        bytes.insert(bytes.end(), buf, buf + got);
        if (st != Sorn_Status_MoreDataAvailable) break;
    }
    data->Release(data);
    Say("command " + std::to_string(at) + " " + Sorn_Engine_ns::DecodeLine(bytes));
}

int DeviceMain(std::uint16_t space, const std::string& capabilities) {
    Sorn_ICore1_1* core = OpenCore();
    if (!core) return 2;
    Sorn_IDeviceList1_1* list = nullptr;
    Sorn_TStatus1 st = Sorn_Status_TimeOut;
    for (int i = 0; i < 400 && st != Sorn_Status_OK; ++i) {
        st = core->OpenDeviceList(core, &list, "EngineTestDevice", "1.0", 3000);
        if (st != Sorn_Status_OK) usleep(20000);
    }
    if (st != Sorn_Status_OK) return 3;
    // The list call has left the status at OK, so without this reset the next loop would be
    // skipped and no device opened. Its pauses allow an engine at least 30 s (600 x 50 ms) to
    // appear.
    st = Sorn_Status_NotAvailable;
    for (int i = 0; i < 600 && st != Sorn_Status_OK; ++i) {
        st = list->OpenDevice(list, space, &g_device, 3000);
        if (st != Sorn_Status_OK) usleep(50000);
    }
    if (st != Sorn_Status_OK) {
        Say("open failed " + std::to_string(st));
        return 4;
    }
    g_device->Info->SetConnectionLostCallback(g_device->Info, OnLost, nullptr);
    // Must come before the capabilities are sent, since an engine may answer them with a command
    // straight away.
    g_device->SetDataCallback(g_device, OnCommand, nullptr);
    const std::string text = ReadFile(capabilities);
    Sorn_IStreamOut1_1* out = nullptr;
    st = g_device->BeginScript(g_device, &out);
    if (st == Sorn_Status_OK) {
        std::uint32_t written = 0;
        st = g_device->Write(g_device, out, text.data(), static_cast<std::uint32_t>(text.size()), &written, 5000);
        // Only a script whose write succeeded is sent, but the stream is released either way.
        if (st == Sorn_Status_OK) st = out->Send(out, 100);
        out->Release(out);
    }
    // Printed after a failed send too; the number tells the parent how it went.
    Say("opened " + std::to_string(st));
    // pause returns after a handled signal, hence the loop. The process stays to serve the
    // callbacks until it is killed.
    for (;;) pause();
}

}  // namespace

// Exit codes: 1 for wrong arguments, 2 without the core interface, 3 without the list, 4 when the
// connection or device cannot be opened.
int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "app" && argc > 2) return AppMain(static_cast<std::uint16_t>(std::atoi(argv[2])));
    if (mode == "device" && argc > 3) return DeviceMain(static_cast<std::uint16_t>(std::atoi(argv[2])), argv[3]);
    std::fprintf(stderr, "usage: %s app <space> | device <space> <capabilities file>\n", argv[0]);
    return 1;
}
