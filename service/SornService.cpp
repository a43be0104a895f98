#include "service/SornService.h"

#include "service/ServicePlugInManager.h"
#include "servicecontrol/LocalServiceManager.h"
#include "servicehost/ServiceHost.h"
#include "platform/PathSetting.h"
#include "platform/WaitEvent.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace SornService {

namespace {

const EventLog::Message kMessages[] = {
    {0x40020020, "Installing Sorn Service.\r\n"},
    {0x40020021, "Sorn Service is running.\r\n"},
    {0x40020022, "Uninstalling Sorn Service.\r\n"},
    {0x40020023, "Sorn Service has been removed.\r\n"},
    {0x80020040, "%2 has timed out.\r\n"},
    {0x80020041, "%2 has been abandoned.\r\n"},
    {0x80020042, "SornServiceCtrlHandler: Unknown control code %1.\r\n"},
    {0x80020043, "Access denied to open service control manager database. Ensure you have administrative rights, error %1.\r\n"},
    {0x80020044, "Failed to open service control manager database, error %1.\r\n"},
    {0x80020045, "SornService is already installed.\r\n"},
    {0x80020046, "Failed to change the SornService description, error %1.\r\n"},
    {0x80020047, "Failed to start the SornService, error %1.\r\n"},
    {0x80020048, "SornService is not installed.\r\n"},
    {0x80020049, "Failed to send %2 command to the SornService, error %1.\r\n"},
    {0x80020050, "Failed to remove to the SornService, error %1.\r\n"},
    {0xC0020001, "RegisterServiceCtrlHandler failed with error %1.\r\n"},
    {0xC0020002, "StartServiceCtrlDispatcher failed with error %1.\r\n"},
    {0xC0020003, "Failed to load the Sorn Server. Make sure you have a valid Sorn configuration file.\r\n"},
    {0xC0020004, "Failed to create the %2 event, error %1.\r\n"},
    {0xC0020005, "Failed to set the %2 event, error %1.\r\n"},
    {0xC0020006, "Failed to load the Sorn Server.\r\n"},
    {0xC0020007, "Failed to set the service status, error %1.\r\n"},
    {0xC0020008, "Failed to create the Plug-in Manager.\r\n"},
    {0xC0020009, "Failed to retrieve the SornService path, error %1.\r\n"},
    {0xC002000A, "Failed to create the SornService, error %1.\r\n"},
    {0xC002000B, "Failed to open the SornService, error %1.\r\n"},
    {0xC002000C, "Failed to query the SornService, error %1.\r\n"},
};
const EventLog::MessageTable kTable{kMessages, sizeof kMessages / sizeof kMessages[0]};

constexpr std::uint32_t kAccepted = ServiceHost::SERVICE_ACCEPT_STOP;

// Process-wide: made before the handler is registered, kept for the life of
// the process (the handler may wait on them while the service main ends).
struct ProcessEvents {
    Sorn_Sys::WaitEvent stop{nullptr, false, true};
    Sorn_Sys::WaitEvent stopped{nullptr, false, true};
};
ProcessEvents* g_events = nullptr;
std::atomic<ServiceHost::StatusHandle> g_status{0};
std::mutex g_factoryLock;
ManagerFactory g_factory;

void Report(std::uint32_t state, std::uint32_t accepted, std::uint32_t win32, std::uint32_t specific,
            std::uint32_t checkPoint) {
    ServiceHost::ServiceStatus s;
    s.serviceType = ServiceHost::SERVICE_OWN_PROCESS_INTERACTIVE;
    s.currentState = state;
    s.controlsAccepted = accepted;
    s.win32ExitCode = win32;
    s.serviceSpecificExitCode = specific;
    s.checkPoint = checkPoint;
    (void)ServiceHost::SetServiceStatus(g_status.load(), s);
}

void ReportStopped(std::uint32_t win32, std::uint32_t specific) {
    Report(ServiceHost::SERVICE_STOPPED, 0, win32, specific, 0);
}

// The result of a wait without time-out that did not end by its event.
void ReportWaitFailure(Sorn_Sys::WaitEvent::WE_ReturnType r, const char* which) {
    if (r == Sorn_Sys::WaitEvent::WE_TIMEOUT)
        ReportEvent(which, 0, EventLog::EVENTLOG_WARNING_TYPE, MSG_TIMED_OUT);
    else if (r != Sorn_Sys::WaitEvent::WE_SIGNALLED)
        ReportEvent(which, 0, EventLog::EVENTLOG_WARNING_TYPE, MSG_ABANDONED);
}

ProcessEvents* Events() {
    static std::once_flag once;
    std::call_once(once, [] {
        try {
            static ProcessEvents events;
            g_events = &events;
        } catch (...) {
            g_events = nullptr;
        }
    });
    return g_events;
}

}  // namespace

const EventLog::MessageTable& Messages() { return kTable; }

void ReportEvent(const char* text, std::uint32_t number, std::uint16_t type, std::uint32_t id) {
    EventLog::SourceHandle h = EventLog::RegisterEventSource(kServiceName, kTable);
    std::string numberText = std::to_string(number);
    const char* strings[2] = {numberText.c_str(), text};
    bool ok = h != 0 && EventLog::ReportEvent(h, type, 0, id, strings, 2);
    if (h != 0) EventLog::DeregisterEventSource(h);
    if (!ok) std::printf("Could not report the event\n");
}

void SetManagerFactory(ManagerFactory factory) {
    std::lock_guard<std::mutex> l(g_factoryLock);
    g_factory = std::move(factory);
}

void ServiceMain(int, char**) {
    // The events exist before the handler that uses them can run.
    ProcessEvents* events = Events();
    if (events == nullptr) {
        ReportEvent("Stop Event", static_cast<std::uint32_t>(errno), EventLog::EVENTLOG_ERROR_TYPE,
                    MSG_EVENT_NOT_CREATED);
        return;
    }
    events->stop.Reset();
    events->stopped.Reset();

    std::unique_ptr<ServicePlugInManager> manager;
    try {
        ManagerFactory factory;
        {
            std::lock_guard<std::mutex> l(g_factoryLock);
            factory = g_factory;
        }
        if (factory) manager = factory();
    } catch (...) {
        manager.reset();
    }

    g_status = ServiceHost::RegisterServiceCtrlHandler(kServiceName, ControlHandler);
    if (g_status.load() == 0) {
        ReportEvent(nullptr, static_cast<std::uint32_t>(errno), EventLog::EVENTLOG_ERROR_TYPE, MSG_HANDLER_FAILED);
        return;
    }
    Report(ServiceHost::SERVICE_START_PENDING, 0, 0, 0, 0);
    if (!manager) {
        ReportEvent(nullptr, 0, EventLog::EVENTLOG_ERROR_TYPE, MSG_MANAGER_NOT_CREATED);
        ReportStopped(1, 0);
        return;
    }
    Report(ServiceHost::SERVICE_START_PENDING, 0, 0, 0, 1);
    Report(ServiceHost::SERVICE_START_PENDING, 0, 0, 0, 2);

    // Above normal, as far as the process may raise itself.
    (void)setpriority(PRIO_PROCESS, 0, -5);

    Sorn_Sys::WaitEvent* finished = nullptr;
    const int started = manager->StartServer(&finished);
    if (started != 0 || finished == nullptr) {
        ReportEvent(nullptr, 0, EventLog::EVENTLOG_ERROR_TYPE, MSG_SERVER_NOT_LOADED_CONFIG);
        manager.reset();
        // A service manager must see the failure and the router's result.
        ReportStopped(ServiceHost::ERROR_SERVICE_SPECIFIC_ERROR, static_cast<std::uint32_t>(started != 0 ? started : 1));
        events->stopped.Signal();
        return;
    }

    ServiceHost::ServiceStatus running;
    running.currentState = ServiceHost::SERVICE_RUNNING;
    running.controlsAccepted = kAccepted;
    bool stopControl = false;
    if (!ServiceHost::SetServiceStatus(g_status.load(), running)) {
        ReportEvent(nullptr, static_cast<std::uint32_t>(errno), EventLog::EVENTLOG_WARNING_TYPE, MSG_STATUS_NOT_SET);
    } else {
        ReportEvent(nullptr, 0, EventLog::EVENTLOG_INFORMATION_TYPE, MSG_RUNNING);
        void* handles[2] = {events->stop.GetObjectID(), finished->GetObjectID()};
        const unsigned which = Sorn_Sys::WaitForMultipleEvent(2, handles);
        if (which == 0) {
            stopControl = true;
        } else if (which != 1) {
            ReportEvent("Stop Event", 0, EventLog::EVENTLOG_WARNING_TYPE, MSG_ABANDONED);
        }
    }
    // Stop the router, then everything the manager started; only then is
    // the service stopped (reported by the handler when it asked for it).
    manager->StopServer();
    manager.reset();
    events->stopped.Signal();
    if (!stopControl) ReportStopped(0, 0);
}

void ControlHandler(std::uint32_t control) {
    switch (control) {
    case ServiceHost::SERVICE_CONTROL_STOP:
    case ServiceHost::SERVICE_CONTROL_SHUTDOWN: {
        ProcessEvents* events = Events();
        Report(ServiceHost::SERVICE_STOP_PENDING, kAccepted, 0, 0, 0);
        if (events == nullptr) return;
        events->stop.Signal();
        ReportWaitFailure(events->stopped.Wait(Sorn_Sys::WaitEvent::WE_INFINITE), "Stop Event");
        ReportStopped(0, 0);
        return;
    }
    case ServiceHost::SERVICE_CONTROL_INTERROGATE:
        return;
    default:
        ReportEvent(nullptr, control, EventLog::EVENTLOG_WARNING_TYPE, MSG_UNKNOWN_CONTROL);
        return;
    }
}

Settings SettingsFromEnvironment(const std::string& programDirectory) {
    Settings s;
    auto env = [&s](const char* name, const std::string& fallback) {
        Sorn_Sys::PathSetting setting = Sorn_Sys::ReadPathSetting(name, fallback);
        if (!setting.Ok() && s.error.empty()) s.error = setting.error;
        return setting.path;
    };
    s.configDirectory = env("SORN_CONFIG_DIR", programDirectory);
    s.serviceDirectory = env("SORN_SERVICE_DIR", s.configDirectory + "/services");
    s.runDirectory = env("SORN_RUN_DIR", "/run/sorn");
    // Passed on to the engine, which would not find the COM bridge with it.
    env("SORN_COM_STORE", "");
    return s;
}

bool TakeInstanceLock(const std::string& runDirectory) {
    mkdir(runDirectory.c_str(), 0755);
    struct stat st{};
    if (lstat(runDirectory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        (st.st_uid != 0 && st.st_uid != geteuid()) || (st.st_mode & S_IWOTH))
        return false;
    std::string path = runDirectory + "/" + kServiceName + ".lock";
    // Kept open (and locked) until the process ends; not passed to children.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return false;
    }
    return true;
}

int Main(int argc, char**) {
    ServiceHost::BlockControlSignals();
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    self[n] = '\0';
    std::string program(self);
    std::string programDirectory = program.substr(0, program.rfind('/'));
    Settings settings = SettingsFromEnvironment(programDirectory);
    if (!settings.error.empty()) {
        std::fprintf(stderr, "Sorn_Service: %s\n", settings.error.c_str());
        return 1;
    }

    if (!TakeInstanceLock(settings.runDirectory)) {
        std::printf("Sorn Service is already running\n");
        std::fflush(stdout);
        return 1;
    }
    EventLog::RegisterSourceKey(kServiceName, program.c_str(), 7);
    if (argc > 1) return 0;

    SetManagerFactory([settings] {
        ServicePlugInManager::Seams seams;
        seams.config.directory = settings.configDirectory;
        seams.openServices = [settings] {
            ServiceControl::LocalServiceManager::Settings s;
            s.serviceDirectory = settings.serviceDirectory;
            s.runDirectory = settings.runDirectory;
            s.stopGraceMs = settings.stopGraceMs;
            return std::unique_ptr<ServiceControl::ServiceManager>(
                std::make_unique<ServiceControl::LocalServiceManager>(s));
        };
        return std::make_unique<ServicePlugInManager>(seams);
    });
    static const ServiceHost::ServiceTableEntry table[] = {{kServiceName, ServiceMain}, {nullptr, nullptr}};
    const int error = ServiceHost::StartServiceCtrlDispatcher(table);
    if (error != 0) {
        ReportEvent(nullptr, static_cast<std::uint32_t>(error), EventLog::EVENTLOG_ERROR_TYPE, MSG_DISPATCHER_FAILED);
        return 0;
    }
    // A service that stopped on a failure says so in its exit code too.
    std::vector<ServiceHost::ServiceStatus> reports = ServiceHost::ReportedStatuses();
    return !reports.empty() && reports.back().win32ExitCode != 0 ? 1 : 0;
}

}  // namespace SornService
