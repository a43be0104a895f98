#include "service/SornService.h"

#include "com/ISornCOM.h"
#include "comruntime/ComRuntime.h"
#include "service/ServicePlugInManager.h"
#include "servicecontrol/LocalServiceManager.h"
#include "servicehost/ServiceHost.h"
#include "platform/PathSetting.h"
#include "platform/WaitEvent.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
    {MSG_INFORMATION_TEXT, "%2\r\n"},
    {MSG_WARNING_TEXT, "%2\r\n"},
    {MSG_ERROR_TEXT, "%2\r\n"},
};
const EventLog::MessageTable kTable{kMessages, sizeof kMessages / sizeof kMessages[0]};

// Stop, and a reload (SIGHUP), which re-reads the configuration.
constexpr std::uint32_t kAccepted = ServiceHost::SERVICE_ACCEPT_STOP | ServiceHost::SERVICE_ACCEPT_PARAMCHANGE;

// Process-wide: made before the handler is registered, kept for the life of
// the process (the handler may wait on them while the service main ends).
struct ProcessEvents {
    Sorn_Sys::WaitEvent stop{nullptr, false, true};
    Sorn_Sys::WaitEvent stopped{nullptr, false, true};
    Sorn_Sys::WaitEvent reload{nullptr, false, false};
};
// Set once inside Events() and null if the events could not be made; go through Events() rather
// than reading this directly.
ProcessEvents* g_events = nullptr;
// Zero means that no handler is registered. It is atomic because ServiceMain stores it while
// Report may load it on behalf of the control handler.
std::atomic<ServiceHost::StatusHandle> g_status{0};
std::mutex g_factoryLock;
// Guarded by g_factoryLock. An empty function is allowed and leads to the "manager not created"
// failure in ServiceMain.
ManagerFactory g_factory;

// The outcome of the report is dropped here; ServiceMain sends the running report itself because
// it has to act on that failure.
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

// A normal end passes 0 for both codes. A failed start passes ERROR_SERVICE_SPECIFIC_ERROR as
// win32, which tells the reader to look at specific for the router's own result.
void ReportStopped(std::uint32_t win32, std::uint32_t specific) {
    Report(ServiceHost::SERVICE_STOPPED, 0, win32, specific, 0);
}

// The result of a wait without time-out that did not end by its event.
void ReportWaitFailure(Sorn_Sys::WaitEvent::WE_ReturnType r, const char* which) {
    // A signalled wait logs nothing. A result that is neither a time-out nor a signal is logged as
    // abandoned, so an unexpected value still leaves a trace.
    if (r == Sorn_Sys::WaitEvent::WE_TIMEOUT)
        ReportEvent(which, 0, EventLog::EVENTLOG_WARNING_TYPE, MSG_TIMED_OUT);
    else if (r != Sorn_Sys::WaitEvent::WE_SIGNALLED)
        ReportEvent(which, 0, EventLog::EVENTLOG_WARNING_TYPE, MSG_ABANDONED);
}

ProcessEvents* Events() {
    static std::once_flag once;
    // The exception is caught inside the callable, so call_once counts the attempt as done: after
    // one failure later calls return null and do not try again.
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

std::string ErrorText(int error) { return std::strerror(error); }

// The namespace's name as the communication system takes it.
bool ValidNamespace(const std::string& ns) {
    if (ns.empty() || ns.size() > 64) return false;
    for (char c : ns)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') return false;
    return true;
}

std::string RunLockPath(const Settings& s) { return s.runDirectory + "/" + kServiceName + ".lock"; }
std::string NamespaceLockPath(const Settings& s) {
    return "/dev/shm/" + s.ipcNamespace + "." + kServiceName + ".lock";
}

// The locks this process holds.
int g_runLock = -1;
int g_namespaceLock = -1;
std::string g_namespaceLockPath;

// Takes the lock of one file (an open file description lock on the whole
// file, kept while `out` is open): kTaken (fd in `out`), kHeldByAnother, or
// kFailed with the reason. A namespace lock file is removed when its owner
// ends; one removed between our open and our lock is opened again. The file
// is for our account alone: anyone who could open it could hold a read lock
// on it and keep every copy from starting.
LockResult LockFile(const std::string& path, const char* what, int& out, std::string& why) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
        if (fd < 0) {
            why = std::string("the ") + what + " " + path + " cannot be opened: " + ErrorText(errno);
            return LockResult::kFailed;
        }
        struct stat st{};
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != geteuid())) {
            close(fd);
            why = std::string("the ") + what + " " + path + " is not a file of ours";
            return LockResult::kFailed;
        }
        // One that an older copy made open to all is closed now.
        if ((st.st_mode & 077) != 0 && st.st_uid == geteuid()) (void)fchmod(fd, 0600);
        struct flock whole{};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        if (fcntl(fd, F_OFD_SETLK, &whole) != 0) {
            const int error = errno;
            // A copy of the service holds a write lock; a read lock is
            // someone else's.
            struct flock holder{};
            holder.l_type = F_WRLCK;
            holder.l_whence = SEEK_SET;
            const bool readLocked = fcntl(fd, F_OFD_GETLK, &holder) == 0 && holder.l_type == F_RDLCK;
            close(fd);
            if (readLocked) {
                why = std::string("the ") + what + " " + path +
                      " is read-locked by a process that is not a copy of the service";
                return LockResult::kFailed;
            }
            if (error == EAGAIN || error == EACCES) return LockResult::kHeldByAnother;
            why = std::string("the ") + what + " " + path + " cannot be locked: " + ErrorText(error);
            return LockResult::kFailed;
        }
        struct stat now{};
        if (stat(path.c_str(), &now) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev) {
            out = fd;
            return LockResult::kTaken;
        }
        close(fd);  // removed by the owner that just ended: try the new one
    }
    why = std::string("the ") + what + " " + path + " keeps being replaced";
    return LockResult::kFailed;
}

// Whether another process holds the lock of the file. Nothing is made,
// and the lock is only tested, never taken, so that a copy starting at the
// same moment does not find it held by us.
bool HeldByAnother(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    struct flock whole{};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    const bool held = fcntl(fd, F_OFD_GETLK, &whole) == 0 && whole.l_type != F_UNLCK;
    close(fd);
    return held;
}

// The engine reaches the system only through the COM bridge: say so when
// the store names no library for it (the service itself runs on).
void WarnIfBridgeMissing() {
    std::string library;
    const std::string key = "CLSID\\" + Com::GuidToString(SornCOM::CLSID_CSornCOM) + "\\InprocServer32";
    const Com::HRESULT hr = Com::StoreGet(key, &library);
    if (hr == Com::S_OK && !library.empty()) return;
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
    Say(EventLog::EVENTLOG_WARNING_TYPE,
        "The COM bridge is not registered in the store " + Com::StorePath() +
            (hr == Com::E_ACCESSDENIED ? " (the store is refused: its owner or mode)" : std::string(" (") + code + ")") +
            ": an engine cannot reach the system until sorn-register has registered it");
}

}  // namespace

const EventLog::MessageTable& Messages() { return kTable; }

void Say(std::uint16_t type, const std::string& line) {
    const std::uint32_t id = type == EventLog::EVENTLOG_ERROR_TYPE     ? MSG_ERROR_TEXT
                             : type == EventLog::EVENTLOG_WARNING_TYPE ? MSG_WARNING_TEXT
                                                                       : MSG_INFORMATION_TEXT;
    ReportEvent(line.c_str(), 0, type, id);
}

std::string RouterSettingsProblem() {
    const char* ns = std::getenv("SORN_IPC_NAMESPACE");
    if (ns != nullptr && *ns != '\0' && !ValidNamespace(ns))
        return std::string("SORN_IPC_NAMESPACE \"") + ns + "\" is not 1 to 64 of A-Z a-z 0-9 _ - .";
    const char* group = std::getenv("SORN_IPC_GROUP");
    if (group == nullptr || *group == '\0') return {};
    char* end = nullptr;
    gid_t gid = static_cast<gid_t>(std::strtoul(group, &end, 10));
    if (end == nullptr || *end != '\0') {
        std::vector<char> buffer(16384);
        struct group g{};
        struct group* found = nullptr;
        const int error = getgrnam_r(group, &g, buffer.data(), buffer.size(), &found);
        if (found == nullptr)
            return std::string("SORN_IPC_GROUP names no group \"") + group + "\"" +
                   (error != 0 ? " (" + ErrorText(error) + ")" : std::string());
        gid = found->gr_gid;
    }
    // The router gives its objects the group: only root or a member may.
    if (geteuid() == 0 || getegid() == gid) return {};
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(getgroups(0, nullptr), 0)) + 1);
    const int count = getgroups(static_cast<int>(groups.size()), groups.data());
    for (int i = 0; i < count; ++i)
        if (groups[static_cast<std::size_t>(i)] == gid) return {};
    return std::string("the service's account is not a member of the group SORN_IPC_GROUP names (\"") + group +
           "\"), so it cannot give that group the router's objects";
}

void ReportEvent(const char* text, std::uint32_t number, std::uint16_t type, std::uint32_t id) {
    EventLog::SourceHandle h = EventLog::RegisterEventSource(kServiceName, kTable);
    // Must stay alive until the event is reported, as strings holds only a pointer into it. The
    // number always takes the %1 place, even for messages that use only %2; control code 200, for
    // example, becomes "Unknown control code 200."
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

    // A router that cannot serve must not be reported running.
    const std::string problem = RouterSettingsProblem();
    if (!problem.empty()) {
        Say(EventLog::EVENTLOG_ERROR_TYPE, "Sorn Service cannot run the router: " + problem);
        ReportEvent(nullptr, 0, EventLog::EVENTLOG_ERROR_TYPE, MSG_SERVER_NOT_LOADED);
        manager.reset();
        ReportStopped(ServiceHost::ERROR_SERVICE_SPECIFIC_ERROR, kRouterSettings);
        events->stopped.Signal();
        return;
    }

    Sorn_Sys::WaitEvent* finished = nullptr;
    const int started = manager->StartServer(&finished);
    if (started != 0 || finished == nullptr) {
        if (started == static_cast<int>(kRouterNotServing)) {
            Say(EventLog::EVENTLOG_ERROR_TYPE,
                "Sorn Service cannot run the router: it could not make its server in the IPC namespace (see the "
                "debug output for the router's reason)");
            ReportEvent(nullptr, 0, EventLog::EVENTLOG_ERROR_TYPE, MSG_SERVER_NOT_LOADED);
        } else {
            ReportEvent(nullptr, 0, EventLog::EVENTLOG_ERROR_TYPE, MSG_SERVER_NOT_LOADED_CONFIG);
        }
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
        void* handles[3] = {events->stop.GetObjectID(), finished->GetObjectID(), events->reload.GetObjectID()};
        for (;;) {
            const unsigned which = Sorn_Sys::WaitForMultipleEvent(3, handles);
            if (which == 2) {
                if (manager->ReloadConfiguration())
                    Say(EventLog::EVENTLOG_INFORMATION_TYPE, "Sorn Service re-read its configuration");
                else
                    Say(EventLog::EVENTLOG_WARNING_TYPE,
                        "Sorn Service could not re-read its configuration; it keeps the one read before");
                continue;
            }
            if (which == 0) {
                stopControl = true;
            } else if (which != 1) {
                ReportEvent("Stop Event", 0, EventLog::EVENTLOG_WARNING_TYPE, MSG_ABANDONED);
            } else {
                Say(EventLog::EVENTLOG_ERROR_TYPE, "The router ended by itself; Sorn Service stops");
            }
            break;
        }
    }
    // Stop the router, then everything the manager started; only then is
    // the service stopped (reported by the handler when it asked for it).
    manager->StopServer();
    manager.reset();
    events->stopped.Signal();
    // A router that ended by itself is a failure, not a stop.
    if (!stopControl) ReportStopped(ServiceHost::ERROR_SERVICE_SPECIFIC_ERROR, kRouterNotServing);
}

void ControlHandler(std::uint32_t control) {
    switch (control) {
    case ServiceHost::SERVICE_CONTROL_STOP:
    case ServiceHost::SERVICE_CONTROL_SHUTDOWN: {
        ProcessEvents* events = Events();
        Report(ServiceHost::SERVICE_STOP_PENDING, ServiceHost::SERVICE_ACCEPT_STOP, 0, 0, 0);
        if (events == nullptr) return;
        events->stop.Signal();
        ReportWaitFailure(events->stopped.Wait(Sorn_Sys::WaitEvent::WE_INFINITE), "Stop Event");
        ReportStopped(0, 0);
        return;
    }
    case ServiceHost::SERVICE_CONTROL_INTERROGATE:
        return;
    case ServiceHost::SERVICE_CONTROL_PARAMCHANGE: {
        // A service manager's reload: the service main re-reads what can be
        // re-read (the configuration) and goes on.
        Say(EventLog::EVENTLOG_INFORMATION_TYPE, "Sorn Service was asked to reload (SIGHUP)");
        if (ProcessEvents* events = Events()) events->reload.Signal();
        return;
    }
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
    const char* ns = std::getenv("SORN_IPC_NAMESPACE");
    s.ipcNamespace = ns != nullptr && *ns != '\0' ? ns : "sorn";
    return s;
}

LockResult TakeInstanceLock(const Settings& settings, std::string& why) {
    if (mkdir(settings.runDirectory.c_str(), 0755) != 0 && errno != EEXIST) {
        why = "the run folder " + settings.runDirectory + " cannot be made: " + ErrorText(errno);
        return LockResult::kFailed;
    }
    const std::string folder = ServiceControl::UntrustedRunFolder(settings.runDirectory);
    if (!folder.empty()) {
        why = "the run folder " + folder;
        return LockResult::kFailed;
    }
    int runLock = -1;
    LockResult r = LockFile(RunLockPath(settings), "lock file", runLock, why);
    if (r != LockResult::kTaken) return r;
    // A namespace the router would refuse is said by the service main.
    int namespaceLock = -1;
    if (ValidNamespace(settings.ipcNamespace)) {
        r = LockFile(NamespaceLockPath(settings), "namespace lock file", namespaceLock, why);
        if (r != LockResult::kTaken) {
            close(runLock);
            return r;
        }
    }
    ReleaseInstanceLock();
    g_runLock = runLock;
    g_namespaceLock = namespaceLock;
    g_namespaceLockPath = namespaceLock >= 0 ? NamespaceLockPath(settings) : "";
    return LockResult::kTaken;
}

bool AnotherInstanceRuns(const Settings& settings) {
    return HeldByAnother(RunLockPath(settings)) ||
           (ValidNamespace(settings.ipcNamespace) && HeldByAnother(NamespaceLockPath(settings)));
}

void ReleaseInstanceLock() {
    if (g_namespaceLock >= 0) {
        // Removed while still held, so that no one locks a file on its way out.
        unlink(g_namespaceLockPath.c_str());
        close(g_namespaceLock);
    }
    if (g_runLock >= 0) close(g_runLock);
    g_runLock = g_namespaceLock = -1;
    g_namespaceLockPath.clear();
}

namespace {

void SayAlreadyRunning() {
    std::printf("Sorn Service is already running\n");
    std::fflush(stdout);
}

void ReportServiceControlLine(ServiceControl::LogLevel level, const std::string& line) {
    Say(level == ServiceControl::LogLevel::Error     ? EventLog::EVENTLOG_ERROR_TYPE
        : level == ServiceControl::LogLevel::Warning ? EventLog::EVENTLOG_WARNING_TYPE
                                                     : EventLog::EVENTLOG_INFORMATION_TYPE,
        line);
}

}  // namespace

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

    // With an argument nothing runs, so nothing may be made or changed:
    // only whether another copy runs is looked at.
    if (argc > 1) {
        if (AnotherInstanceRuns(settings)) {
            SayAlreadyRunning();
            return 1;
        }
        EventLog::RegisterSourceKey(kServiceName, program.c_str(), 7);
        return 0;
    }

    std::string why;
    switch (TakeInstanceLock(settings, why)) {
    case LockResult::kTaken: break;
    case LockResult::kHeldByAnother: SayAlreadyRunning(); return 1;
    case LockResult::kFailed:
        std::fprintf(stderr, "Sorn Service: %s\n", why.c_str());
        std::fflush(stderr);
        Say(EventLog::EVENTLOG_ERROR_TYPE, "Sorn Service cannot start: " + why);
        return 1;
    }
    EventLog::RegisterSourceKey(kServiceName, program.c_str(), 7);
    WarnIfBridgeMissing();

    SetManagerFactory([settings] {
        ServicePlugInManager::Seams seams;
        seams.config.directory = settings.configDirectory;
        seams.config.error = [](const std::string& line) { Say(EventLog::EVENTLOG_ERROR_TYPE, line); };
        seams.config.warning = [](const std::string& line) { Say(EventLog::EVENTLOG_WARNING_TYPE, line); };
        seams.openServices = [settings] {
            ServiceControl::LocalServiceManager::Settings s;
            s.serviceDirectory = settings.serviceDirectory;
            s.runDirectory = settings.runDirectory;
            s.stopGraceMs = settings.stopGraceMs;
            s.log = ReportServiceControlLine;
            return std::unique_ptr<ServiceControl::ServiceManager>(
                std::make_unique<ServiceControl::LocalServiceManager>(s));
        };
        return std::make_unique<ServicePlugInManager>(seams);
    });
    static const ServiceHost::ServiceTableEntry table[] = {{kServiceName, ServiceMain}, {nullptr, nullptr}};
    const int error = ServiceHost::StartServiceCtrlDispatcher(table);
    ReleaseInstanceLock();
    if (error != 0) {
        // Nothing ran: a service manager must not take that for a clean end.
        ReportEvent(nullptr, static_cast<std::uint32_t>(error), EventLog::EVENTLOG_ERROR_TYPE, MSG_DISPATCHER_FAILED);
        return 1;
    }
    // A service that stopped on a failure says so in its exit code too.
    std::vector<ServiceHost::ServiceStatus> reports = ServiceHost::ReportedStatuses();
    return !reports.empty() && reports.back().win32ExitCode != 0 ? 1 : 0;
}

}  // namespace SornService
