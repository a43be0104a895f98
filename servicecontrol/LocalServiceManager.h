// The real service-control layer: descriptors from a service directory,
// services started from their absolute path (no shell, a clean environment,
// no inherited descriptors beyond standard output and error, a process group
// of their own, ended by the kernel when the manager's process dies), watched
// through pidfds and recorded in pid files. What goes wrong is logged: a
// missing or unsafe descriptor, a program that cannot be started, a service
// that ends without being asked to, and each restart of one kept running.
#pragma once

#include "servicecontrol/ServiceControl.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ServiceControl {

enum class LogLevel { Error, Warning, Information };

// Why `path` may not hold lock, pid and status files, starting with the
// path; empty when it may: a folder (not a link) that root or we own and
// that neither its group nor others can write.
std::string UntrustedRunFolder(const std::string& path);

class LocalServiceManager final : public ServiceManager {
public:
    struct Settings {
        std::string serviceDirectory;  // the descriptors: "<name>.service"
        std::string runDirectory;      // pid and status files: "<name>.pid", "<name>.status"
        unsigned stopGraceMs = 5000;   // SIGTERM, then SIGKILL after this
        // Variables passed on from our environment; nothing else is. The
        // engine finds the COM bridge through the registration store.
        std::vector<std::string> passEnvironment = {"SORN_IPC_NAMESPACE", "SORN_IPC_GROUP", "SORN_IPC_OWNER",
                                                     "SORN_COM_STORE", "SORN_DEBUG_OUTPUT"};
        // A service started to be kept running that ends on a failure is
        // started again after restartPauseMs, doubled for each further
        // failure; the restartLimit-th failure within restartWindowMs of the
        // first gives up.
        unsigned restartPauseMs = 500;
        unsigned restartLimit = 5;
        unsigned restartWindowMs = 60000;
        // Where the layer's own reports go (default: nowhere). A problem
        // with one service's descriptor is reported once, until it changes.
        std::function<void(LogLevel level, const std::string& line)> log;
    };

    explicit LocalServiceManager(Settings settings);
    // Waits for the services asked to stop to end (they get SIGKILL after
    // the grace), then stops watching; services not asked to stop are left
    // running (their pid files let a later manager in the same process find
    // them). A service's process ends (SIGTERM) when the thread that started
    // it ends or our process dies.
    ~LocalServiceManager() override;
    LocalServiceManager(const LocalServiceManager&) = delete;
    LocalServiceManager& operator=(const LocalServiceManager&) = delete;

    int Open(const std::string& name, std::unique_ptr<Service>& out) override;

    struct Impl;

private:
    std::shared_ptr<Impl> m;
};

}  // namespace ServiceControl
