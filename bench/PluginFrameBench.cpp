// One frame of a 3D host with the plug-in: a Light, a Fan, a Rumble and an
// Update channel evaluated once, with the host clock moved 0.3 s and every
// value changed, so that the flush builds and sends the full change script
// (6825 bytes) into a recording engine client; against the engine's 10 ms
// tick, which the frame must fit into many times over.
#include "bench/BenchMain.h"

#include "hostsdk/Ulv_FloatChannel.h"
#include "hostsdk/Vorlane.h"
#include "plugin/EngineLink.h"
#include "plugin/Sorn.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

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
    Frame() {
        SetEngineLink(&recorder);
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
        SetEngineLink(nullptr);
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
        return recorder.record.lastLength == 6825;
    }
    RecordingLink recorder;
    std::unique_ptr<Sorn> light, fan, rumble, update;
    bool odd = false;
};

void BM_HostFrame(benchmark::State& state) {
    sorn_bench::Pin pin(1, sorn_bench::kFirst);
    static Frame frame;
    std::size_t wrong = 0;
    for (auto _ : state) wrong += !frame.Run();
    if (wrong) state.SkipWithError("a frame did not build the full change script");
}
BENCHMARK(BM_HostFrame)->UseRealTime();

void BM_EngineTick(benchmark::State& state) {
    sorn_bench::Pin pin(1, sorn_bench::kFirst);
    for (auto _ : state) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}
BENCHMARK(BM_EngineTick)->UseRealTime()->MinTime(0.1);

}  // namespace

int main(int argc, char** argv) {
    // The same frame through the real bridge needs a running engine to
    // connect to; this program measures the library's own work only.
    std::printf("note plugin_frame: recorded engine client (the bridge path needs a running engine)\n");
    return sorn_bench::Main(argc, argv,
                            {{"plugin_frame_vs_tick", "BM_HostFrame/real_time", "BM_EngineTick/min_time:0.100/real_time"}});
}
