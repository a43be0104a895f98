/*
 * Plays the service host inside a test process: its constructor makes it the installed host, so
 * the free calls of the service code land here. A service main runs either on a thread begun by
 * Start or directly in Dispatch, and its Register and SetStatus calls store the handler and the
 * reports under one lock. Control and WaitForState let the test drive the service and watch it.
 * Service code is called with the lock released, since it calls back into this object.
 */
#include "servicehost/FakeServiceHost.h"

#include <cerrno>
#include <chrono>

namespace ServiceHost {

namespace {
constexpr StatusHandle kFakeHandle = 0xFA4E;
}

FakeServiceHost::FakeServiceHost() { InstallHost(this); }

FakeServiceHost::~FakeServiceHost() {
    // Join comes first, so that a service main still running keeps finding this host and its
    // members.
    Join();
    InstallHost(nullptr);
}

int FakeServiceHost::Dispatch(const ServiceTableEntry* table) {
    if (table == nullptr || table[0].serviceName == nullptr || table[0].serviceMain == nullptr) return EINVAL;
    {
        std::lock_guard<std::mutex> l(m_lock);
        // Recorded before dispatchError is looked at, so a refused dispatch still appears in
        // DispatchedNames.
        m_dispatched.push_back(table[0].serviceName);
        if (dispatchError != 0) return dispatchError;
        m_name = table[0].serviceName;
    }
    std::string name = table[0].serviceName;
    char* argv[] = {name.data(), nullptr};
    table[0].serviceMain(1, argv);
    return 0;
}

StatusHandle FakeServiceHost::Register(const char* serviceName, ControlHandler handler) {
    std::lock_guard<std::mutex> l(m_lock);
    if (registerError != 0) {
        errno = registerError;
        return 0;
    }
    if (serviceName == nullptr || m_name != serviceName || handler == nullptr) {
        errno = ENOENT;
        return 0;
    }
    m_handler = handler;
    m_changed.notify_all();
    return kFakeHandle;
}

bool FakeServiceHost::SetStatus(StatusHandle handle, const ServiceStatus& status) {
    std::lock_guard<std::mutex> l(m_lock);
    // setStatusError hits every report and takes precedence; failStatusState alone fails just the
    // one state, with EIO. Failed reports are not stored.
    if (setStatusError != 0 || (failStatusState != 0 && status.currentState == failStatusState)) {
        errno = setStatusError != 0 ? setStatusError : EIO;
        return false;
    }
    if (handle != kFakeHandle || status.currentState < SERVICE_STOPPED || status.currentState > SERVICE_PAUSED) {
        errno = EINVAL;
        return false;
    }
    m_statuses.push_back(status);
    m_changed.notify_all();
    return true;
}

void FakeServiceHost::Start(const char* serviceName, ServiceMainFunction serviceMain) {
    // Assigning to a std::thread that is still joinable ends the program, so an earlier run is
    // waited for first.
    Join();
    {
        std::lock_guard<std::mutex> l(m_lock);
        m_name = serviceName;
    }
    m_main = std::thread([name = std::string(serviceName), serviceMain]() mutable {
        char* argv[] = {name.data(), nullptr};
        serviceMain(1, argv);
    });
}

bool FakeServiceHost::Control(std::uint32_t control) {
    ControlHandler handler;
    {
        std::lock_guard<std::mutex> l(m_lock);
        handler = m_handler;
    }
    if (handler == nullptr) return false;
    handler(control);
    return true;
}

bool FakeServiceHost::WaitForState(std::uint32_t state, unsigned patienceMs) {
    std::unique_lock<std::mutex> l(m_lock);
    // Searches all reports so far, so a state that the service has already left still counts.
    return m_changed.wait_for(l, std::chrono::milliseconds(patienceMs), [&] {
        for (const ServiceStatus& s : m_statuses)
            if (s.currentState == state) return true;
        return false;
    });
}

void FakeServiceHost::Join() {
    if (m_main.joinable()) m_main.join();
}

std::vector<ServiceStatus> FakeServiceHost::Statuses() {
    std::lock_guard<std::mutex> l(m_lock);
    return m_statuses;
}

std::vector<std::string> FakeServiceHost::DispatchedNames() {
    std::lock_guard<std::mutex> l(m_lock);
    return m_dispatched;
}

bool FakeServiceHost::HandlerRegistered() {
    std::lock_guard<std::mutex> l(m_lock);
    return m_handler != nullptr;
}

}  // namespace ServiceHost
