/*
 * Plays a service manager from a map of scripted states, without starting processes. Open hands
 * out a ScriptedService that holds just a name and a reference to its manager, and passes its
 * calls back to Query and Request, so the manager must outlive its handles. One mutex guards the
 * map and the request log. States change only through Install, SetState and Request, not with
 * time.
 */
#include "servicecontrol/ScriptedServiceManager.h"

#include <cerrno>
#include <cstring>

namespace ServiceControl {

namespace {

class ScriptedService final : public Service {
public:
    ScriptedService(ScriptedServiceManager& owner, std::string name) : m_owner(owner), m_name(std::move(name)) {}
    const std::string& Name() const override { return m_name; }
    int Query(ServiceState& state) override { return m_owner.Query(m_name, state); }
    int Start() override { return m_owner.Request(m_name, "start"); }
    int Send(Control control) override {
        return m_owner.Request(m_name, control == Control::Stop    ? "stop"
                                       : control == Control::Pause ? "pause"
                                                                   : "continue");
    }

private:
    ScriptedServiceManager& m_owner;
    std::string m_name;
};

}  // namespace

void ScriptedServiceManager::Install(const std::string& name) { Install(name, Script{}); }

void ScriptedServiceManager::Install(const std::string& name, Script script) {
    std::lock_guard<std::mutex> l(m_lock);
    m_services[name] = script;
}

void ScriptedServiceManager::SetState(const std::string& name, ServiceState state) {
    std::lock_guard<std::mutex> l(m_lock);
    // Indexing creates a missing entry, so this also installs an unknown name with the default
    // script.
    m_services[name].state = state;
}

ServiceState ScriptedServiceManager::State(const std::string& name) {
    std::lock_guard<std::mutex> l(m_lock);
    auto it = m_services.find(name);
    // An unknown name counts as Stopped here, whereas Query gives ENOENT.
    return it == m_services.end() ? ServiceState::Stopped : it->second.state;
}

std::vector<std::string> ScriptedServiceManager::Requests() {
    std::lock_guard<std::mutex> l(m_lock);
    return m_requests;
}

int ScriptedServiceManager::Open(const std::string& name, std::unique_ptr<Service>& out) {
    if (!ValidServiceName(name)) return EINVAL;
    std::lock_guard<std::mutex> l(m_lock);
    auto it = m_services.find(name);
    if (it == m_services.end()) return ENOENT;
    if (it->second.openError != 0) return it->second.openError;
    out = std::make_unique<ScriptedService>(*this, name);
    return 0;
}

int ScriptedServiceManager::Query(const std::string& name, ServiceState& state) {
    std::lock_guard<std::mutex> l(m_lock);
    auto it = m_services.find(name);
    if (it == m_services.end()) return ENOENT;
    if (it->second.queryError != 0) return it->second.queryError;
    state = it->second.state;
    return 0;
}

int ScriptedServiceManager::Request(const std::string& name, const char* what) {
    std::string request = std::string(what) + " " + name;
    // The mutex is not recursive, so calling this before taking it lets the callback use SetState
    // or Requests without deadlock.
    if (onRequest) onRequest(request);
    std::lock_guard<std::mutex> l(m_lock);
    // Logged before the checks, so requests that fail are recorded too.
    m_requests.push_back(request);
    auto it = m_services.find(name);
    if (it == m_services.end()) return ENOENT;
    Script& s = it->second;
    if (s.requestError != 0) return s.requestError;
    // With the default script a start leaves StartPending until SetState moves it on. Pause has no
    // scripted outcome.
    if (std::strcmp(what, "start") == 0) s.state = s.afterStart;
    else if (std::strcmp(what, "stop") == 0) s.state = s.afterStop;
    else if (std::strcmp(what, "continue") == 0) s.state = s.afterContinue;
    else s.state = ServiceState::PausePending;
    return 0;
}

}  // namespace ServiceControl
