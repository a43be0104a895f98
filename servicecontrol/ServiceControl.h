// The service-control layer: services started, stopped, paused and continued
// by name. A name maps to a descriptor file (the executable's absolute path,
// its fixed arguments, the account to run as) in a service directory; the
// real manager starts the process itself and watches it, a scripted fake
// stands in for it in unit tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ServiceControl {

// The seven states a service can be in.
enum class ServiceState : std::uint32_t {
    Stopped = 1,
    StartPending = 2,
    StopPending = 3,
    Running = 4,
    ContinuePending = 5,
    PausePending = 6,
    Paused = 7,
};

enum class Control : std::uint32_t { Stop = 1, Pause = 2, Continue = 3 };

// Names are at most this many bytes.
constexpr std::size_t kMaxNameBytes = 256;

// A name that can be looked up: not empty, at most 256 bytes, no '/', no
// "..", no control bytes.
bool ValidServiceName(const std::string& name);

struct Descriptor {
    std::string executable;              // absolute path
    std::vector<std::string> arguments;  // after the program's path
    std::string account;                 // empty: the account of the caller
};

// Reads "exec=", "arg=" (one per argument, in order) and "account=" lines;
// '#' starts a comment line. 0, or an error number: EINVAL for a file that
// names no absolute executable or has an unknown key.
int ParseDescriptor(const std::string& text, Descriptor& out);

// One opened service. Requests are handed over and carried out at once or
// in the background; their result 0 says that the request was handed over.
class Service {
public:
    virtual ~Service() = default;
    virtual const std::string& Name() const = 0;
    virtual int Query(ServiceState& state) = 0;
    virtual int Start() = 0;                 // EALREADY when it runs
    virtual int Send(Control control) = 0;   // ESRCH when it does not run
    // As Start, and the service is started again when it ends on a failure
    // (a non-zero exit or a signal) without having been asked to stop, as a
    // service manager's restart on failure does. Managers that cannot do it
    // just start the service.
    virtual int StartKeptRunning() { return Start(); }
};

class ServiceManager {
public:
    virtual ~ServiceManager() = default;
    // 0 and the service in `out`; ENOENT when no such service is installed,
    // EINVAL for a name that is refused, EPERM for a descriptor or directory
    // that is not owned by root or us or that the group or others can write.
    virtual int Open(const std::string& name, std::unique_ptr<Service>& out) = 0;
};

}  // namespace ServiceControl
