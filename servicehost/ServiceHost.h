// The service host: what a service program hands its service entry to. The
// program entry gives the dispatcher a table with one entry; the dispatcher
// runs the service main on a thread of its own and keeps the calling (main)
// thread for the controls, which arrive as signals: SIGTERM and SIGINT are
// STOP, SIGPWR is SHUTDOWN, SIGHUP is PARAMCHANGE (a service manager's
// "reload"; logged and dropped when the service does not take it). The
// service reports its status as it changes; the reports are recorded (in the
// process, and in a file when one is named) and, under a service manager that
// passes a notify socket, each new state is said in words ("STATUS=..."),
// RUNNING sends "READY=1" and STOP_PENDING "STOPPING=1".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ServiceHost {

// Service states, as services report them.
enum : std::uint32_t {
    SERVICE_STOPPED = 1,
    SERVICE_START_PENDING = 2,
    SERVICE_STOP_PENDING = 3,
    SERVICE_RUNNING = 4,
    SERVICE_CONTINUE_PENDING = 5,
    SERVICE_PAUSE_PENDING = 6,
    SERVICE_PAUSED = 7,
};

// Controls passed to a service's control handler.
enum : std::uint32_t {
    SERVICE_CONTROL_STOP = 1,
    SERVICE_CONTROL_PAUSE = 2,
    SERVICE_CONTROL_CONTINUE = 3,
    SERVICE_CONTROL_INTERROGATE = 4,
    SERVICE_CONTROL_SHUTDOWN = 5,
    SERVICE_CONTROL_PARAMCHANGE = 6,
};

// Bits of ServiceStatus::controlsAccepted.
enum : std::uint32_t {
    SERVICE_ACCEPT_STOP = 1,
    SERVICE_ACCEPT_PAUSE_CONTINUE = 2,
    SERVICE_ACCEPT_SHUTDOWN = 4,
    SERVICE_ACCEPT_PARAMCHANGE = 8,
};

// Service type of a service in a process of its own that may talk to the user.
constexpr std::uint32_t SERVICE_OWN_PROCESS_INTERACTIVE = 0x30;
// Win32 exit code that says "look at the service-specific code".
constexpr std::uint32_t ERROR_SERVICE_SPECIFIC_ERROR = 1066;

struct ServiceStatus {
    std::uint32_t serviceType = SERVICE_OWN_PROCESS_INTERACTIVE;
    std::uint32_t currentState = SERVICE_STOPPED;
    std::uint32_t controlsAccepted = 0;
    std::uint32_t win32ExitCode = 0;
    std::uint32_t serviceSpecificExitCode = 0;
    std::uint32_t checkPoint = 0;
    std::uint32_t waitHint = 0;
};

using ServiceMainFunction = void (*)(int argc, char** argv);
using ControlHandler = void (*)(std::uint32_t control);

// One entry of the dispatch table; the table ends with an entry of nulls.
struct ServiceTableEntry {
    const char* serviceName;
    ServiceMainFunction serviceMain;
};

// Identifies a registered control handler; 0 is none.
using StatusHandle = std::uintptr_t;

// What the program entry, the service main and the control handler call.
// Each forwards to the host that is installed (the real one unless a test
// installed a fake). Failures return 0 / false and leave an error number in
// errno.
//
// Runs the table's one service and returns when it has stopped: 0, or an
// error number when the dispatcher could not start (EINVAL for a table that
// does not hold exactly one entry, EALREADY when it runs already).
int StartServiceCtrlDispatcher(const ServiceTableEntry* table);
// Registers the control handler of the named service (the name of the
// running table entry); 0 and errno ENOENT for another name.
StatusHandle RegisterServiceCtrlHandler(const char* serviceName, ControlHandler handler);
// Records a status report; false and errno EINVAL for an unknown handle or
// a state out of range.
bool SetServiceStatus(StatusHandle handle, const ServiceStatus& status);

// The seam behind the three calls above.
class Host {
public:
    virtual ~Host() = default;
    virtual int Dispatch(const ServiceTableEntry* table) = 0;
    virtual StatusHandle Register(const char* serviceName, ControlHandler handler) = 0;
    virtual bool SetStatus(StatusHandle handle, const ServiceStatus& status) = 0;
};

// Installs `host` for the calls above (null: the real host again). Tests
// install a fake before the code under test runs.
void InstallHost(Host* host);

// Blocks the control signals (SIGTERM, SIGINT, SIGPWR, SIGHUP) on the calling
// thread. The dispatcher does it itself; a program that starts threads
// before it hands over its table calls this first, so that no thread can
// take a control signal with its default action.
void BlockControlSignals();

// The status reports of this process so far, oldest first (real host).
std::vector<ServiceStatus> ReportedStatuses();

// Environment variable naming a file that the real host keeps the status
// reports in, one line each, oldest first (the last 64), for the
// service-control layer and tests that watch a service process from outside:
// "state=4 accepted=5 win32=0 specific=0 check=0 wait=0 (running; accepts
// stop, shutdown)". The numbers are what those readers parse; the words in
// brackets are for people. The file is written whole at each report (a new
// file renamed over it; in place when the folder is not ours to write); a
// write that fails is said on stderr and to syslog.
constexpr const char* kStatusFileVariable = "SORN_SERVICE_STATUS_FILE";

// The line written to the status file for one report (without the newline).
std::string FormatStatus(const ServiceStatus& status);
// A report in words: "running; accepts stop, shutdown", "stopped; failed
// with service error 1".
std::string DescribeStatus(const ServiceStatus& status);
// The name of a state: "stopped", "start pending", ... "paused".
const char* StateName(std::uint32_t state);

}  // namespace ServiceHost
