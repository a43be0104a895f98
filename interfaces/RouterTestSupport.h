// Test support: the real router on the in-memory fake network, run in a
// thread of the test, for unit tests that need the router between the
// library's objects.
#pragma once

#include "ipcclient/fake/FakeIPCNetwork.h"
#include "ipcserver/IPCServer.h"

#include <cstdint>
#include <memory>
#include <thread>

namespace Sorn_Interfaces {

class FakeNetRouter {
public:
    // Starts the router on `net` (it does not wait for the router to be live).
    void Start(FakeIPCNetwork& net) {
        IPCServer::Seams seams;
        seams.createServer = [&net] { return net.CreateServer(); };
        seams.isModuleLive = [&net](std::uint16_t id) { return net.IsModuleLive(id); };
        seams.sanityTick = [] {};
        m_server = std::make_unique<IPCServer>(nullptr, seams);
        m_thread = std::thread([this] { m_server->Start(); });
    }
    // Shuts the router down, wakes what waits on `net` and joins its thread.
    void Stop(FakeIPCNetwork& net) {
        m_server->Shutdown();
        net.ReleaseWaits();
        m_thread.join();
        m_server.reset();
    }

private:
    std::unique_ptr<IPCServer> m_server;
    std::thread m_thread;
};

}  // namespace Sorn_Interfaces
