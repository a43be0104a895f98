// The real service host and the forwarding calls.
#include "servicehost/ServiceHost.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace ServiceHost {

namespace {

// How long the dispatcher waits for the service main to return after the
// service reported STOPPED; past it the process ends (a thread that does not
// return cannot be ended on its own).
constexpr auto kServiceMainGrace = std::chrono::seconds(10);

sigset_t ControlSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGPWR);
    sigaddset(&set, SIGHUP);
    return set;
}

// The status file keeps this many reports.
constexpr std::size_t kStatusFileReports = 64;

// What went wrong with the host's own work, where an operator looks.
void Complain(const std::string& service, const std::string& line) {
    std::fprintf(stderr, "%s: %s\n", service.c_str(), line.c_str());
    std::fflush(stderr);
    syslog(LOG_DAEMON | LOG_WARNING, "%s: %s", service.c_str(), line.c_str());
}

int WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n == 0 ? ENOSPC : errno;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

// Replaces the file's text: a new file beside it renamed over it, so that a
// reader never sees a part; when we may not make files in its folder (a
// service under an account of its own, whose file its manager made for
// it), the file is rewritten in place and cut to the new length. 0 or the
// error number.
int WriteStatusFile(const std::string& path, const std::string& text) {
    std::string temp = path + ".XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd >= 0) {
        int error = WriteAll(fd, text);
        if (error == 0 && fchmod(fd, 0644) != 0) error = errno;
        if (close(fd) != 0 && error == 0) error = errno;
        if (error == 0 && rename(temp.c_str(), path.c_str()) != 0) error = errno;
        if (error != 0) unlink(temp.c_str());
        return error;
    }
    if (errno != EACCES && errno != EPERM) return errno;
    fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno;
    int error = WriteAll(fd, text);
    if (error == 0 && ftruncate(fd, static_cast<off_t>(text.size())) != 0) error = errno;
    if (close(fd) != 0 && error == 0) error = errno;
    return error;
}

std::uint32_t AcceptBit(std::uint32_t control) {
    switch (control) {
    case SERVICE_CONTROL_STOP: return SERVICE_ACCEPT_STOP;
    case SERVICE_CONTROL_SHUTDOWN: return SERVICE_ACCEPT_SHUTDOWN;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE: return SERVICE_ACCEPT_PAUSE_CONTINUE;
    case SERVICE_CONTROL_PARAMCHANGE: return SERVICE_ACCEPT_PARAMCHANGE;
    default: return 0;
    }
}

// One datagram to the service manager's notify socket, when it gave one.
void Notify(const std::string& socketPath, const char* text) {
    if (socketPath.empty()) return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Leaves room for the terminating zero, which the cleared addr supplies. A path that is too
    // long is skipped, as are all failures here: a missing notification does not fail the status
    // report.
    if (socketPath.size() >= sizeof addr.sun_path) return;
    std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());
    if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // abstract name
    // Counts just the bytes of the name. For an abstract name every byte within the length belongs
    // to it, so "@abc" must give the offset plus 4; passing the full structure size would address
    // another socket.
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketPath.size());
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    (void)sendto(fd, text, std::strlen(text), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len);
    close(fd);
}


class RealHost final : public Host {
public:
    int Dispatch(const ServiceTableEntry* table) override;
    StatusHandle Register(const char* serviceName, ControlHandler handler) override;
    bool SetStatus(StatusHandle handle, const ServiceStatus& status) override;

    std::vector<ServiceStatus> Reports() {
        std::lock_guard<std::mutex> l(m_lock);
        return m_reports;
    }

private:
    void Wake() {
        std::uint64_t one = 1;
        if (m_wakeFd >= 0) (void)!write(m_wakeFd, &one, sizeof one);
    }
    // Runs on the dispatcher's thread: hands the control to the handler when
    // the service accepts it now, or keeps it until it does.
    void Deliver(std::uint32_t control);
    void DeliverPending();
    // Writes the reports to the status file, when one is named (lock held).
    void WriteStatusFileLocked();

    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_dispatching = false;
    std::string m_name;
    std::string m_notifySocket;
    ControlHandler m_handler = nullptr;
    ServiceStatus m_current;
    bool m_stopped = false;
    bool m_mainReturned = false;
    std::uint32_t m_pending = 0;
    bool m_stopDelivered = false;
    std::vector<ServiceStatus> m_reports;
    std::string m_statusProblem;  // the last one said, so it is said once
    std::string m_statusSaid;     // the words last sent to the notify socket
    int m_wakeFd = -1;
};

RealHost& TheRealHost() {
    static RealHost host;
    return host;
}

std::atomic<Host*> g_host{nullptr};

Host& Current() {
    Host* h = g_host.load(std::memory_order_acquire);
    return h != nullptr ? *h : TheRealHost();
}

constexpr StatusHandle kHandle = 0x5157;

int RealHost::Dispatch(const ServiceTableEntry* table) {
    if (table == nullptr || table[0].serviceName == nullptr || table[0].serviceMain == nullptr ||
        table[1].serviceName != nullptr || table[1].serviceMain != nullptr)
        return EINVAL;
    {
        std::lock_guard<std::mutex> l(m_lock);
        if (m_dispatching) return EALREADY;
        m_dispatching = true;
        m_name = table[0].serviceName;
        const char* notify = std::getenv("NOTIFY_SOCKET");
        m_notifySocket = notify != nullptr ? notify : "";
        m_handler = nullptr;
        m_current = ServiceStatus{};
        m_current.currentState = SERVICE_START_PENDING;
        m_stopped = m_mainReturned = m_stopDelivered = false;
        m_pending = 0;
        m_statusSaid.clear();
    }
    BlockControlSignals();
    sigset_t set = ControlSignals();
    int sigFd = signalfd(-1, &set, SFD_CLOEXEC);
    int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (sigFd < 0 || wakeFd < 0) {
        int error = errno;
        if (sigFd >= 0) close(sigFd);
        if (wakeFd >= 0) close(wakeFd);
        std::lock_guard<std::mutex> l(m_lock);
        m_dispatching = false;
        return error;
    }
    m_wakeFd = wakeFd;

    ServiceMainFunction serviceMain = table[0].serviceMain;
    std::thread mainThread;
    try {
        mainThread = std::thread([this, serviceMain] {
            std::string name = m_name;
            char* argv[] = {name.data(), nullptr};
            serviceMain(1, argv);
            std::lock_guard<std::mutex> l(m_lock);
            m_mainReturned = true;
            Wake();
            m_changed.notify_all();
        });
    } catch (const std::system_error& e) {
        close(sigFd);
        close(wakeFd);
        std::lock_guard<std::mutex> l(m_lock);
        m_wakeFd = -1;
        m_dispatching = false;
        return e.code().value() != 0 ? e.code().value() : EAGAIN;
    }

    for (;;) {
        {
            std::lock_guard<std::mutex> l(m_lock);
            if (m_stopped || m_mainReturned) break;
        }
        pollfd fds[2] = {{sigFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents & POLLIN) {
            std::uint64_t count;
            (void)!read(wakeFd, &count, sizeof count);
            DeliverPending();
        }
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info;
            if (read(sigFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
                Deliver(info.ssi_signo == SIGPWR   ? SERVICE_CONTROL_SHUTDOWN
                        : info.ssi_signo == SIGHUP ? SERVICE_CONTROL_PARAMCHANGE
                                                   : SERVICE_CONTROL_STOP);
        }
    }

    {
        std::unique_lock<std::mutex> l(m_lock);
        if (!m_changed.wait_for(l, kServiceMainGrace, [this] { return m_mainReturned; })) {
            std::fprintf(stderr, "%s: the service main did not return after the service stopped\n",
                         m_name.c_str());
            std::fflush(stderr);
            _exit(1);
        }
    }
    mainThread.join();
    close(sigFd);
    std::lock_guard<std::mutex> l(m_lock);
    close(m_wakeFd);
    m_wakeFd = -1;
    m_handler = nullptr;
    m_dispatching = false;
    return 0;
}

void RealHost::Deliver(std::uint32_t control) {
    ControlHandler handler = nullptr;
    {
        std::lock_guard<std::mutex> l(m_lock);
        if (m_stopped || m_stopDelivered) return;  // one stop is enough
        std::uint32_t accepted = m_current.controlsAccepted;
        // A shutdown that the service does not take as such still stops it.
        if (control == SERVICE_CONTROL_SHUTDOWN && !(accepted & SERVICE_ACCEPT_SHUTDOWN))
            control = SERVICE_CONTROL_STOP;
        // A reload is for now or never: the service re-reads what it can
        // when it takes one, and one that does not is not stopped by it.
        if (control == SERVICE_CONTROL_PARAMCHANGE && (m_handler == nullptr || !(accepted & SERVICE_ACCEPT_PARAMCHANGE))) {
            Complain(m_name, "SIGHUP (reload) ignored: the service does not take it now");
            return;
        }
        if (m_handler == nullptr || !(accepted & AcceptBit(control))) {
            if (m_pending == 0) m_pending = control;
            return;
        }
        if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) m_stopDelivered = true;
        handler = m_handler;
    }
    handler(control);
}

// Empties the slot and releases the lock before Deliver takes it again. If the service still does
// not accept the control, Deliver puts it back.
void RealHost::DeliverPending() {
    std::uint32_t control;
    {
        std::lock_guard<std::mutex> l(m_lock);
        control = m_pending;
        m_pending = 0;
    }
    if (control != 0) Deliver(control);
}

StatusHandle RealHost::Register(const char* serviceName, ControlHandler handler) {
    std::lock_guard<std::mutex> l(m_lock);
    if (!m_dispatching || serviceName == nullptr || m_name != serviceName || handler == nullptr) {
        errno = ENOENT;
        return 0;
    }
    m_handler = handler;
    Wake();  // a control that came before the handler may go now
    return kHandle;
}

bool RealHost::SetStatus(StatusHandle handle, const ServiceStatus& status) {
    if (handle != kHandle || status.currentState < SERVICE_STOPPED || status.currentState > SERVICE_PAUSED) {
        errno = EINVAL;
        return false;
    }
    std::lock_guard<std::mutex> l(m_lock);
    if (!m_dispatching) {
        errno = EINVAL;
        return false;
    }
    std::uint32_t before = m_current.currentState;
    bool first = m_reports.empty();
    m_current = status;
    m_reports.push_back(status);
    WriteStatusFileLocked();
    const std::string words = DescribeStatus(status);
    if (words != m_statusSaid) {
        m_statusSaid = words;
        Notify(m_notifySocket, ("STATUS=" + words).c_str());
    }
    if (status.currentState != before || first) {
        if (status.currentState == SERVICE_RUNNING) Notify(m_notifySocket, "READY=1");
        if (status.currentState == SERVICE_STOP_PENDING ||
            (status.currentState == SERVICE_STOPPED && before != SERVICE_STOP_PENDING))
            Notify(m_notifySocket, "STOPPING=1");
    }
    if (status.currentState == SERVICE_STOPPED) m_stopped = true;
    Wake();
    m_changed.notify_all();
    return true;
}

void RealHost::WriteStatusFileLocked() {
    const char* path = std::getenv(kStatusFileVariable);
    if (path == nullptr || *path == '\0') return;
    std::string text;
    const std::size_t from = m_reports.size() > kStatusFileReports ? m_reports.size() - kStatusFileReports : 0;
    for (std::size_t i = from; i < m_reports.size(); ++i) text += FormatStatus(m_reports[i]) + "\n";
    const int error = WriteStatusFile(path, text);
    std::string problem = error == 0 ? "" : std::string("the status file ") + path +
                                                " could not be written: " + std::strerror(error);
    if (problem != m_statusProblem && !problem.empty()) Complain(m_name, problem);
    m_statusProblem = problem;
}

}  // namespace

int StartServiceCtrlDispatcher(const ServiceTableEntry* table) { return Current().Dispatch(table); }

StatusHandle RegisterServiceCtrlHandler(const char* serviceName, ControlHandler handler) {
    return Current().Register(serviceName, handler);
}

bool SetServiceStatus(StatusHandle handle, const ServiceStatus& status) {
    return Current().SetStatus(handle, status);
}

// The release pairs with the acquire in Current, so a thread that sees the new pointer also sees
// the finished object. The host is not owned: it must outlive its installation.
void InstallHost(Host* host) { g_host.store(host, std::memory_order_release); }

void BlockControlSignals() {
    sigset_t set = ControlSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::vector<ServiceStatus> ReportedStatuses() { return TheRealHost().Reports(); }

std::string FormatStatus(const ServiceStatus& s) {
    char line[160];
    std::snprintf(line, sizeof line, "state=%u accepted=%u win32=%u specific=%u check=%u wait=%u",
                  s.currentState, s.controlsAccepted, s.win32ExitCode, s.serviceSpecificExitCode,
                  s.checkPoint, s.waitHint);
    return std::string(line) + " (" + DescribeStatus(s) + ")";
}

const char* StateName(std::uint32_t state) {
    static const char* const kNames[] = {"stopped", "start pending", "stop pending", "running",
                                         "continue pending", "pause pending", "paused"};
    return state >= SERVICE_STOPPED && state <= SERVICE_PAUSED ? kNames[state - 1] : "unknown state";
}

std::string DescribeStatus(const ServiceStatus& s) {
    std::string words = StateName(s.currentState);
    static const std::pair<std::uint32_t, const char*> kControls[] = {
        {SERVICE_ACCEPT_STOP, "stop"},
        {SERVICE_ACCEPT_PAUSE_CONTINUE, "pause"},
        {SERVICE_ACCEPT_SHUTDOWN, "shutdown"},
        {SERVICE_ACCEPT_PARAMCHANGE, "reload"}};
    const char* sep = "; accepts ";
    for (const auto& [bit, name] : kControls) {
        if (!(s.controlsAccepted & bit)) continue;
        words += sep;
        words += name;
        sep = ", ";
    }
    if (s.win32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR)
        words += "; failed with service error " + std::to_string(s.serviceSpecificExitCode);
    else if (s.win32ExitCode != 0)
        words += "; failed with error " + std::to_string(s.win32ExitCode);
    if (s.checkPoint != 0) words += "; step " + std::to_string(s.checkPoint);
    return words;
}

}  // namespace ServiceHost
