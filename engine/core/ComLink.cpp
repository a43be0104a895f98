#include "engine/core/ComLink.h"

#include "com/ISornCOM.h"
#include "comruntime/ComRuntime.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace Sorn_Engine_ns {

namespace {

// Process-wide state of the link. `link` serialises Open and Close (it exists
// from the first use on, made safely by the language's static
// initialisation); `state` guards what the worker and the opener share.
struct Link {
    std::mutex link;
    std::uint32_t uses = 0;  // successful opens not yet closed
    Sorn_TReleaseLibrary1 release = nullptr;

    std::mutex state;
    std::condition_variable changed;
    std::thread worker;
    bool workerRunning = false;
    bool ready = false;
    bool ended = false;
    bool quit = false;
    Com::HRESULT creationResult = Com::S_OK;
    SornCOM::ISornCOM* object = nullptr;

    // A process that ends with its link open leaves the worker to the exit.
    ~Link() {
        if (worker.joinable()) worker.detach();
    }
};

Link& TheLink() {
    static Link link;
    return link;
}

// Creates the bridge's object in an apartment of its own and keeps it until
// told to quit.
void WorkerThread(Link* l) {
    Com::HRESULT hr = Com::CoInitialize(nullptr);
    SornCOM::ISornCOM* object = nullptr;
    if (Com::SUCCEEDED(hr)) {
        hr = Com::CoCreateInstance(SornCOM::CLSID_CSornCOM, nullptr, Com::CLSCTX_INPROC_SERVER,
                                   SornCOM::IID_ISornCOM, reinterpret_cast<void**>(&object));
        if (Com::SUCCEEDED(hr) && object) {
            std::unique_lock<std::mutex> hold(l->state);
            l->creationResult = hr;
            l->object = object;
            l->ready = true;
            l->changed.notify_all();
            l->changed.wait(hold, [&] { return l->quit; });
            l->object = nullptr;
            hold.unlock();
            object->Release();
        } else if (Com::SUCCEEDED(hr)) {
            hr = Com::E_UNEXPECTED;  // success without an object
        }
        Com::CoUninitialize();
    }
    std::lock_guard<std::mutex> hold(l->state);
    if (!l->ready) l->creationResult = hr;
    l->ended = true;
    l->changed.notify_all();
}

void StopWorker(Link& l) {
    if (!l.workerRunning) return;
    {
        std::lock_guard<std::mutex> hold(l.state);
        l.quit = true;
        l.changed.notify_all();
    }
    l.worker.join();
    l.workerRunning = false;
}

std::uint32_t StartWorker(Link& l) {
    {
        std::lock_guard<std::mutex> hold(l.state);
        l.ready = l.ended = l.quit = false;
        l.object = nullptr;
        l.creationResult = Com::S_OK;
    }
    try {
        l.worker = std::thread(WorkerThread, &l);
    } catch (...) {
        return Sorn_Status_InsufficientMemory;
    }
    l.workerRunning = true;
    Com::HRESULT result;
    {
        std::unique_lock<std::mutex> hold(l.state);
        l.changed.wait(hold, [&] { return l.ready || l.ended; });
        if (l.ready) return Sorn_Status_OK;
        result = l.creationResult;
    }
    l.worker.join();
    l.workerRunning = false;
    return ComLink::MapCreationResult(result);
}

}  // namespace

std::uint32_t ComLink::MapCreationResult(std::int32_t hr) {
    const auto u = static_cast<std::uint32_t>(hr);
    switch (u) {
        case 0x80040110: case 0x80040154: case 0x80070005: case 0x8007007E: case 0x80004001: case 0x80004002:
        case 0x8000401F: case 0x80004020: case 0x80004021: case 0x80004022:
            return Sorn_Status_NotInstalled;
        case 0x8007000E: case 0x8000400C: case 0x80004006: case 0x80004007: case 0x80004008: case 0x80004009:
            return Sorn_Status_InsufficientMemory;
        case 0x80004027:
            return Sorn_Status_InstalledButNotRunning;
        default:
            return Sorn_Status_InternalError;
    }
}

std::uint32_t ComLink::Open(Sorn_ICore1_1** iface, std::uint32_t* actualVersion) {
    return OpenVersion(kVersion, iface, actualVersion);
}

std::uint32_t ComLink::OpenVersion(std::uint32_t version, Sorn_ICore1_1** iface, std::uint32_t* actualVersion) {
    if (!iface) return Sorn_Status_InvalidParameters;
    *iface = nullptr;
    if (actualVersion) *actualVersion = 0;
    Link& l = TheLink();
    std::lock_guard<std::mutex> hold(l.link);
    if (l.uses == 0) {
        const std::uint32_t started = StartWorker(l);
        if (started != Sorn_Status_OK) return started;
    }
    SornCOM::ISornCOM* object;
    {
        std::lock_guard<std::mutex> state(l.state);
        object = l.object;
    }
    Sorn_TEntryPointOut1 record{};
    const Com::HRESULT hr = object->Sorn_EntryPoint(version, actualVersion, nullptr,
                                                    reinterpret_cast<std::uint8_t*>(&record));
    std::uint32_t result;
    if (hr != Com::S_OK) {
        result = Sorn_Status_UnknownVersion;
    } else {
        result = record.uStatus;
        // Only a successful record carries a table and a release function: a
        // failed one must not replace the function that earlier opens need.
        if (result == Sorn_Status_OK) {
            *iface = static_cast<Sorn_ICore1_1*>(record.pvInterface);
            l.release = record.pfnRelease;
            ++l.uses;
        }
    }
    if (result != Sorn_Status_OK && l.uses == 0) StopWorker(l);
    return result;
}

void ComLink::Close() {
    Link& l = TheLink();
    std::lock_guard<std::mutex> hold(l.link);
    if (l.uses == 0 || l.uses == 0xFFFFFFFFu) return;
    --l.uses;
    // Every open took one use of the library: each close gives one back.
    if (l.release) l.release();
    if (l.uses == 0) {
        StopWorker(l);
        l.release = nullptr;
    }
}

bool ComLink::WorkerRunning() {
    Link& l = TheLink();
    std::lock_guard<std::mutex> hold(l.link);
    return l.workerRunning;
}

}  // namespace Sorn_Engine_ns
