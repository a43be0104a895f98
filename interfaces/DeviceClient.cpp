/*
 * Serves one device's connection through a function table whose entries forward to the methods
 * here. The constructor fills the table, registers the script handler and starts the accepting
 * handshake; OnConnected then hands the table to the engine server, while OnConnectFailed closes
 * the object. A command starts in BeginCommand, which opens a message and wraps it in an
 * OutStream; Write fills it and the stream's own Send delivers it. Scripts arrive in OnScript,
 * which passes them on together with the stored callbacks.
 */
#include "interfaces/DeviceClient.h"

#include "general/TimeOutManager.h"
#include "interfaces/DeviceCommandStream.h"
#include "interfaces/EngineServer.h"
#include "interfaces/Framing.h"
#include "interfaces/InfoObject.h"
#include "interfaces/Thunk.h"
#include "interfaces/internal/ClientCommon.h"

namespace Sorn_Interfaces {

DeviceClient* DeviceClient::Create(std::uint16_t module, Sorn_IEngineServer1_1* server,
                                   const std::string& serverName, const std::string& serverVersion) {
    return new DeviceClient(module, server, serverName, serverVersion);
}

DeviceClient::DeviceClient(std::uint16_t module, Sorn_IEngineServer1_1* server, const std::string& serverName,
                           const std::string& serverVersion)
    : InterfaceObject(StatusForm::V1_0), m_server(server) {
    AttachClient();
    if (Info()) Info()->SetOwnIdentity("DeviceClient", serverName.c_str(), serverVersion.c_str());
    m_table.Release = Thunk<&DeviceClient::Release, Sorn_IDeviceClient1_1>;
    m_table.Accept = Thunk<&DeviceClient::Accept, Sorn_IDeviceClient1_1>;
    // Null when there is no info object, so users of the table must test this entry.
    m_table.Info = Info() ? Info()->Table() : nullptr;
    m_table.SetCallbacks = Thunk<&DeviceClient::SetCallbacks, Sorn_IDeviceClient1_1>;
    m_table.Read = Thunk<&DeviceClient::Read, Sorn_IDeviceClient1_1>;
    m_table.BeginCommand = Thunk<&DeviceClient::BeginCommand, Sorn_IDeviceClient1_1>;
    m_table.Write = Thunk<&DeviceClient::Write, Sorn_IDeviceClient1_1>;
    PublishTable(&m_table);
    if (GetStatus() == StatusCode::Ok) {
        // The handler goes in before the handshake starts, so a script that follows the connection
        // at once finds it. With a failed status neither step runs.
        RegisterHandler(MT_Script, &DeviceClient::OnScript, this);
        ConnectAccepting(CK_Client, module);
    }
    EndConstruction();
}

void DeviceClient::OnConnected() {
    EngineServer::DeliverClient(m_server, &m_table);
    InterfaceObject::OnConnected();
}

void DeviceClient::OnConnectFailed(StatusCode status) {
    InterfaceObject::OnConnectFailed(status);
    // The engine never received the table of a failed connection and so cannot call Release; the
    // object closes itself.
    Close();
}

void DeviceClient::Close() {
    m_callbacks.Clear();
    InterfaceObject::Close();
}

void DeviceClient::Release() { Close(); }

Sorn_TStatus1 DeviceClient::Accept(const char*, const char*, std::uint16_t* space, std::uint32_t timeoutMs) {
    if (!space) return Sorn_Status_InvalidParameters;
    UseGuard use(*this);
    if (!use) return Sorn_Status_NotAvailable;
    General::TimeOutManager timeout(timeoutMs);
    *space = 0;
    std::uint8_t hello[2] = {};
    // The hello's two bytes hold the space. They are decoded only on Ok, so a timeout leaves
    // *space at 0.
    const StatusCode st = AwaitHello(*this, MT_FindEngine, sizeof hello, hello, timeout);
    if (st != StatusCode::Ok) return ToPublic(st);
    *space = GetU16(hello);
    return Sorn_Status_OK;
}

void DeviceClient::SetCallbacks(Sorn_TScriptCallback1_1 script, void* scriptContext) {
    UseGuard use(*this);
    if (!use) return;
    m_callbacks.Set(Callbacks{script, scriptContext});
}

Sorn_TStatus1 DeviceClient::Read(Sorn_IStreamIn1_1* stream, void* buffer, std::uint32_t size, std::uint32_t* read,
                                 std::uint32_t timeoutMs) {
    if (read) *read = 0;
    // Stricter than ReadFromStream, which lets a null buffer pass when size is 0.
    if (!stream || !buffer) return Sorn_Status_InvalidParameters;
    UseGuard use(*this);
    if (!use) return Sorn_Status_NotAvailable;
    return ToPublic(ReadFromStream(stream, buffer, size, read, timeoutMs));
}

Sorn_TStatus1 DeviceClient::BeginCommand(Sorn_IStreamOut1_1** stream) {
    if (!stream) return Sorn_Status_InvalidParameters;
    *stream = nullptr;
    UseGuard use(*this);
    if (!use) return Sorn_Status_NotAvailable;
    General::TimeOutManager timeout(kFixedMs);
    const std::uint8_t command = 0;
    StatusCode st(StatusCode::Ok);
    IIPCStream* writer = SendMessage(*this, st, MT_DeviceCommand, &command, timeout);
    // Without a writer nothing was opened and st says why. Otherwise OutStream::Create takes the
    // writer over and abandons it on failure, so nothing is left to close here.
    if (!writer) return ToPublic(st);
    *stream = OutStream::Create(writer, Form(), st);
    return ToPublic(st);
}

Sorn_TStatus1 DeviceClient::Write(Sorn_IStreamOut1_1* stream, const void* data, std::uint32_t length,
                                  std::uint32_t* written, std::uint32_t timeoutMs) {
    if (written) *written = 0;
    if (!stream) return Sorn_Status_InvalidParameters;
    // This guard covers the client only; WriteToStream takes its own hold on the stream.
    UseGuard use(*this);
    if (!use) return Sorn_Status_NotAvailable;
    return ToPublic(WriteToStream(stream, data, length, written, timeoutMs));
}

void DeviceClient::OnScript(const IPCMessageHeader* header, IIPCStream* stream, void* context) {
    auto* self = static_cast<DeviceClient*>(context);
    HandleScript(*self, self->m_callbacks, *header, stream);
}

}  // namespace Sorn_Interfaces
