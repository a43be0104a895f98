/*
 * Receives the router's and peers' messages in static handlers and passes their results to the
 * engine's callbacks in posted jobs. The callback gate is the shared state: SetCallbacks fills it,
 * jobs call through it, and Stop and Close empty it and wait. Handlers are registered at
 * construction but messages are delivered only after Start, so the engine should set its callbacks
 * first. A connecting peer becomes a client object, which returns through DeliverClient once its
 * handshake is done.
 */
#include "interfaces/EngineServer.h"

#include "general/TimeOutManager.h"
#include "interfaces/ApplicationClient.h"
#include "interfaces/DeviceClient.h"
#include "interfaces/Framing.h"
#include "interfaces/InfoObject.h"
#include "interfaces/Openers.h"
#include "interfaces/ConnectionManager.h"
#include "interfaces/Thunk.h"
#include "interfaces/internal/Pinned.h"

#include <type_traits>

namespace Sorn_Interfaces {

SORN_REGISTER_OPENER(OpenKind::EngineServer, (&OpenObject<EngineServer, Sorn_IEngineServer1_1>));

EngineServer::EngineServer(const char* name, const char* version, General::TimeOutManager& timeout)
    : InterfaceObject(StatusForm::V1_1), m_name(name ? name : ""), m_version(version ? version : "") {
    AttachClient();
    m_table.Release = Thunk<&EngineServer::Release, Sorn_IEngineServer1_1>;
    m_table.Info = Info() ? Info()->Table() : nullptr;
    m_table.SetCallbacks = Thunk<&EngineServer::SetCallbacks, Sorn_IEngineServer1_1>;
    m_table.Start = Thunk<&EngineServer::Start, Sorn_IEngineServer1_1>;
    m_table.Stop = Thunk<&EngineServer::Stop, Sorn_IEngineServer1_1>;
    m_table.ReplyCreateSpace = Thunk<&EngineServer::ReplyCreateSpace, Sorn_IEngineServer1_1>;
    PublishTable(&m_table);
    if (GetStatus() == StatusCode::Ok) {
        // Both handlers are in place before the connection exists, so that no message can arrive
        // ahead of them.
        RegisterHandler(MT_EngineRequest, &EngineServer::OnEngineRequest, this);
        RegisterHandler(MT_Connect, &EngineServer::OnConnect, this);
        // The connection carries the kernel-checked proof of the engine role
        // where the transport asks for one.
        ConnectToRouter(CT_EngineServer, timeout);
    }
    // Delivery stays off until Start: requests wait in the queue.
    EndConstruction();
}

void EngineServer::Close() {
    // Must come before the base class closes the object: a callback still running may be using it.
    m_callbacks.ClearAndWait();
    InterfaceObject::Close();
}

void EngineServer::Release() { Close(); }

void EngineServer::SetCallbacks(Sorn_TCreateSpaceCallback1_1 createSpace, void* createSpaceContext,
                                Sorn_TDeviceConnectionCallback1_1 device, void* deviceContext,
                                Sorn_TApplicationConnectionCallback1_1 application, void* applicationContext) {
    UseGuard use(*this);
    if (!use) return;
    // Functions and contexts are replaced as one set, so a job cannot pair a new function with an
    // old context. Null functions are allowed and are tested before each call.
    m_callbacks.Set(Callbacks{createSpace, createSpaceContext, device, deviceContext, application,
                              applicationContext});
}

Sorn_TStatus1 EngineServer::Start(std::uint32_t timeoutMs) {
    General::TimeOutManager timeout(timeoutMs);
    UseGuard use(*this);
    if (!use) return Sorn_Status_NotAvailable;
    const std::uint8_t ready = 0;
    const StatusCode st = SendAndClose(*this, MT_EngineReady, &ready, timeout);
    EnableDispatch();  // also when the router was not told: requests already queued are served
    return ToPublic(st);
}

void EngineServer::Stop() {
    UseGuard use(*this);
    if (!use) return;
    // The engine relies on this: once Stop returns, no callback of the
    // endpoint runs any more (one in progress on another thread is waited for).
    m_callbacks.ClearAndWait();
    // Disconnecting follows the wait because a callback in progress may still call
    // ReplyCreateSpace, which sends over this connection. The object itself stays open until
    // Close.
    if (Client()) Client()->Disconnect();
    Manager().Wake();
}

Sorn_TStatus1 EngineServer::ReplyCreateSpace(Sorn_TBool created, std::uint16_t space, std::uint32_t timeoutMs) {
    General::TimeOutManager timeout(timeoutMs);
    UseGuard use(*this);
    if (!use) return Sorn_Status_NotAvailable;
    std::uint8_t payload[2];
    PutU16(payload, space);
    // The message type carries the yes or no. The payload is just the space, the two bytes that
    // FindEngine compares with the space it asked for.
    return ToPublic(SendAndClose(*this, created ? MT_EngineAvailable : MT_EngineUnavailable, payload, timeout));
}

void EngineServer::OnEngineRequest(const IPCMessageHeader* header, IIPCStream* stream, void* context) {
    auto* self = static_cast<EngineServer*>(context);
    std::uint8_t payload[10] = {};
    const StatusCode st = ReadPayload(*header, stream, MT_EngineRequest, payload);
    // Closed before the status is looked at, so a malformed message does not leave its stream
    // open.
    stream->Close(false);
    if (st != StatusCode::Ok) return;
    const std::uint16_t space = GetU16(payload);  // the epoch is not passed on
    // The callback runs as a job, so slow engine code does not hold up this handler. The space is
    // captured by value because the payload buffer is gone by then.
    self->PostJob(MakeJob(self, [self, space] {
        self->m_callbacks.Run([space](const Callbacks& c) {
            // Without a callback the request is dropped and no reply is sent from here.
            if (!c.createSpace) return false;
            c.createSpace(space, c.createSpaceContext);
            return true;
        });
    }));
}

void EngineServer::OnConnect(const IPCMessageHeader* header, IIPCStream* stream, void* context) {
    auto* self = static_cast<EngineServer*>(context);
    std::uint8_t payload[3] = {};
    const StatusCode st = ReadPayload(*header, stream, MT_Connect, payload);
    // Has to be read while the stream is still open.
    const std::uint16_t writer = stream->GetWriterModule();
    stream->Close(false);
    const std::uint8_t kind = payload[0];
    // The kind is byte 0 and the module bytes 1 and 2. After a failed read these values mean
    // nothing, and the status test below keeps them from being used.
    const std::uint16_t module = GetU16(payload + 1);
    // Only a peer that names itself: the module in the payload is the one
    // that wrote the message. Anything else is dropped (the peer times out).
    if (st != StatusCode::Ok || module == 0 || module != header->Src || module != writer) return;
    try {
        InterfaceObject* made = nullptr;
        if (kind == CK_EngineClient)
            made = ApplicationClient::Create(module, &self->m_table, self->m_name, self->m_version);
        else if (kind == CK_Device)
            made = DeviceClient::Create(module, &self->m_table, self->m_name, self->m_version);
        // An unknown kind leaves the pointer null and is ignored. A client in good order is not
        // handed over here: that waits for its handshake and goes through DeliverClient.
        if (made && made->GetStatus() != StatusCode::Ok) made->Close();
    } catch (...) {
        // Failures are swallowed: the peer's connect times out.
    }
}

template <class ClientTable>
void EngineServer::Deliver(ClientTable* client) {
    PostJob(MakeJob(
        this,
        [this, client] {
            const bool taken = m_callbacks.Run([client](const Callbacks& c) {
                // Chosen at compile time because the two callbacks take different table types; the
                // branch not taken would not compile for the other type.
                if constexpr (std::is_same_v<ClientTable, Sorn_IApplicationClient1_1>) {
                    if (!c.application) return false;
                    c.application(client, c.applicationContext);
                } else {
                    if (!c.device) return false;
                    c.device(client, c.deviceContext);
                }
                return true;
            });
            // False means that no callback received the client, so nobody else will release it.
            if (!taken) client->Release(client);
        },
        [client] { client->Release(client); }));
}

template <class ClientTable>
void EngineServer::DeliverClient(Sorn_IEngineServer1_1* server, ClientTable* client) {
    bool posted = false;
    {
        Pinned<EngineServer> self(server);
        // The use keeps the endpoint usable while the job is posted and must be paired with
        // ReleaseUse. The pin comes first because the server pointer may be stale and cannot be
        // followed directly.
        if (self && self->AddUse()) {
            self->Deliver(client);
            self->ReleaseUse();
            posted = true;
        }
    }
    // Reached with the flag still false when the endpoint is gone or refuses the use. The inner
    // scope has ended, so the pin is no longer held while the client is released.
    if (!posted) client->Release(client);
}

// The template body is visible only in this source file, so other sources link against these two
// instances. A further client table type needs its own line here.
template void EngineServer::DeliverClient(Sorn_IEngineServer1_1*, Sorn_IApplicationClient1_1*);
template void EngineServer::DeliverClient(Sorn_IEngineServer1_1*, Sorn_IDeviceClient1_1*);

}  // namespace Sorn_Interfaces
