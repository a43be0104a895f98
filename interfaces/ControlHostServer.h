// A host program's announcement: controllers that learn of it connect, and
// each connection becomes a pipe handed to the host callback.
#pragma once

#include "interfaces/InterfaceObject.h"
#include "interfaces/Sorn_Interfaces.h"
#include "interfaces/ControlHostPipe.h"
#include "interfaces/internal/CallbackGate.h"

#include <cstdint>
#include <mutex>
#include <set>
#include <string>

namespace General {
class TimeOutManager;
}

namespace Sorn_Interfaces {

class ControlHostServer final : public InterfaceObject {
public:
    ControlHostServer(const char* name, const char* version, General::TimeOutManager& timeout);

    Sorn_IControlHostServer1_1* Table() { return &m_table; }

    void Close() override;

    // A host end went: its controller may connect again.
    static void PipeGone(Sorn_IControlHostServer1_1* server, std::uint16_t peer);

    CallbackGate<HostCallbacks>& Gate() { return m_callbacks; }

private:
    // Table entries.
    void Release();
    void SetHostCallback(Sorn_TControlHostCallback1_1 fn, void* context);
    Sorn_TStatus1 Start(std::uint32_t timeoutMs);

    static void OnConnect(const IPCMessageHeader* header, IIPCStream* stream, void* context);

    Sorn_IControlHostServer1_1 m_table{};
    std::string m_name;
    std::string m_version;
    CallbackGate<HostCallbacks> m_callbacks;
    std::mutex m_peerMutex;
    std::set<std::uint16_t> m_peers;  // controller ends that have a host end here
};

}  // namespace Sorn_Interfaces
