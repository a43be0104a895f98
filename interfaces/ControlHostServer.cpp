/*
 * Accepts connect messages from controllers and builds one host pipe for each controller module.
 * Start announces the server and turns on dispatch; OnConnect then checks each message, records
 * the module in m_peers and creates the pipe, which later reaches the host callback. The callback
 * should be set before Start, because a pipe that finds none at hand-over is released. The server
 * keeps only module ids, not pipes, and a closing pipe gives its id back through PipeGone.
 */
#include "interfaces/ControlHostServer.h"

#include "general/TimeOutManager.h"
#include "interfaces/ControlHostPipe.h"
#include "interfaces/Framing.h"
#include "interfaces/InfoObject.h"
#include "interfaces/Openers.h"
#include "interfaces/Thunk.h"

namespace Sorn_Interfaces {

SORN_REGISTER_OPENER(OpenKind::ControlHostServer, (&OpenObject<ControlHostServer, Sorn_IControlHostServer1_1>));

ControlHostServer::ControlHostServer(const char* name, const char* version, General::TimeOutManager& timeout)
    : InterfaceObject(StatusForm::V1_1), m_name(name ? name : ""), m_version(version ? version : "") {
    AttachClient();
    m_table.Release = Thunk<&ControlHostServer::Release, Sorn_IControlHostServer1_1>;
    m_table.Info = Info() ? Info()->Table() : nullptr;
    m_table.SetHostCallback = Thunk<&ControlHostServer::SetHostCallback, Sorn_IControlHostServer1_1>;
    m_table.Start = Thunk<&ControlHostServer::Start, Sorn_IControlHostServer1_1>;
    PublishTable(&m_table);
    if (GetStatus() == StatusCode::Ok) {
        RegisterHandler(MT_Connect, &ControlHostServer::OnConnect, this);
        ConnectToRouter(CT_ControlHostServer, timeout);
    }
    // Delivery stays off until Start: connects wait in the queue.
    EndConstruction();
}

void ControlHostServer::Close() {
    m_callbacks.Clear();
    InterfaceObject::Close();
}

void ControlHostServer::Release() {
    m_callbacks.ClearAndWait();
    Close();
}

void ControlHostServer::SetHostCallback(Sorn_TControlHostCallback1_1 fn, void* context) {
    UseGuard use(*this);
    if (!use) return;
    m_callbacks.Set(HostCallbacks{fn, context});
}

Sorn_TStatus1 ControlHostServer::Start(std::uint32_t timeoutMs) {
    General::TimeOutManager timeout(timeoutMs);
    UseGuard use(*this);
    if (!use) return Sorn_Status_NotAvailable;
    const std::uint8_t announce = 0;
    const StatusCode st = SendAndClose(*this, MT_ControlHostAnnounce, &announce, timeout);
    // Connects already queued are delivered even if the announcement failed; the caller still gets
    // the announcement's status.
    EnableDispatch();  // whatever the announcement gave
    return ToPublic(st);
}

void ControlHostServer::OnConnect(const IPCMessageHeader* header, IIPCStream* stream, void* context) {
    auto* self = static_cast<ControlHostServer*>(context);
    std::uint8_t payload[3] = {};
    const StatusCode st = ReadPayload(*header, stream, MT_Connect, payload);
    // The writer's id is read before Close, while the stream is still usable.
    const std::uint16_t writer = stream->GetWriterModule();
    stream->Close(false);
    // Byte 0 of the payload is the connection kind and bytes 1 and 2 are the module id, which must
    // match both the header's source and the stream's writer.
    const std::uint16_t module = GetU16(payload + 1);
    // Only a controller end that names itself, and one pipe per controller
    // end: a repeated connect would make another module for the same peer.
    if (st != StatusCode::Ok || payload[0] != CK_ControlHost || module == 0 || module == kRouterModuleId ||
        module != header->Src || module != writer)
        return;
    try {
        {
            std::lock_guard<std::mutex> lock(self->m_peerMutex);
            if (!self->m_peers.insert(module).second) return;
        }
        // Runs outside the peer lock: closing a failed pipe calls PipeGone, which takes the same
        // non-recursive mutex and would deadlock.
        ControlHostPipe* pipe = ControlHostPipe::CreateHost(module, &self->m_table, self->m_name, self->m_version);
        if (pipe->GetStatus() != StatusCode::Ok) pipe->Close();
    } catch (...) {
        // Swallowed: the controller's handshake fails by its deadline.
        std::lock_guard<std::mutex> lock(self->m_peerMutex);
        // Lets the module connect again. If the insert itself threw, there is nothing to erase and
        // this has no effect.
        self->m_peers.erase(module);
    }
}

// Takes the table because a pipe may outlive its server; when the lookup fails there is no set
// left to update.
void ControlHostServer::PipeGone(Sorn_IControlHostServer1_1* server, std::uint16_t peer) {
    Pinned<ControlHostServer> self(server);
    if (!self) return;
    std::lock_guard<std::mutex> lock(self->m_peerMutex);
    self->m_peers.erase(peer);
}

}  // namespace Sorn_Interfaces
