// Shared parts of the benchmarks that run the engine end to end (the engine
// in the benchmark's own process, the router, a device and applications in
// processes of their own): the device's and the light's scripts, the device
// process that reports when each command message was read whole, pipe
// helpers and the ratio lines of per-round figures.
#pragma once

#include "bench/BenchLibrary.h"
#include "bench/BenchMain.h"
#include "engine/core/Callbacks.h"
#include "engine/core/ConnectionMgr.h"
#include "engine/core/ParseWorkQueue.h"
#include "interfaces/Sorn_Interfaces.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace sorn_bench {

inline constexpr std::uint16_t kEngineSpace = 1;

// A device with one light capability in the north.
inline const char* const kLampScript = R"(<sorn><device><name>lamp</name><fragment><name>lights</name>
  <capability><name>colour</name><type>light</type><effect>strobe</effect><location>n</location></capability>
</fragment></device></sorn>)";
// One red object in the north from now on.
inline const char* const kLightOnScript = R"(<sorn><experience><name>room</name><fragment><name>main</name>
  <object><name>glow</name><state>red</state><location>n</location><start_time>now</start_time><duration>forever</duration></object>
</fragment></experience><media><name>looks</name><fragment><name>colours</name>
  <asset><name>redlamp</name><state>red</state><type>light</type><value>RGB 255 0 0</value></asset>
</fragment></media></sorn>)";

// The monotonic clock in microseconds, the same in every process.
inline long long NowUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

inline bool WriteAll(int fd, const void* p, size_t n) { return write(fd, p, n) == static_cast<ssize_t>(n); }

// Reads one value, waiting at most `ms`.
template <class T>
bool ReadValue(int fd, T* value, int ms = 5000) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    return read(fd, value, sizeof *value) == static_cast<ssize_t>(sizeof *value);
}

namespace detail {
inline Sorn_IDevice1_1*& BenchDevice() {
    static Sorn_IDevice1_1* device = nullptr;
    return device;
}
inline int& BenchDeviceFd() {
    static int fd = -1;
    return fd;
}
// Every command message: the time it was read whole, to the device's pipe.
inline void OnDeviceCommand(Sorn_IStreamIn1_1* data, void*) {
    Sorn_IDevice1_1* device = BenchDevice();
    std::uint8_t buf[4096];
    for (;;) {
        std::uint32_t got = 0;
        if (device->Read(device, data, buf, sizeof buf, &got, 5000) != Sorn_Status_MoreDataAvailable) break;
    }
    const long long at = NowUs();  // the whole message is here
    data->Release(data);
    WriteAll(BenchDeviceFd(), &at, sizeof at);
}
}  // namespace detail

// The device process: opens the device of kEngineSpace once told to (a byte
// on `go`: a device joins only a space that an application's connection has
// created), sends the lamp's script and writes to `fd` the time at which each
// command message was read whole.
[[noreturn]] inline void BenchDeviceMain(int fd, int go) {
    detail::BenchDeviceFd() = fd;
    char c = 0;
    if (read(go, &c, 1) != 1) _exit(1);
    Sorn_ICore1_1* core = OpenCore();
    if (!core) _exit(2);
    Sorn_IDeviceList1_1* list = nullptr;
    Sorn_TStatus1 st = Sorn_Status_TimeOut;
    for (int i = 0; i < 500 && st != Sorn_Status_OK; ++i)
        if ((st = core->OpenDeviceList(core, &list, "BenchDevice", "1.0", 3000)) != Sorn_Status_OK) usleep(10000);
    Sorn_IDevice1_1*& device = detail::BenchDevice();
    for (int i = 0; i < 1000 && (st = list->OpenDevice(list, kEngineSpace, &device, 3000)) != Sorn_Status_OK; ++i)
        usleep(20000);
    if (st != Sorn_Status_OK) _exit(3);
    device->SetDataCallback(device, &detail::OnDeviceCommand, nullptr);
    Sorn_IStreamOut1_1* out = nullptr;
    if (device->BeginScript(device, &out) == Sorn_Status_OK) {
        std::uint32_t written = 0;
        device->Write(device, out, kLampScript, static_cast<std::uint32_t>(std::strlen(kLampScript)), &written,
                      5000);
        out->Send(out, 100);
        out->Release(out);
    }
    for (;;) pause();
}

// "ratio <name> <median of the rounds>" and "spread <name> <min> <max>".
inline void PrintRoundsRatio(const std::string& name, const std::vector<double>& perRound) {
    if (perRound.empty()) {
        std::fprintf(stderr, "ratio %s: no rounds\n", name.c_str());
        return;
    }
    std::printf("ratio %s %.3f\n", name.c_str(), detail::Median(perRound));
    std::printf("spread %s %.3f %.3f\n", name.c_str(), *std::min_element(perRound.begin(), perRound.end()),
                *std::max_element(perRound.begin(), perRound.end()));
}

// The engine object of a benchmark, connected once the router answers (it
// may still be starting): a failed connect releases its core table, so each
// try opens a new one. Null when it never connects.
inline std::unique_ptr<Sorn_Engine_ns::ConnectionMgr> ConnectEngine(Sorn_Engine_ns::CoreWork& work,
                                                                  Sorn_Engine_ns::ParseWorkQueue& queue) {
    using Sorn_Engine_ns::ConnectionMgr;
    for (int i = 0; i < 500; ++i) {
        Sorn_ICore1_1* core = OpenCore();
        if (!core) return nullptr;
        try {
            return std::make_unique<ConnectionMgr>(&work, &queue, Sorn_Engine_ns::ConnectionCallbacks(), core);
        } catch (const char* text) {
            std::fprintf(stderr, "engine: %s\n", text);
            usleep(10000);
        }
    }
    return nullptr;
}

// The engine's scheduling loop on a thread of its own, until it is stopped.
inline std::thread RunScheduleLoop(Sorn_Engine_ns::ConnectionMgr& engine) {
    return std::thread([&engine] {
        try {
            engine.ScheduleLoop(Sorn_Engine_ns::ConnectionMgr::kInfinite);
        } catch (...) {
        }
    });
}

}  // namespace sorn_bench
