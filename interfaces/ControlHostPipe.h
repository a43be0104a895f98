// One end of a control-host pipe: the controller end belongs to a control
// host list, the host end to a control host server. Both exchange whole byte
// messages once their identity handshake is done and they are started.
#pragma once

#include "general/TimeOutManager.h"
#include "interfaces/InterfaceObject.h"
#include "interfaces/Sorn_Interfaces.h"
#include "interfaces/internal/CallbackGate.h"
#include "interfaces/internal/Pinned.h"

#include <cstdint>
#include <mutex>
#include <string>

namespace Sorn_Interfaces {

// The host callback of a list or a server.
struct HostCallbacks {
    Sorn_TControlHostCallback1_1 host = nullptr;
    void* hostContext = nullptr;
};

class ControlHostPipe final : public InterfaceObject {
public:
    // A controller end that connects to the host `module` on behalf of
    // `list`; the handshake runs on from here.
    static ControlHostPipe* CreateController(std::uint16_t module, Sorn_IControlHostList1_1* list,
                                             const std::string& name, const std::string& version);
    // A host end that answers the controller end `module` for `server`.
    static ControlHostPipe* CreateHost(std::uint16_t module, Sorn_IControlHostServer1_1* server,
                                       const std::string& name, const std::string& version);

    Sorn_IControlHost1_1* Table() { return &m_table; }
    std::uint16_t Peer() const { return m_peer; }

    void Close() override;
    void OnConnected() override;
    void OnConnectFailed(StatusCode status) override;

    // The list or server lets go of the pipe (it lives on).
    void ForgetOwner();
    // A controller end whose handshake outlived its deadline.
    bool HandshakeExpired() { return m_handshake.GetTimeLeft() == 0; }

    // The longest a send pauses after each message: about ten messages a
    // second per pipe.
    static constexpr std::uint32_t kPauseMs = 100;

private:
    ControlHostPipe(bool controller, std::uint16_t module, void* owner, const std::string& name,
                    const std::string& version);

    struct Callbacks {
        Sorn_TControlHostDataCallback1_1 data = nullptr;
        void* dataContext = nullptr;
    };

    // Table entries.
    void Release();
    void SetDataCallback(Sorn_TControlHostDataCallback1_1 fn, void* context);
    Sorn_TStatus1 Start(std::uint32_t timeoutMs);
    Sorn_TStatus1 Send(const void* data, std::uint32_t size, std::uint32_t timeoutMs);
    Sorn_TStatus1 Read(Sorn_IStreamIn1_1* stream, void* buffer, std::uint32_t size, std::uint32_t* read,
                       std::uint32_t timeoutMs);

    static void OnData(const IPCMessageHeader* header, IIPCStream* stream, void* context);
    // Takes the owner away under the pointer lock; a controller end also
    // leaves its list's map.
    void LeaveOwner();
    void HandOver();

    Sorn_IControlHost1_1 m_table{};
    const bool m_controller;
    const std::uint16_t m_peer;
    General::TimeOutManager m_handshake{5000};  // the whole identity handshake

    std::mutex m_pointerMutex;
    Sorn_IControlHostList1_1* m_list = nullptr;      // controller end; looked up when used
    Sorn_IControlHostServer1_1* m_server = nullptr;  // host end; looked up when used

    CallbackGate<Callbacks> m_callbacks;
};

// On the worker: the pipe goes to the host callback of the list or server
// that `owner` is the table of (pinned by it, so that it may be gone); a pipe
// that no callback takes is released.
template <class Owner, class OwnerTable>
void HandPipeTo(OwnerTable* owner, ControlHostPipe* pipe) {
    bool taken = false;
    if (Pinned<Owner> self{owner}; self && self->AddUse()) {
        taken = self->Gate().Run([pipe](const HostCallbacks& c) {
            if (!c.host) return false;
            c.host(pipe->Table(), c.hostContext);
            return true;
        });
        self->ReleaseUse();
    }
    if (!taken) pipe->Table()->Release(pipe->Table());
}

}  // namespace Sorn_Interfaces
