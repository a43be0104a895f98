// One frame of a 3D host with the plug-in: a Light, a Fan, a Rumble and an
// Update channel evaluated once, with the host clock moved 0.3 s and every
// value changed, so that the flush builds and sends the full change script
// (6825 bytes) into a recording engine client; against the engine's 10 ms
// tick, which the frame must fit into many times over. Then the same frame
// through the real COM bridge to an engine program (router and engine run
// beside it), printed as a figure of its own.
#include "bench/BenchMain.h"

#include "hostsdk/Ulv_FloatChannel.h"
#include "hostsdk/Vorlane.h"
#include "comruntime/ComRuntime.h"
#include "ipcserver/IPCServer.h"
#include "ipcserver/internal/NamespaceCleanup.h"
#include "plugin/EngineLink.h"
#include "plugin/Sorn.h"
#include "plugin/internal/SornInternal.h"

#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace Sorn_Plugin;

// Keeps only the length of the last script: the engine side costs nothing.
struct Record {
    std::size_t lastLength = 0;
};

struct RecordingClient final : EngineClient {
    explicit RecordingClient(Record& r) : r(r) {}
    int SendScript(const char*, std::uint32_t length, std::uint64_t, bool, std::uint32_t) override {
        r.lastLength = length;
        return kStatusOk;
    }
    int SetTime(std::uint64_t, std::uint32_t) override { return kStatusOk; }
    int GetTime(std::uint64_t*, std::uint32_t) override { return kStatusOk; }
    int Freeze(std::uint32_t) override { return kStatusOk; }
    int Unfreeze(std::uint32_t) override { return kStatusOk; }
    int Suspend(std::uint32_t) override { return kStatusOk; }
    int Resume(std::uint32_t) override { return kStatusOk; }
    Record& r;
};

struct RecordingList final : EngineList {
    explicit RecordingList(Record& r) : r(r) {}
    int ConnectEngine(std::uint16_t, std::uint64_t, std::unique_ptr<EngineClient>* client, std::uint32_t) override {
        *client = std::make_unique<RecordingClient>(r);
        return kStatusOk;
    }
    Record& r;
};

struct RecordingCore final : Core {
    explicit RecordingCore(Record& r) : r(r) {}
    int OpenEngineList(std::unique_ptr<EngineList>* list, const char*, const char*, std::uint32_t) override {
        *list = std::make_unique<RecordingList>(r);
        return kStatusOk;
    }
    Record& r;
};

struct RecordingLink final : EngineLink {
    int Open(std::unique_ptr<Core>* core, std::uint32_t* version) override {
        *version = 0x01010100;
        *core = std::make_unique<RecordingCore>(record);
        return kStatusOk;
    }
    Record record;
};

std::uint64_t g_nowNs = 1'000'000'000;
std::uint64_t HostClock() { return g_nowNs; }

void Set(Orb_Channel& c, unsigned child, float v) { Ulv_AsFloat(c.GetChild(child))->SetFloat(v); }

// The library is made once per process: the host and its four channels are
// made once and kept for every run.
struct Frame {
    // Recorded: into the recording client; else through the link in force.
    explicit Frame(bool recorded) : recorded(recorded) {
        if (recorded) SetEngineLink(&recorder);
        Orb_SetTickSource(HostClock);
        light.reset(InitDLL());
        fan.reset(InitDLL());
        rumble.reset(InitDLL());
        update.reset(InitDLL());
        light->CCI_SetMode("Light");
        fan->CCI_SetMode("Fan");
        rumble->CCI_SetMode("Rumble");
        update->CCI_SetMode("Update");
        // Spreads of 180: every device follows the values.
        Set(*light, 1, 1.0f);
        Set(*light, 4, 180.0f);
        Set(*light, 5, 180.0f);
        Set(*fan, 2, 180.0f);
        Set(*fan, 3, 180.0f);
        Set(*rumble, 1, 0.5f);
        Set(*rumble, 2, 0.5f);
        update->CallChannel();  // the library and its first flush
    }
    ~Frame() {
        light.reset();
        fan.reset();
        rumble.reset();
        update.reset();
        if (recorded) SetEngineLink(nullptr);
        Orb_SetTickSource(nullptr);
    }
    // One host frame: 0.3 s later, every value changed, every channel evaluated.
    bool Run() {
        odd = !odd;
        g_nowNs += 300'000'000;
        Orb_AsVector(light->GetChild(0))->SetVector(odd ? D3DXVECTOR3{1, 0.5f, 0} : D3DXVECTOR3{0, 0.5f, 1});
        Set(*light, 2, odd ? 1.5f : 2.5f);
        Set(*fan, 0, odd ? 0.8f : 0.3f);
        Set(*rumble, 0, odd ? 4.0f : 5.0f);
        light->CallChannel();
        fan->CallChannel();
        rumble->CallChannel();
        update->CallChannel();
        return !recorded || recorder.record.lastLength == 6825;
    }
    bool recorded;
    RecordingLink recorder;
    std::unique_ptr<Sorn> light, fan, rumble, update;
    bool odd = false;
};

std::unique_ptr<Frame> g_frame;

void BM_HostFrame(benchmark::State& state) {
    sorn_bench::Pin pin(1, sorn_bench::kFirst);
    if (!g_frame) g_frame = std::make_unique<Frame>(true);
    std::size_t wrong = 0;
    for (auto _ : state) wrong += !g_frame->Run();
    if (wrong) state.SkipWithError("a frame did not build the full change script");
}
BENCHMARK(BM_HostFrame)->UseRealTime();

void BM_EngineTick(benchmark::State& state) {
    sorn_bench::Pin pin(1, sorn_bench::kFirst);
    for (auto _ : state) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}
BENCHMARK(BM_EngineTick)->UseRealTime()->MinTime(0.1);

// ---- the same frame through the bridge to an engine

std::string Beside(const std::string& relative) {
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    const std::filesystem::path p = self.parent_path().parent_path() / relative;
    return std::filesystem::exists(p) ? p.string() : std::string();
}

void BridgeFrame() {
    const std::string engine = Beside("engine/core/Sorn_Engine");
    const std::string module = Beside("com/libSorn_InterfacesCOM.so");
    if (engine.empty() || module.empty()) {
        std::printf("frame plugin_bridge: skipped (the engine program or the bridge is not built)\n");
        return;
    }
    const std::string ns = "pluginbench" + std::to_string(getpid());
    setenv("SORN_IPC_NAMESPACE", ns.c_str(), 1);
    char tmpl[] = "/tmp/sorn-pluginbench-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    const std::string dir = tmpl;
    setenv(Com::kStorePathSetting, (dir + "/store").c_str(), 1);
    if (void* bridge = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL)) {
        if (auto reg = reinterpret_cast<Com::HRESULT (*)()>(dlsym(bridge, "DllRegisterServer"))) reg();
        dlclose(bridge);
    }
    // The router is forked while this process has one thread only.
    const pid_t router = fork();
    if (router == 0) {
        IPCServer server(nullptr);
        server.Start();
        _exit(0);
    }
    std::string e0 = engine, e1 = "CalcSpinFree", e2 = "0";
    char* argv[] = {e0.data(), e1.data(), e2.data(), nullptr};
    pid_t engineProcess = -1;
    posix_spawn(&engineProcess, engine.c_str(), nullptr, nullptr, argv, environ);

    // The library is made once per process: the recorded frame goes first.
    g_frame.reset();
    ResetSornForTesting();
    std::unique_ptr<Frame> frame;
    for (int attempt = 0; attempt < 40 && !Sorn::sornInit; ++attempt) {
        frame.reset();
        ResetSornForTesting();
        std::this_thread::sleep_for(std::chrono::milliseconds(250));  // the engine's start, not a measurement
        frame = std::make_unique<Frame>(false);
    }
    if (Sorn::sornInit) {
        sorn_bench::Pin pin(1, sorn_bench::kFirst);
        std::vector<double> us;
        for (int i = 0; i < 400; ++i) {
            const auto start = std::chrono::steady_clock::now();
            frame->Run();
            us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        }
        std::sort(us.begin(), us.end());
        std::printf("frame plugin_bridge median_us=%.1f min_us=%.1f max_us=%.1f frames=%zu "
                    "(vs the 10 ms tick: %.4f)\n",
                    us[us.size() / 2], us.front(), us.back(), us.size(), us[us.size() / 2] / 10000.0);
    } else {
        std::printf("frame plugin_bridge: skipped (no engine connection)\n");
    }
    frame.reset();
    ResetSornForTesting();
    if (engineProcess > 0) {
        kill(engineProcess, SIGKILL);
        waitpid(engineProcess, nullptr, 0);
    }
    kill(router, SIGKILL);
    waitpid(router, nullptr, 0);
    ipcserver_internal::RemoveNamespaceObjects(ns);
    std::filesystem::remove_all(dir);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const int status = sorn_bench::Main(
        argc, argv, {{"plugin_frame_vs_tick", "BM_HostFrame/real_time", "BM_EngineTick/min_time:0.100/real_time"}});
    BridgeFrame();
    return status;
}
