// The system service "Sorn Service": its program entry, service main and
// control handler, and its event-log messages.
#pragma once

#include "eventlog/EventLog.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class ServicePlugInManager;

namespace SornService {

constexpr const char* kServiceName = "Sorn Service";

// Message ids (severity in the top bits, facility 2).
enum : std::uint32_t {
    MSG_RUNNING = 0x40020021,
    MSG_TIMED_OUT = 0x80020040,
    MSG_ABANDONED = 0x80020041,
    MSG_UNKNOWN_CONTROL = 0x80020042,
    MSG_HANDLER_FAILED = 0xC0020001,
    MSG_DISPATCHER_FAILED = 0xC0020002,
    MSG_SERVER_NOT_LOADED_CONFIG = 0xC0020003,
    MSG_EVENT_NOT_CREATED = 0xC0020004,
    MSG_EVENT_NOT_SET = 0xC0020005,
    MSG_SERVER_NOT_LOADED = 0xC0020006,
    MSG_STATUS_NOT_SET = 0xC0020007,
    MSG_MANAGER_NOT_CREATED = 0xC0020008,
    // One line of our own, at each level: what went wrong and why, for
    // which the Windows table has no text.
    MSG_INFORMATION_TEXT = 0x40020030,
    MSG_WARNING_TEXT = 0x80020060,
    MSG_ERROR_TEXT = 0xC0020030,
};

// Service-specific exit codes of a service that stopped on a failure.
enum : std::uint32_t {
    kNoConfiguration = 1,  // no configuration, or the router could not be made
    kRouterSettings = 2,   // SORN_IPC_NAMESPACE or SORN_IPC_GROUP cannot be used
    kRouterNotServing = 3, // the router could not make its server
};

// The program's message table (30 texts, each ending in "\r\n").
const EventLog::MessageTable& Messages();

// Reports one event of the "Sorn Service" source with the strings (number
// as decimal text, text or none); prints "Could not report the event\n"
// when that fails.
void ReportEvent(const char* text, std::uint32_t number, std::uint16_t type, std::uint32_t id);
// Reports one line of our own at the type's level.
void Say(std::uint16_t type, const std::string& line);

// What the router needs from the environment before it can serve: a usable
// SORN_IPC_NAMESPACE and, when set, a SORN_IPC_GROUP that names a group.
// Empty when all is well, else the cause.
std::string RouterSettingsProblem();

// Builds the plug-in manager for the service main; tests install their own.
using ManagerFactory = std::function<std::unique_ptr<ServicePlugInManager>()>;
void SetManagerFactory(ManagerFactory factory);

void ServiceMain(int argc, char** argv);
void ControlHandler(std::uint32_t control);

// Where the program keeps its files, from the environment: SORN_CONFIG_DIR
// (Sorn.ini; default the program's directory), SORN_SERVICE_DIR (the service
// descriptors; default "services" in the configuration folder), SORN_RUN_DIR
// (lock, pid and status files; default /run/sorn); and the IPC namespace
// (SORN_IPC_NAMESPACE, default "sorn"). A folder setting that is not an
// absolute path is refused: `error` names it (the first one), and the
// program does not start.
struct Settings {
    std::string configDirectory;
    std::string serviceDirectory;
    std::string runDirectory;
    std::string ipcNamespace;
    unsigned stopGraceMs = 5000;
    std::string error;
};
Settings SettingsFromEnvironment(const std::string& programDirectory);

// The single-instance locks: one in the run folder and one per IPC namespace
// (in /dev/shm beside the namespace's objects), so that a second copy with
// another run folder cannot take over the first one's system either.
enum class LockResult { kTaken, kHeldByAnother, kFailed };
// Takes both (kept until ReleaseInstanceLock or the end of the process). The
// run folder is made when missing and refused when it is not a folder that
// root or we own and no one else can write; `why` names the path and the
// reason of a failure.
LockResult TakeInstanceLock(const Settings& settings, std::string& why);
// Whether another process holds either lock; makes and changes nothing.
bool AnotherInstanceRuns(const Settings& settings);
// Lets both go and removes the namespace's lock file.
void ReleaseInstanceLock();

// The program entry: single instance, event source, and the dispatcher.
int Main(int argc, char** argv);

}  // namespace SornService
