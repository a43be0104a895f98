// The engine program: the "Sorn Engine" service. The engine thread creates
// the engine object, runs its scheduling loop and destroys it; a stop finds
// the engine object that exists (it never creates one).
#include "engine/core/Callbacks.h"
#include "engine/core/CommandLine.h"
#include "engine/core/ConnectionMgr.h"
#include "engine/core/EngineService.h"
#include "engine/core/ParseWorkQueue.h"
#include "engine/runtime/IdleMemory.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

using namespace Sorn_Engine_ns;

namespace {

// The engine object while it exists; `stopAsked` holds a stop that came
// before the engine object did.
std::mutex g_lock;
ConnectionMgr* g_engine = nullptr;
std::atomic<bool> g_stopAsked{false};

void EngineRun() {
    CoreWork work;
    std::unique_ptr<ConnectionMgr> engine;
    try {
        ParseWorkQueue& queue = ParseWorkQueue::Instance();
        queue.SetSpinFree(Settings().scriptSpinFree);
        engine = std::make_unique<ConnectionMgr>(&work, &queue, ConnectionCallbacks());
        {
            std::lock_guard<std::mutex> hold(g_lock);
            g_engine = engine.get();
        }
        if (g_stopAsked) engine->StopEnginesOneAtAtimePlease();
        engine->ScheduleLoop(ConnectionMgr::kInfinite);
    } catch (const char* text) {
        // "No Core Interface." and the loop's texts end the engine thread;
        // the service then stops with an error, not as if the engine had
        // finished its work.
        if (std::string(text) == "No Core Interface.")
            EngineFailed("No Core Interface. (the COM link to the client interface library did not open: is the "
                         "COM bridge registered in the store, with sorn-register?)");
        else
            EngineFailed(text);
    } catch (...) {
        EngineFailed("Unknown exception.");
    }
    {
        std::lock_guard<std::mutex> hold(g_lock);
        g_engine = nullptr;
    }
    engine.reset();  // the engine object's teardown, on the engine thread
}

void EngineStop() {
    g_stopAsked = true;
    std::lock_guard<std::mutex> hold(g_lock);
    if (!g_engine) return;
    try {
        g_engine->StopEnginesOneAtAtimePlease();
    } catch (...) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    SetUpEngineHeap();  // before any thread
    SetCommandLine(JoinCommandLine(argc, argv));
    SetEngineHooks({&EngineRun, &EngineStop});
    return ProgramEntry();
}
