// A service manager for unit tests: services and their states are set by the
// test, every request is recorded ("start X", "stop X", "pause X",
// "continue X") and moves the state as scripted.
#pragma once

#include "servicecontrol/ServiceControl.h"

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace ServiceControl {

class ScriptedServiceManager final : public ServiceManager {
public:
    struct Script {
        ServiceState state = ServiceState::Stopped;
        int openError = 0;     // Open fails with it
        int queryError = 0;    // Query fails with it
        int requestError = 0;  // Start and Send fail with it
        ServiceState afterStart = ServiceState::StartPending;
        ServiceState afterStop = ServiceState::StopPending;
        ServiceState afterContinue = ServiceState::ContinuePending;
    };

    // Services not installed give ENOENT.
    void Install(const std::string& name);
    void Install(const std::string& name, Script script);
    void SetState(const std::string& name, ServiceState state);
    ServiceState State(const std::string& name);
    std::vector<std::string> Requests();
    // Called (outside the lock) with each request before it is carried out;
    // a test may block in it.
    std::function<void(const std::string& request)> onRequest;

    int Open(const std::string& name, std::unique_ptr<Service>& out) override;

    // Used by the services it hands out.
    int Query(const std::string& name, ServiceState& state);
    int Request(const std::string& name, const char* what);

private:
    std::mutex m_lock;
    std::map<std::string, Script> m_services;
    std::vector<std::string> m_requests;
};

}  // namespace ServiceControl
