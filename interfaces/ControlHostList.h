// A controller's list of control hosts: it learns the announced hosts from
// the router (its queries, and every host that starts later) and connects one
// pipe to each, handed to the host callback.
#pragma once

#include "interfaces/InterfaceObject.h"
#include "interfaces/Sorn_Interfaces.h"
#include "interfaces/ControlHostPipe.h"
#include "interfaces/internal/CallbackGate.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace General {
class TimeOutManager;
}

namespace Sorn_Interfaces {

class ControlHostList final : public InterfaceObject {
public:
    ControlHostList(const char* name, const char* version, General::TimeOutManager& timeout);

    Sorn_IControlHostList1_1* Table() { return &m_table; }

    void Close() override;

    // What the controller ends ask of their list (found by its table, which
    // may be gone). Enter: a started pipe counts as the host's; false when
    // the list no longer holds its entry. Leave: the entry goes when it is
    // this pipe's or still empty.
    static bool Enter(Sorn_IControlHostList1_1* list, ControlHostPipe* pipe);
    static void Leave(Sorn_IControlHostList1_1* list, ControlHostPipe* pipe);

    CallbackGate<HostCallbacks>& Gate() { return m_callbacks; }

private:
    // Table entries.
    void Release();
    void SetHostCallback(Sorn_TControlHostCallback1_1 fn, void* context);
    Sorn_TStatus1 QueryControlHosts(std::uint32_t timeoutMs);

    static void OnHosts(const IPCMessageHeader* header, IIPCStream* stream, void* context);
    void ConnectHost(std::uint16_t module);
    // Lets go of every pipe without closing it.
    void ForgetPipes();

    struct Entry {
        ControlHostPipe* pipe = nullptr;  // null while the pipe is being made
        bool started = false;
    };

    Sorn_IControlHostList1_1 m_table{};
    std::string m_name;
    std::string m_version;
    CallbackGate<HostCallbacks> m_callbacks;
    std::mutex m_mapMutex;
    std::map<std::uint16_t, Entry> m_hosts;  // by host module
};

}  // namespace Sorn_Interfaces
