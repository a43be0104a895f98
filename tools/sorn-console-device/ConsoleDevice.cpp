// sorn-console-device: a device driver that prints what the engine sends it.
// It runs as a service (SIGTERM stops it), registers a device list with the
// router, and for every space an engine serves it opens a device, announces
// the capabilities given on its command line in a device script, and prints
// each command message it receives, decoded, one line per message (see
// kManual).
#include "interfaces/Sorn_Interfaces.h"
#include "servicehost/ServiceHost.h"
#include "tools/common/CommandLine.h"
#include "tools/sorn-console-device/CommandDecoder.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Bounds the calls that open the device list, open a device and write and send its script. OnData
// reads with a shorter limit of its own.
constexpr std::uint32_t kTimeOutMs = 3000;

// The fields of one --capability as typed: places and effects still hold their commas, and nothing
// is escaped before DeviceScript(). An empty height or effects leaves its element out of the
// script.
struct Capability {
    std::string name, type, places, height, effects;
};

// main() fills this before it starts the dispatcher and nothing changes it afterwards, so the
// service code reads it without a lock.
struct Options {
    std::string service = "Console Device";
    std::string device = "console";
    std::vector<std::uint16_t> spaces;  // asked for at start
    std::vector<Capability> capabilities;
};

Options g_options;
ServiceHost::StatusHandle g_status = 0;
// Guards g_stop and g_spaces, which the callbacks set and the loop in Main() waits on. Output has
// a separate lock, so printing a long command does not hold up a stop or a new space.
std::mutex g_lock;
std::condition_variable g_wake;
bool g_stop = false;
std::deque<std::uint16_t> g_spaces;  // announced, not yet opened
std::mutex g_outLock;

// The lock keeps lines whole when OnData and Main() print at the same time. The flush brings each
// line out at once even when stdout is a pipe or a file.
void Say(const std::string& line) {
    std::lock_guard<std::mutex> l(g_outLock);
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
}

// An error: on stderr, after what was said before it.
void SayError(const std::string& line) {
    std::lock_guard<std::mutex> l(g_outLock);
    // The line is passed as an argument and not as the format, so a percent sign in a name or
    // status text is printed as it is.
    tools::Error("sorn-console-device", "%s", line.c_str());
}

// Makes a text fit for the content between two tags. Quotes stay as they are, so the result does
// not suit an attribute value. Building a new string keeps the ampersands it adds from being
// escaped again.
std::string Escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out += c;
    }
    return out;
}

// Turns a comma-separated list into the blank-separated form used in the script: "sw,s" becomes
// "sw s".
std::string Words(const std::string& commaSeparated) {
    std::string s = commaSeparated;
    for (char& c : s)
        if (c == ',') c = ' ';
    return Escape(s);
}

// Keeps empty parts, so positions stay meaningful: "a::b" gives "a", "" and "b", and an empty text
// gives one empty part.
std::vector<std::string> Split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t at = s.find(sep, start);
        // After the last separator `at` is npos; the count is then larger than what is left, and
        // substr takes the rest of the string.
        parts.push_back(s.substr(start, at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

std::string DeviceScript() {
    std::string s = "<sorn><device><name>" + Escape(g_options.device) +
                    "</name><description>Console device: prints every command</description>"
                    "<device_command_version>1.0.0</device_command_version><fragment><name>console</name>";
    for (const Capability& c : g_options.capabilities) {
        s += "<capability><name>" + Escape(c.name) + "</name><type>" + Escape(c.type) + "</type>";
        if (!c.effects.empty()) s += "<effect>" + Words(c.effects) + "</effect>";
        // The location element stays open here because the height, when given, is nested in it
        // after the places. For lamp:light:sw,s:floor:flicker it holds "sw s" followed by a height
        // of "floor".
        s += "<location>" + Words(c.places);
        if (!c.height.empty()) s += "<height>" + Escape(c.height) + "</height>";
        s += "</location></capability>";
    }
    return s + "</fragment></device></sorn>";
}

// One opened device. Its address is the context of the data callback, so the object must stay in
// place until the interface is released. The counter is atomic because OnData changes it without a
// lock.
struct Device {
    Sorn_IDevice1_1* device = nullptr;
    std::uint16_t space = 0;
    std::atomic<unsigned> commands{0};
};

// Wall time of day with milliseconds, for reading the lines beside others.
std::string Clock() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t t = system_clock::to_time_t(now);
    std::tm local{};
    // localtime_r fills the caller's own struct; localtime would share one buffer between threads
    // that print at the same time.
    localtime_r(&t, &local);
    const long long ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    char b[32];
    std::snprintf(b, sizeof b, "%02d:%02d:%02d.%03lld", local.tm_hour, local.tm_min, local.tm_sec, ms);
    return b;
}

// Collects one message piece by piece, then prints it decoded. MoreDataAvailable keeps the loop
// going and OK marks the last piece. On another status the loop ends, and the bytes gathered until
// then are still decoded and counted.
void OnData(Sorn_IStreamIn1_1* stream, void* context) {
    auto* d = static_cast<Device*>(context);
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[4096];
    for (;;) {
        std::uint32_t got = 0;
        Sorn_TStatus1 r = d->device->Read(d->device, stream, buffer, sizeof buffer, &got, 1000);
        if (r != Sorn_Status_OK && r != Sorn_Status_MoreDataAvailable) break;
        bytes.insert(bytes.end(), buffer, buffer + got);
        // The size is tested after a piece is added, so the limit stops further reading and does
        // not cut the bytes already held.
        if (r == Sorn_Status_OK || bytes.size() > (64u << 20)) break;
    }
    // The bytes have been copied by now, so the stream is given back before the decoding and
    // printing.
    stream->Release(stream);
    unsigned n = ++d->commands;
    Say("[" + Clock() + "] space " + std::to_string(d->space) + " command " + std::to_string(n) + ": " +
        ConsoleDevice::DecodeCommand(bytes.data(), bytes.size()));
}

// Just queues the number and wakes Main(). Opening happens there, so the map of devices is used by
// one thread and needs no lock.
void OnSpace(std::uint16_t space, void*) {
    std::lock_guard<std::mutex> l(g_lock);
    g_spaces.push_back(space);
    g_wake.notify_all();
}

// Offers stop and shutdown in the running state alone; while starting, stopping or stopped it
// accepts no control. A nonzero win32 in the last report becomes exit status 1 in main().
void Report(std::uint32_t state, std::uint32_t win32 = 0) {
    ServiceHost::ServiceStatus s;
    s.currentState = state;
    s.controlsAccepted = state == ServiceHost::SERVICE_RUNNING
                             ? ServiceHost::SERVICE_ACCEPT_STOP | ServiceHost::SERVICE_ACCEPT_SHUTDOWN
                             : 0;
    s.win32ExitCode = win32;
    ServiceHost::SetServiceStatus(g_status, s);
}

void Handler(std::uint32_t control) {
    if (control != ServiceHost::SERVICE_CONTROL_STOP && control != ServiceHost::SERVICE_CONTROL_SHUTDOWN) return;
    // Reported before g_stop is set: once Main() sees the flag it may report SERVICE_STOPPED, and
    // a pending state must not follow that.
    Report(ServiceHost::SERVICE_STOP_PENDING);
    std::lock_guard<std::mutex> l(g_lock);
    g_stop = true;
    g_wake.notify_all();
}

// Opens the device of one space and announces what it can render.
void OpenDevice(Sorn_ICore1_1* core, Sorn_IDeviceList1_1* list, std::uint16_t space,
                std::map<std::uint16_t, std::unique_ptr<Device>>& devices) {
    // Spaces from the command line come round on each pass, and an announced one may repeat them.
    // A space whose opening failed is not in the map, so it is tried again when it next comes up.
    if (devices.count(space)) return;
    auto d = std::make_unique<Device>();
    d->space = space;
    Sorn_TStatus1 r = list->OpenDevice(list, space, &d->device, kTimeOutMs);
    if (r != Sorn_Status_OK) {
        // These two mean that no engine serves the space yet. Reporting them would repeat an error
        // on each pass while the driver waits.
        if (r != Sorn_Status_NotAvailable && r != Sorn_Status_TimeOut)
            SayError("space " + std::to_string(space) + ": open device: " + core->GetStatusText(core, r));
        return;
    }
    // Set before the script is sent, so that a command arriving right after the announcement finds
    // its callback. The raw pointer stays valid when d moves into the map, because moving a
    // unique_ptr does not move the object.
    d->device->SetDataCallback(d->device, OnData, d.get());
    const std::string script = DeviceScript();
    Sorn_IStreamOut1_1* out = nullptr;
    r = d->device->BeginScript(d->device, &out);
    std::uint32_t written = 0;
    // Each step runs only if the one before it succeeded, so r ends up as the first failure, and
    // that is the status the line below prints.
    if (r == Sorn_Status_OK)
        r = d->device->Write(d->device, out, script.data(), static_cast<std::uint32_t>(script.size()), &written,
                             kTimeOutMs);
    if (r == Sorn_Status_OK) r = out->Send(out, kTimeOutMs);
    // `out` is still null if BeginScript gave no stream.
    if (out != nullptr) out->Release(out);
    Say("space " + std::to_string(space) + ": device \"" + g_options.device + "\" announced: " +
        core->GetStatusText(core, r));
    // The device is kept whatever the announcement's status, since its callback already holds the
    // pointer. Being in the map, the space is not opened or announced a second time.
    devices[space] = std::move(d);
}

void Main(int, char**) {
    // Comes first because Report() needs the handle this returns.
    g_status = ServiceHost::RegisterServiceCtrlHandler(g_options.service.c_str(), Handler);
    if (g_status == 0) return;
    Report(ServiceHost::SERVICE_START_PENDING);

    Sorn_TEntryPointOut1 entry{};
    std::uint32_t version = 0;
    if (!Sorn_EntryPoint(SORN_INTERFACES_REQUEST_1_1, &version, nullptr, reinterpret_cast<std::uint8_t*>(&entry)) ||
        entry.uStatus != Sorn_Status_OK) {
        SayError("the client interface library refused version 1.1 (status " + std::to_string(entry.uStatus) + ")");
        Report(ServiceHost::SERVICE_STOPPED, 1);
        return;
    }
    auto* core = static_cast<Sorn_ICore1_1*>(entry.pvInterface);
    Sorn_IDeviceList1_1* list = nullptr;
    Sorn_TStatus1 r = core->OpenDeviceList(core, &list, g_options.device.c_str(), "1.0.0", kTimeOutMs);
    if (r != Sorn_Status_OK) {
        SayError(std::string("open device list: ") + core->GetStatusText(core, r));
        // The core is released only after it has supplied the status text, and the library's own
        // release function comes last.
        core->Release(core);
        entry.pfnRelease();
        Report(ServiceHost::SERVICE_STOPPED, 1);
        return;
    }
    list->SetSpaceCallback(list, OnSpace, nullptr);
    Report(ServiceHost::SERVICE_RUNNING);
    Say("device list \"" + g_options.device + "\" registered; waiting for an engine");

    std::map<std::uint16_t, std::unique_ptr<Device>> devices;
    for (;;) {
        // Each pass starts again from the spaces given on the command line; those already open are
        // skipped in OpenDevice.
        std::deque<std::uint16_t> spaces(g_options.spaces.begin(), g_options.spaces.end());
        {
            std::unique_lock<std::mutex> l(g_lock);
            // Returns at once for a stop or a queued space, otherwise after 500 ms so that the
            // command-line spaces are asked for again. The condition is tested before waiting, so
            // a notification sent while devices were being opened is not lost.
            g_wake.wait_for(l, std::chrono::milliseconds(500), [] { return g_stop || !g_spaces.empty(); });
            if (g_stop) break;
            spaces.insert(spaces.end(), g_spaces.begin(), g_spaces.end());
            g_spaces.clear();
        }
        // Runs after the lock is gone: opening may wait for seconds, and OnSpace and Handler need
        // the lock meanwhile.
        for (std::uint16_t s : spaces) OpenDevice(core, list, s, devices);
    }

    // Things are given back in the reverse order of their making: callback, devices, list, core,
    // library. The Device objects live in the map until Main() returns, and so outlast the
    // interfaces that point to them.
    list->SetSpaceCallback(list, nullptr, nullptr);
    for (auto& [space, d] : devices) d->device->Release(d->device);
    list->Release(list);
    core->Release(core);
    entry.pfnRelease();
    Say("stopped");
    Report(ServiceHost::SERVICE_STOPPED);
}

const char kManual[] =
    "usage: sorn-console-device [--service NAME] [--name DEVICE] [--space N]...\n"
    "                           [--capability NAME:TYPE:PLACES[:HEIGHT[:EFFECTS]]]...\n"
    "\n"
    "A device driver that prints what the engine sends it. It runs as a service (the\n"
    "system service starts it from a descriptor; SIGTERM stops it), registers a device\n"
    "list with the router and, for every space an engine serves, opens a device,\n"
    "announces its capabilities in a <device> script and prints each command message it\n"
    "receives, decoded.\n"
    "\n"
    "Options:\n"
    "  --service NAME   the service name (default \"Console Device\")\n"
    "  --name DEVICE    the device's name in its script (default \"console\")\n"
    "  --space N        a space to ask for at start (0 to 65535; repeatable; default 1);\n"
    "                   it is asked for every 500 ms until an engine serves it, and\n"
    "                   spaces announced later are opened too\n"
    "  --capability NAME:TYPE:PLACES[:HEIGHT[:EFFECTS]]\n"
    "                   one capability (repeatable): PLACES and EFFECTS comma-separated\n"
    "                   (sw,s); without one the device offers a light everywhere\n"
    "  --help, --version\n"
    "\n"
    "Output on stdout, one line each:\n"
    "  device list \"DEVICE\" registered; waiting for an engine\n"
    "  space N: device \"DEVICE\" announced: <status text>\n"
    "  [HH:MM:SS.mmm] space N command K: <decoded records>\n"
    "  stopped\n"
    "\n"
    "Exit status: 0 stopped after SIGTERM; 1 the service could not start or the library\n"
    "failed (the reason on stderr); 2 a usage error.\n"
    "\n"
    "Example:\n"
    "  sorn-console-device --capability lamp:light:sw,s:floor:flicker --capability speaker:wave:sw\n";

}  // namespace

int main(int argc, char** argv) {
    ServiceHost::BlockControlSignals();
    tools::CommandLine args({"sorn-console-device", kManual}, argc, argv);
    std::string v;
    while (args.Next()) {
        std::uint16_t space = 0;
        // The branch is empty because Value() has already stored the name in the options; the same
        // holds for --name.
        if (args.Value("--service", g_options.service)) {
        } else if (args.Value("--name", g_options.device)) {
        } else if (args.Number("--space", space)) {
            g_options.spaces.push_back(space);
        } else if (args.Value("--capability", v)) {
            std::vector<std::string> f = Split(v, ':');
            // The first three fields must have text, the last two may be empty:
            // "lamp:light:sw::flicker" splits into five and gives effects without a height.
            if (f.size() < 3 || f.size() > 5 || f[0].empty() || f[1].empty() || f[2].empty())
                args.Fail("--capability takes NAME:TYPE:PLACES[:HEIGHT[:EFFECTS]], not \"" + v + "\"");
            g_options.capabilities.push_back({f[0], f[1], f[2], f.size() > 3 ? f[3] : "", f.size() > 4 ? f[4] : ""});
        } else {
            args.Unknown();
        }
    }
    // The default applies only when no space was given, so "--space 5" asks for 5 and not for 1 as
    // well.
    if (g_options.spaces.empty()) g_options.spaces.push_back(1);
    if (g_options.capabilities.empty()) g_options.capabilities.push_back({"light", "light", "everywhere", "", ""});
    // The table keeps a pointer into this string, so it is copied after the options are read and
    // kept for the rest of the program. The null entry ends the table.
    static const std::string name = g_options.service;
    static const ServiceHost::ServiceTableEntry table[] = {{name.c_str(), Main}, {nullptr, nullptr}};
    int r = ServiceHost::StartServiceCtrlDispatcher(table);
    if (r != 0) {
        tools::Error("sorn-console-device", "the service could not start: %s", std::strerror(r));
        return 1;
    }
    // The dispatcher's result covers starting the service; a failure inside Main() shows only in
    // the last reported status.
    auto reports = ServiceHost::ReportedStatuses();
    return !reports.empty() && reports.back().win32ExitCode != 0 ? 1 : 0;
}
