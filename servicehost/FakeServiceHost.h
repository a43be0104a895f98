// A service host for unit tests of a service main and its control handler.
// While it lives it is the installed host. Start runs the service main on a
// thread of its own (as the dispatcher does); Control calls the registered
// handler on the calling thread; the status reports are kept in order.
#pragma once

#include "servicehost/ServiceHost.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ServiceHost {

class FakeServiceHost final : public Host {
public:
    FakeServiceHost();
    ~FakeServiceHost() override;  // joins the service main, uninstalls
    FakeServiceHost(const FakeServiceHost&) = delete;
    FakeServiceHost& operator=(const FakeServiceHost&) = delete;

    // Failure injection, set before the code under test runs.
    int dispatchError = 0;          // Dispatch returns it (and runs nothing)
    int registerError = 0;          // Register fails with this errno
    int setStatusError = 0;         // every SetStatus fails with this errno
    std::uint32_t failStatusState = 0;  // only reports of this state fail

    // Host: Dispatch records the table's name and runs its service main on
    // the calling thread (unless dispatchError is set).
    int Dispatch(const ServiceTableEntry* table) override;
    StatusHandle Register(const char* serviceName, ControlHandler handler) override;
    bool SetStatus(StatusHandle handle, const ServiceStatus& status) override;

    // Runs `serviceMain` on a thread of its own, under `serviceName`.
    void Start(const char* serviceName, ServiceMainFunction serviceMain);
    // Calls the handler with `control`; false when none is registered.
    bool Control(std::uint32_t control);
    // Waits (with patience, not for timing) until a report of `state` came.
    bool WaitForState(std::uint32_t state, unsigned patienceMs = 60000);
    // Waits for the service main started by Start to return.
    void Join();

    std::vector<ServiceStatus> Statuses();
    std::vector<std::string> DispatchedNames();
    bool HandlerRegistered();

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::string m_name;
    ControlHandler m_handler = nullptr;
    std::vector<ServiceStatus> m_statuses;
    std::vector<std::string> m_dispatched;
    std::thread m_main;
};

}  // namespace ServiceHost
