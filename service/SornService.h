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
};

// The program's message table (27 texts, each ending in "\r\n").
const EventLog::MessageTable& Messages();

// Reports one event of the "Sorn Service" source with the strings (number
// as decimal text, text or none); prints "Could not report the event\n"
// when that fails.
void ReportEvent(const char* text, std::uint32_t number, std::uint16_t type, std::uint32_t id);

// Builds the plug-in manager for the service main; tests install their own.
using ManagerFactory = std::function<std::unique_ptr<ServicePlugInManager>()>;
void SetManagerFactory(ManagerFactory factory);

void ServiceMain(int argc, char** argv);
void ControlHandler(std::uint32_t control);

// Where the program keeps its files, from the environment: SORN_CONFIG_DIR
// (Sorn.ini; default the program's directory), SORN_SERVICE_DIR (the service
// descriptors; default "services" in the configuration folder), SORN_RUN_DIR
// (lock, pid and status files; default /run/sorn). A setting that is not an
// absolute path is refused: `error` names it (the first one), and the
// program does not start.
struct Settings {
    std::string configDirectory;
    std::string serviceDirectory;
    std::string runDirectory;
    unsigned stopGraceMs = 5000;
    std::string error;
};
Settings SettingsFromEnvironment(const std::string& programDirectory);

// Takes the single-instance lock in the run folder (kept for the life of the
// process); false when another instance holds it or it cannot be had.
bool TakeInstanceLock(const std::string& runDirectory);

// The program entry: single instance, event source, and the dispatcher.
int Main(int argc, char** argv);

}  // namespace SornService
