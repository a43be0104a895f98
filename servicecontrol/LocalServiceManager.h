// The real service-control layer: descriptors from a service directory,
// services started with posix_spawn (no shell, a clean environment, no
// inherited descriptors beyond standard output and error, a process group of
// their own), watched through pidfds and recorded in pid files.
#pragma once

#include "servicecontrol/ServiceControl.h"

#include <memory>
#include <string>
#include <vector>

namespace ServiceControl {

class LocalServiceManager final : public ServiceManager {
public:
    struct Settings {
        std::string serviceDirectory;  // the descriptors: "<name>.service"
        std::string runDirectory;      // pid and status files: "<name>.pid", "<name>.status"
        unsigned stopGraceMs = 5000;   // SIGTERM, then SIGKILL after this
        // Variables passed on from our environment; nothing else is. The
        // engine finds the COM bridge through the registration store.
        std::vector<std::string> passEnvironment = {"SORN_IPC_NAMESPACE", "SORN_IPC_GROUP", "SORN_IPC_OWNER",
                                                     "SORN_COM_STORE"};
    };

    explicit LocalServiceManager(Settings settings);
    // Waits for the services asked to stop to end (they get SIGKILL after
    // the grace), then stops watching; services not asked to stop are left
    // running (their pid files let a later manager find them).
    ~LocalServiceManager() override;
    LocalServiceManager(const LocalServiceManager&) = delete;
    LocalServiceManager& operator=(const LocalServiceManager&) = delete;

    int Open(const std::string& name, std::unique_ptr<Service>& out) override;

    struct Impl;

private:
    std::shared_ptr<Impl> m;
};

}  // namespace ServiceControl
