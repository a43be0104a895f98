#include "service/ServicePlugInManager.h"

#include "ipcserver/IPCServer.h"
#include "platform/DebugOut.h"
#include "platform/Jobs.h"
#include "platform/WaitEvent.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <new>
#include <strings.h>

using ServiceControl::Service;
using ServiceControl::ServiceState;

namespace {

constexpr std::size_t kValueBuffer = 260;
// How long StartServer waits for the router to serve.
constexpr std::uint32_t kServingWaitMs = 10000;

std::string ErrorText(int error) { return std::strerror(error); }

void EndProcessForHungThread() {
    std::fprintf(stderr, "PlatformPlugInManager: the service-control thread did not end; ending the process\n");
    // _exit does not flush the stdio buffers, so the message is pushed out first.
    std::fflush(stderr);
    _exit(1);
}

}  // namespace

// Requests from any caller to the worker, served in the order they were posted. Each one owns its
// service handle, which closes once the worker is done with it.
struct PlatformPlugInManager::Queue {
    struct Request {
        Action action;
        std::unique_ptr<Service> service;
    };
    std::mutex lock;
    std::condition_variable ready;
    std::deque<Request> requests;
};

// Either leaves a running worker or throws a string literal. The destructor does not run after a
// throw, so nothing here may leave a thread behind on a failing path.
PlatformPlugInManager::PlatformPlugInManager(
    std::function<std::unique_ptr<ServiceControl::ServiceManager>()> open,
    std::function<void(const std::string&)> log, unsigned endWaitMs, std::function<void()> onHang)
    : m_log(std::move(log)), m_queue(std::make_unique<Queue>()), m_endWaitMs(endWaitMs),
      m_onHang(onHang ? std::move(onHang) : EndProcessForHungThread) {
    // Reported when there is no open function, or when it returns null without throwing.
    int error = ENOENT;
    try {
        if (open) m_services = open();
    } catch (const std::system_error& e) {
        error = e.code().value();
    } catch (...) {
        error = EIO;
    }
    if (!m_services) {
        m_log("PlatformPlugInManager: OpenSCManager failed " + ErrorText(error));
        throw "OpenSCManager failed.";
    }
    // Forked last, because the thread uses the queue and the log as soon as it runs.
    m_job = Sorn_Sys::ForkJob(&Thread, this, Sorn_Sys::FJ_HIGHEST);
    if (m_job == 0) {
        m_services.reset();
        m_log("PlatformPlugInManager: CreateThread failed " + ErrorText(errno));
        throw "CreateThread failed.";
    }
}

PlatformPlugInManager::~PlatformPlugInManager() {
    // The queue is first in, first out, so requests posted earlier are carried out before the
    // worker sees this one and returns.
    Post(kStart, nullptr);  // the end request
    if (Sorn_Sys::WaitForForkedJob(m_job, m_endWaitMs) != Sorn_Sys::WFJ_FINISHED) {
        // A thread stuck in a service call cannot be ended on its own.
        m_log("PlatformPlugInManager: the service-control thread did not end");
        m_onHang();
        // Reached only if the hang handler returns, as one passed in by the caller may. The worker
        // still uses this object's members, so they must not be destroyed before it ends.
        Sorn_Sys::WaitForForkedJob(m_job, Sorn_Sys::WaitEvent::WE_INFINITE);
    }
}

unsigned PlatformPlugInManager::Thread(void* self) {
    auto& me = *static_cast<PlatformPlugInManager*>(self);
    for (;;) {
        Queue::Request r;
        {
            std::unique_lock<std::mutex> l(me.m_queue->lock);
            me.m_queue->ready.wait(l, [&] { return !me.m_queue->requests.empty(); });
            r = std::move(me.m_queue->requests.front());
            me.m_queue->requests.pop_front();
        }
        if (r.action == kStart && !r.service) return 0;
        if (!r.service) continue;
        int result = 0;
        switch (r.action) {
        case kStart: result = r.service->Start(); break;
        case kStartKeptRunning: result = r.service->StartKeptRunning(); break;
        case kContinue: result = r.service->Send(ServiceControl::Control::Continue); break;
        case kStop: result = r.service->Send(ServiceControl::Control::Stop); break;
        }
        if (result != 0 && result != EALREADY && result != ESRCH)
            me.m_log("Service request failed for " + r.service->Name() + ": " + ErrorText(result));
        // The handle closes here.
    }
}

void PlatformPlugInManager::Post(Action action, std::unique_ptr<Service> service) {
    {
        std::lock_guard<std::mutex> l(m_queue->lock);
        m_queue->requests.push_back({action, std::move(service)});
    }
    // Notified after the lock is released, so the woken worker does not run straight into a held
    // mutex.
    m_queue->ready.notify_one();
}

// Callers test the handle for null and treat that as failure; the reason is only in the log.
std::unique_ptr<Service> PlatformPlugInManager::GetServiceHandle(const std::string& name) {
    std::unique_ptr<Service> s;
    int error = m_services->Open(name, s);
    if (error == ENOENT) {
        m_log("GetServiceHandle: Service " + name + " is not installed");
    } else if (error != 0) {
        m_log("GetServiceHandle: OpenService " + name + " failed " + ErrorText(error));
        s.reset();
    }
    return s;
}

// The state may be read only after a true result, since callers pass it in uninitialised.
bool PlatformPlugInManager::Query(Service& service, ServiceState& state) {
    int error = service.Query(state);
    if (error != 0) {
        m_log("QueryServiceStatusEx failed " + ErrorText(error));
        return false;
    }
    return true;
}

ServicePlugInManager::ServicePlugInManager(Seams seams) : m_seams(std::move(seams)) {
    auto log = [this](const std::string& line) { Log(line); };
    // Outside the try block on purpose of effect: without the service manager the constructor
    // throws, whereas a configuration that cannot be opened leaves an object whose load, unload
    // and StartServer calls return 1.
    m_platform = std::make_unique<PlatformPlugInManager>(m_seams.openServices, log, m_seams.threadEndWaitMs,
                                                         m_seams.onThreadHang);
    try {
        SornConfig::Seams cs = m_seams.config;
        if (!cs.log) cs.log = log;
        auto config = std::make_unique<SornConfig>(cs);
        if (config->OpenFile(nullptr, true)) m_config = std::move(config);
        m_serverFinished = std::make_unique<Sorn_Sys::WaitEvent>(nullptr, false, false);
    } catch (const std::bad_alloc&) {
        Log("Failed to allocate enough memory: " + ErrorText(ENOMEM));
        m_config.reset();
    } catch (...) {
        Log("An unknown exception occured");
        m_config.reset();
    }
}

ServicePlugInManager::~ServicePlugInManager() {
    // The router first: its shutdown still unloads through this manager.
    StopServer();
    if (m_config) {
        UnloadAll();
        m_config.reset();
    }
    std::vector<std::string> left;
    {
        std::lock_guard<std::mutex> l(m_lock);
        // Swapped out under the lock so that the logging below runs without it.
        left.swap(m_remembered);
    }
    if (!left.empty()) {
        Log("Warning: Num of process(es) not closed properly: " + std::to_string(left.size()));
        for (const std::string& name : left) Log("Item to remove: " + name);
    }
    // The worker's destructor first lets the queued stops run. It is ended here, while m_seams is
    // still alive, because the worker logs through it.
    m_platform.reset();
}

// Called from the worker, the router thread and callers, at times with m_lock held. The log
// function must therefore not call back into a method that takes m_lock, which is not recursive.
void ServicePlugInManager::Log(const std::string& line) {
    if (m_seams.log) m_seams.log(line);
    Sorn_Sys::DebugOut().Report("%s", line.c_str());
}

std::vector<std::string> ServicePlugInManager::Remembered() {
    std::lock_guard<std::mutex> l(m_lock);
    return m_remembered;
}

// A service on its way up counts as running; a paused or stopping one does not, nor does one that
// cannot be opened or queried.
bool ServicePlugInManager::IsRunning(const std::string& name) {
    std::unique_ptr<Service> s = m_platform->GetServiceHandle(name);
    ServiceState state;
    if (!s || !m_platform->Query(*s, state)) return false;
    return state == ServiceState::Running || state == ServiceState::StartPending ||
           state == ServiceState::ContinuePending;
}

int ServicePlugInManager::StartService(const std::string& name, bool keepRunning) {
    Log("Create: " + name);
    std::unique_ptr<Service> s = m_platform->GetServiceHandle(name);
    ServiceState state;
    if (!s || !m_platform->Query(*s, state)) return 1;
    if (state == ServiceState::Stopped || state == ServiceState::StopPending)
        m_platform->Post(keepRunning ? PlatformPlugInManager::kStartKeptRunning : PlatformPlugInManager::kStart,
                         std::move(s));
    else if (state == ServiceState::Paused || state == ServiceState::PausePending)
        m_platform->Post(PlatformPlugInManager::kContinue, std::move(s));
    bool known = false;
    for (const std::string& r : m_remembered) known = known || r == name;
    if (!known) m_remembered.push_back(name);
    return 0;
}

// Leaves m_remembered alone, because UnloadAll calls this while iterating over it; Section removes
// the name afterwards through Forget.
int ServicePlugInManager::StopService(const std::string& name) {
    std::unique_ptr<Service> s = m_platform->GetServiceHandle(name);
    ServiceState state;
    if (!s || !m_platform->Query(*s, state)) return 1;
    if (state == ServiceState::Running || state == ServiceState::StartPending ||
        state == ServiceState::ContinuePending)
        m_platform->Post(PlatformPlugInManager::kStop, std::move(s));
    return 0;
}

void ServicePlugInManager::Forget(const std::string& name) {
    for (auto it = m_remembered.begin(); it != m_remembered.end(); ++it) {
        if (*it == name) {
            m_remembered.erase(it);
            return;
        }
    }
}

int ServicePlugInManager::Section(const char* section, bool load) {
    std::lock_guard<std::mutex> l(m_lock);
    char value[kValueBuffer];
    if (!m_config || !m_config->GetFirstValue(section, value, sizeof value)) return 1;
    int result = 0;
    do {
        const std::string name = value;
        if (load) {
            if (IsRunning(name)) {
                result = 6;
            } else {
                Log("Loading " + name);
                // A driver that fails is started again; the engine is
                // started on demand by the router.
                const bool driver = std::strcmp(section, SornConfig::kDeviceDriver) == 0;
                result = StartService(name, driver) == 0 ? 0 : 2;
            }
        } else {
            Log("Unloading " + name);
            if (StopService(name) == 0) {
                Forget(name);
                result = 0;
            } else {
                result = 1;
            }
        }
        if (name.empty() && result != 0) result = 1;
    } while (m_config->GetNextValue(value, sizeof value));
    return result;
}

int ServicePlugInManager::LoadDeviceDrivers() { return Section(SornConfig::kDeviceDriver, true); }
int ServicePlugInManager::UnloadDeviceDrivers() { return Section(SornConfig::kDeviceDriver, false); }
int ServicePlugInManager::LoadEngine() { return Section(SornConfig::kEngine, true); }
int ServicePlugInManager::UnloadEngine() { return Section(SornConfig::kEngine, false); }

// Appends to the caller's list without clearing it, and drops names that no longer run from
// m_remembered on the way. After an exception the list may hold part of the names.
int ServicePlugInManager::GetLoadedItems(std::vector<std::string>& out) {
    std::lock_guard<std::mutex> l(m_lock);
    try {
        for (auto it = m_remembered.begin(); it != m_remembered.end();) {
            if (IsRunning(*it)) {
                Log("Item loaded: " + *it);
                out.push_back(*it);
                ++it;
            } else {
                // erase returns the next element, so the iterator is advanced only in the other
                // branch.
                it = m_remembered.erase(it);
            }
        }
        return 0;
    } catch (const std::bad_alloc&) {
        Log("Failed to allocate enough memory");
    } catch (...) {
        Log("An exception occurred.");
    }
    return 1;
}

// One name per line, each ending in a newline. An empty text means either that nothing runs or
// that an exception was caught.
std::string ServicePlugInManager::GetLoadedItemsText() {
    std::lock_guard<std::mutex> l(m_lock);
    try {
        std::string text;
        for (auto it = m_remembered.begin(); it != m_remembered.end();) {
            if (IsRunning(*it)) {
                text += *it + "\n";
                ++it;
            } else {
                it = m_remembered.erase(it);
            }
        }
        return text;
    } catch (const std::bad_alloc&) {
        Log("Failed to allocate enough memory");
    } catch (...) {
        Log("An exception occurred.");
    }
    return {};
}

int ServicePlugInManager::UnloadAll() {
    std::lock_guard<std::mutex> l(m_lock);
    for (const std::string& name : m_remembered)
        if (!name.empty()) StopService(name);
    // Cleared even where a stop could not be requested, so a second call does not try those names
    // again.
    m_remembered.clear();
    return 0;
}

// A missing configuration, a null name, a refusal by the configuration and an exception all come
// back as 1.
int ServicePlugInManager::AddDeviceDriver(const char* service) {
    std::lock_guard<std::mutex> l(m_lock);
    try {
        return m_config && service != nullptr && m_config->AddItem(SornConfig::kDeviceDriver, service) ? 0 : 1;
    } catch (...) {
        return 1;
    }
}

int ServicePlugInManager::RemoveDeviceDriver(const char* service) {
    std::lock_guard<std::mutex> l(m_lock);
    try {
        return m_config && service != nullptr && m_config->RemoveItem(SornConfig::kDeviceDriver, service) ? 0 : 1;
    } catch (...) {
        return 1;
    }
}

unsigned ServicePlugInManager::ServerThread(void* self) {
    auto& me = *static_cast<ServicePlugInManager*>(self);
    // Holds this thread for as long as the router runs; the event after it tells the service main
    // that the router has ended, whether by StopServer or by itself.
    me.m_server->Start();
    me.Log("ServerThread finished!");
    me.m_serverFinished->Signal();
    return 0;
}

int ServicePlugInManager::StartServer(Sorn_Sys::WaitEvent** finished) {
    // Only the service main starts and stops the router; the lock is not
    // held here, since the router calls back into this manager.
    if (m_server || !m_config || !m_serverFinished) return 1;
    try {
        m_server = m_seams.makeServer ? m_seams.makeServer(this) : std::make_unique<IPCServer>(this);
    } catch (...) {
        m_server.reset();
    }
    if (!m_server) return 1;
    if (m_serverJob == 0) {
        m_serverJob = Sorn_Sys::ForkJob(&ServerThread, this, Sorn_Sys::FJ_ABOVE_NORMAL);
        if (m_serverJob == 0) {
            Log("Failed to create server thread");
            m_server.reset();
            return 1;
        }
    }
    if (finished != nullptr) *finished = m_serverFinished.get();
    // The service reports running (and a service manager hears READY=1) once
    // this returns: let that mean clients can reach the router. A router that
    // cannot make its server is a failed start, not a running service.
    if (!m_server->WaitServing(kServingWaitMs)) {
        Log("The router could not make its server");
        StopServer();
        return 3;
    }
    return 0;
}

bool ServicePlugInManager::ReloadConfiguration() {
    std::lock_guard<std::mutex> l(m_lock);
    try {
        SornConfig::Seams cs = m_seams.config;
        if (!cs.log) cs.log = [this](const std::string& line) { Log(line); };
        auto config = std::make_unique<SornConfig>(cs);
        if (!config->OpenFile(nullptr, true)) return false;
        m_config = std::move(config);
        return true;
    } catch (...) {
        Log("An unknown exception occured");
        return false;
    }
}

int ServicePlugInManager::StopServer() {
    if (!m_server) return 0;
    // Called without m_lock, since the router unloads through this manager while shutting down and
    // would otherwise block on it.
    m_server->Shutdown();
    if (Sorn_Sys::WaitForForkedJob(m_serverJob, Sorn_Sys::WaitEvent::WE_INFINITE) != Sorn_Sys::WFJ_FINISHED)
        Sorn_Sys::KillJob(m_serverJob);
    m_serverJob = 0;
    // Released only after the wait, because ServerThread works on this object until Start returns.
    m_server.reset();
    return 0;
}
