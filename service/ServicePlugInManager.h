// What the router calls to start and stop the engine and the device drivers,
// and what the service main calls to run the router. Engine and drivers are
// services named in the configuration file; every start, continue and stop
// is carried out by one service-control thread from a request queue.
#pragma once

#include "ipcserver/PlugInManager.h"
#include "service/SornConfig.h"
#include "servicecontrol/ServiceControl.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class IPCServer;
namespace Sorn_Sys { class WaitEvent; }

// The service-control part: the service manager and the thread that alone
// starts, continues and stops services.
class PlatformPlugInManager {
public:
    // kStartKeptRunning starts a service that is to be started again when it
    // ends on a failure (the device drivers).
    enum Action { kStart = 0, kContinue = 1, kStop = 2, kStartKeptRunning = 3 };

    // Throws the C string "OpenSCManager failed." when the service manager
    // cannot be had and "CreateThread failed." when the thread cannot start.
    PlatformPlugInManager(std::function<std::unique_ptr<ServiceControl::ServiceManager>()> open,
                          std::function<void(const std::string&)> log, unsigned endWaitMs,
                          std::function<void()> onHang);
    // Ends the thread after the requests queued before; a thread that does
    // not end within the wait ends the process (onHang).
    ~PlatformPlugInManager();
    PlatformPlugInManager(const PlatformPlugInManager&) = delete;
    PlatformPlugInManager& operator=(const PlatformPlugInManager&) = delete;

    // The opened service, or null (logged).
    std::unique_ptr<ServiceControl::Service> GetServiceHandle(const std::string& name);
    bool Query(ServiceControl::Service& service, ServiceControl::ServiceState& state);
    // Hands a request to the thread (which closes the handle after it).
    void Post(Action action, std::unique_ptr<ServiceControl::Service> service);

    struct Queue;

private:
    static unsigned Thread(void* self);
    std::function<void(const std::string&)> m_log;
    std::unique_ptr<ServiceControl::ServiceManager> m_services;
    std::unique_ptr<Queue> m_queue;
    unsigned m_job = 0;
    unsigned m_endWaitMs;
    std::function<void()> m_onHang;
};

class ServicePlugInManager final : public PlugInManager {
public:
    struct Seams {
        // The service manager (default: none, which fails construction).
        std::function<std::unique_ptr<ServiceControl::ServiceManager>()> openServices;
        SornConfig::Seams config;
        // The router (default: an IPCServer with this manager).
        std::function<std::unique_ptr<IPCServer>(PlugInManager*)> makeServer;
        std::function<void(const std::string&)> log;
        unsigned threadEndWaitMs = 1000;
        std::function<void()> onThreadHang;  // default: reported, then the process ends
    };

    // Throws what the service-control part throws (a C string).
    explicit ServicePlugInManager(Seams seams);
    ~ServicePlugInManager() override;

    int LoadDeviceDrivers() override;
    int UnloadDeviceDrivers() override;
    int GetLoadedItems(std::vector<std::string>& out) override;
    int LoadEngine() override;
    int UnloadEngine() override;
    int StartServer() override { return StartServer(nullptr); }
    int StopServer() override;
    int UnloadAll() override;
    std::string GetLoadedItemsText() override;
    int AddDeviceDriver(const char* service) override;
    int RemoveDeviceDriver(const char* service) override;

    // As the slot, and stores the server-finished event (signalled when the
    // router returns by itself) in `finished`. 3 when the router could not
    // make its server (it is stopped again).
    int StartServer(Sorn_Sys::WaitEvent** finished);

    // Reads the configuration file again (a reload); false, keeping the
    // configuration read before, when it cannot be read.
    bool ReloadConfiguration();

    bool HasConfiguration() const { return m_config != nullptr; }
    std::vector<std::string> Remembered();

private:
    void Log(const std::string& line);
    int Section(const char* section, bool load);
    bool IsRunning(const std::string& name);
    int StartService(const std::string& name, bool keepRunning);
    int StopService(const std::string& name);
    void Forget(const std::string& name);
    static unsigned ServerThread(void* self);

    Seams m_seams;
    std::mutex m_lock;  // innermost: never held while calling the router
    std::unique_ptr<PlatformPlugInManager> m_platform;
    std::unique_ptr<SornConfig> m_config;
    std::unique_ptr<IPCServer> m_server;
    std::unique_ptr<Sorn_Sys::WaitEvent> m_serverFinished;
    unsigned m_serverJob = 0;
    std::vector<std::string> m_remembered;
};
