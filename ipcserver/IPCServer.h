// The router: module 1 of the communication system. It records each module's
// role from its connect message, brokers engine requests (answering them,
// forwarding them to the engine, or keeping them while it has the engine
// started), broadcasts router messages to modules of given roles, answers the
// debug-server and control-host queries, and hands service-list changes to
// the plug-in manager. A sanity thread watches that registered modules live.
#pragma once

#include "ipcserver/Export.h"

#include <cstdint>
#include <functional>
#include <memory>

class IIPComms;
class PlugInManager;

class SORN_IPCSERVER_API IPCServer {
public:
    // Where the router gets its transport and its liveness watch, and where
    // its log lines go besides the diagnostic sink. Empty members take the
    // defaults: IIPComms::CreateServer, and the server object's own
    // communication system for IsModuleLive and SanityTick. Tests and tools
    // fill them to run the router over another transport.
    struct Seams {
        std::function<IIPComms*()> createServer;
        std::function<bool(std::uint16_t)> isModuleLive;
        std::function<void()> sanityTick;
        // True while a module has as many streams waiting as it may have (a
        // new one would fail at once): broadcasts keep its copy for later.
        std::function<bool(std::uint16_t)> isOfferQueueFull;
        std::function<void(const char*)> log;
    };

    explicit IPCServer(PlugInManager* manager);
    IPCServer(PlugInManager* manager, Seams seams);
    ~IPCServer();
    IPCServer(const IPCServer&) = delete;
    IPCServer& operator=(const IPCServer&) = delete;

    // Runs the router on the calling thread until Shutdown. An exception that
    // leaves the dispatch loop restarts it, unless it came within 10 s of the
    // run's start: the process then ends with exit code 1.
    void Start();
    // Waits up to `ms` until Start has made its server and runs its sanity
    // thread (true), or gave up without that (false), so that a caller can
    // say "running" only once clients can reach the router.
    bool WaitServing(std::uint32_t ms);
    // Unloads the device drivers and the engine and stops the router; Start
    // returns within one 500 ms wait.
    void Shutdown();

    // Disconnect handling of one module: forgets its role and undoes what it
    // stood for.
    void ModuleGone(std::uint16_t module);
    // Answers every pending engine request with MT_EngineUnavailable.
    void FailPendingRequests();

    struct State;

private:
    // Body of the connection sanity thread: one liveness test and one
    // communication-system tick every 10 ms until the stop flag is set.
    static unsigned ConnectionSanityCheck(void* server);

    std::unique_ptr<State> m;
};
