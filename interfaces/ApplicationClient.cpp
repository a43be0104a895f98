/*
 * Links one connected peer to the engine: messages that come in end as callbacks, and calls made
 * through a function table go out as messages. The constructor fills the table, registers the
 * handlers and then starts to connect, in that order, so that neither a call nor a message finds a
 * gap. The handler for time requests reads its payload at once and leaves the callback to a posted
 * job, which finds it in m_callbacks. SetCallbacks fills that gate and Close empties it. Accept
 * collects the peer's hello and, through AwaitHello, enables dispatch.
 */
#include "interfaces/ApplicationClient.h"

#include "general/TimeOutManager.h"
#include "interfaces/DeviceCommandStream.h"
#include "interfaces/EngineServer.h"
#include "interfaces/Framing.h"
#include "interfaces/InfoObject.h"
#include "interfaces/Thunk.h"
#include "interfaces/internal/ClientCommon.h"

#include <array>

namespace Sorn_Interfaces {

namespace {

// The request messages that carry only a fixed payload.
constexpr std::uint32_t kRequests[] = {MT_SetTime, MT_GetTime, MT_GetEndOfTime, MT_Freeze, MT_Suspend, MT_SetSpeed};

}  // namespace

ApplicationClient* ApplicationClient::Create(std::uint16_t module, Sorn_IEngineServer1_1* server,
                                             const std::string& serverName, const std::string& serverVersion) {
    return new ApplicationClient(module, server, serverName, serverVersion);
}

ApplicationClient::ApplicationClient(std::uint16_t module, Sorn_IEngineServer1_1* server,
                                     const std::string& serverName, const std::string& serverVersion)
    : InterfaceObject(StatusForm::V1_0), m_server(server) {
    AttachClient();
    if (Info()) Info()->SetOwnIdentity("ApplicationClient", serverName.c_str(), serverVersion.c_str());
    m_table.Release = Thunk<&ApplicationClient::Release, Sorn_IApplicationClient1_1>;
    m_table.Accept = Thunk<&ApplicationClient::Accept, Sorn_IApplicationClient1_1>;
    m_table.Info = Info() ? Info()->Table() : nullptr;
    m_table.SetCallbacks = Thunk<&ApplicationClient::SetCallbacks, Sorn_IApplicationClient1_1>;
    m_table.Read = Thunk<&ApplicationClient::Read, Sorn_IApplicationClient1_1>;
    m_table.ReplyTime = Thunk<&ApplicationClient::ReplyTime, Sorn_IApplicationClient1_1>;
    m_table.ReplyEndOfTime = Thunk<&ApplicationClient::ReplyEndOfTime, Sorn_IApplicationClient1_1>;
    PublishTable(&m_table);
    if (GetStatus() == StatusCode::Ok) {
        // A failed attach skips the handlers and the connect; the object still exists, with the
        // failure in its status.
        RegisterHandler(MT_Script, &ApplicationClient::OnScript, this);
        for (std::uint32_t type : kRequests) RegisterHandler(type, &ApplicationClient::OnRequest, this);
        ConnectAccepting(CK_Client, module);
    }
    EndConstruction();
}

void ApplicationClient::OnConnected() {
    EngineServer::DeliverClient(m_server, &m_table);
    InterfaceObject::OnConnected();
}

void ApplicationClient::OnConnectFailed(StatusCode status) {
    InterfaceObject::OnConnectFailed(status);
    Close();
}

void ApplicationClient::Close() {
    // Emptying the gate first means a job still in the queue finds no callback while the base
    // class closes.
    m_callbacks.Clear();
    InterfaceObject::Close();
}

// Nothing is deleted here, as the call through the table is still inside the object; the memory
// goes later, once no use is left.
void ApplicationClient::Release() { Close(); }

Sorn_TStatus1 ApplicationClient::Accept(const char*, const char*, std::uint16_t* space, std::uint64_t* epoch,
                                        std::uint32_t timeoutMs) {
    if (!space || !epoch) return Sorn_Status_InvalidParameters;
    UseGuard use(*this);
    if (!use) return Sorn_Status_NotAvailable;
    // From here on a failure leaves both outputs at zero; the returns above do not touch them.
    General::TimeOutManager timeout(timeoutMs);
    *space = 0;
    *epoch = 0;
    // The ten bytes are a 16-bit space at offset 0 and a 64-bit epoch at offset 2.
    std::uint8_t hello[10] = {};
    const StatusCode st = AwaitHello(*this, MT_EngineRequest, sizeof hello, hello, timeout);
    if (st != StatusCode::Ok) return ToPublic(st);
    *space = GetU16(hello);
    *epoch = GetU64(hello + 2);
    return Sorn_Status_OK;
}

void ApplicationClient::SetCallbacks(Sorn_TScriptCallback1_1 script, void* scriptContext,
                                     Sorn_TSetTimeCallback1_1 setTime, void* setTimeContext,
                                     Sorn_TGetTimeCallback1_1 getTime, void* getTimeContext,
                                     Sorn_TGetEndOfTimeCallback1_1 getEndOfTime, void* getEndOfTimeContext,
                                     Sorn_TFreezeCallback1_1 freeze, void* freezeContext,
                                     Sorn_TSuspendCallback1_1 suspend, void* suspendContext,
                                     Sorn_TSetSpeedCallback1_1 setSpeed, void* setSpeedContext) {
    UseGuard use(*this);
    if (!use) return;
    // The set is replaced as a whole: a null passed here drops the callback set before, so
    // changing one means passing the other six again.
    m_callbacks.Set(Callbacks{script, scriptContext, setTime, setTimeContext, getTime, getTimeContext,
                              getEndOfTime, getEndOfTimeContext, freeze, freezeContext, suspend, suspendContext,
                              setSpeed, setSpeedContext});
}

Sorn_TStatus1 ApplicationClient::Read(Sorn_IStreamIn1_1* stream, void* buffer, std::uint32_t size,
                                      std::uint32_t* read, std::uint32_t timeoutMs) {
    if (read) *read = 0;
    if (!stream || !buffer) return Sorn_Status_InvalidParameters;
    UseGuard use(*this);
    if (!use) return Sorn_Status_NotAvailable;
    return ToPublic(ReadFromStream(stream, buffer, size, read, timeoutMs));
}

// Both reply calls come here and differ in the message type alone. No pending request is looked
// for, so a reply goes out even if nobody asked.
Sorn_TStatus1 ApplicationClient::SendTime(std::uint32_t type, std::uint64_t time, std::uint32_t timeoutMs) {
    General::TimeOutManager timeout(timeoutMs);
    UseGuard use(*this);
    if (!use) return Sorn_Status_NotAvailable;
    std::uint8_t payload[8];
    PutU64(payload, time);
    return ToPublic(SendAndClose(*this, type, payload, timeout));
}

void ApplicationClient::OnScript(const IPCMessageHeader* header, IIPCStream* stream, void* context) {
    auto* self = static_cast<ApplicationClient*>(context);
    HandleScript(*self, self->m_callbacks, *header, stream);
}

void ApplicationClient::OnRequest(const IPCMessageHeader* header, IIPCStream* stream, void* context) {
    auto* self = static_cast<ApplicationClient*>(context);
    const std::uint32_t type = header->MsgType;
    // Eight bytes hold the longest payload used below, a 64-bit time; a shorter one leaves the
    // rest at zero.
    std::array<std::uint8_t, 8> p{};
    const StatusCode st = ReadPayload(*header, stream, type, p.data());
    // Closed on success and failure alike; the job needs just the copy in p, not the stream.
    stream->Close(false);
    if (st != StatusCode::Ok) return;  // dropped without a callback
    // The captures are copies because this frame is gone when the job runs. Naming self as the
    // job's object lets Retire drop the job before the object is deleted.
    self->PostJob(MakeJob(self, [self, type, p] {
        self->m_callbacks.Run([&](const Callbacks& c) {
            switch (type) {
                case MT_SetTime:
                    if (!c.setTime) return false;
                    c.setTime(GetU64(p.data()), c.setTimeContext);
                    return true;
                case MT_GetTime:
                    if (!c.getTime) return false;
                    c.getTime(c.getTimeContext);
                    return true;
                case MT_GetEndOfTime:
                    if (!c.getEndOfTime) return false;
                    c.getEndOfTime(c.getEndOfTimeContext);
                    return true;
                case MT_Freeze:
                    if (!c.freeze) return false;
                    c.freeze(p[0], c.freezeContext);
                    return true;
                case MT_Suspend:
                    if (!c.suspend) return false;
                    c.suspend(p[0], c.suspendContext);
                    return true;
                case MT_SetSpeed:
                    if (!c.setSpeed) return false;
                    c.setSpeed(GetU16(p.data()), GetU16(p.data() + 2), c.setSpeedContext);
                    return true;
                default:
                    // Reached only if a type is added to kRequests without a case here.
                    return false;
            }
        });
    }));
}

}  // namespace Sorn_Interfaces
