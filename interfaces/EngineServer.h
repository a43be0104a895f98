// The engine's endpoint: registered with the router as the engine, it tells
// the router when the engine is ready, answers its create-space requests and
// accepts the direct connections of applications' engine clients and of
// devices, making an application client or a device client for each.
#pragma once

#include "interfaces/InterfaceObject.h"
#include "interfaces/Sorn_Interfaces.h"
#include "interfaces/internal/CallbackGate.h"

#include <cstdint>
#include <string>

namespace General {
class TimeOutManager;
}

namespace Sorn_Interfaces {

class EngineServer final : public InterfaceObject {
public:
    // What the core's Open entry makes (registered as its opener): connected
    // to the router, or with the failure in its status.
    EngineServer(const char* name, const char* version, General::TimeOutManager& timeout);

    Sorn_IEngineServer1_1* Table() { return &m_table; }
    const std::string& Name() const { return m_name; }
    const std::string& Version() const { return m_version; }

    // A client made by this endpoint finished its handshake: hand it to the
    // engine's connection callback on the worker (released when there is none
    // or the endpoint is gone). `server` may be stale; it is looked up.
    // ClientTable: Sorn_IApplicationClient1_1 or Sorn_IDeviceClient1_1.
    template <class ClientTable>
    static void DeliverClient(Sorn_IEngineServer1_1* server, ClientTable* client);

    void Close() override;

private:
    struct Callbacks {
        Sorn_TCreateSpaceCallback1_1 createSpace = nullptr;
        void* createSpaceContext = nullptr;
        Sorn_TDeviceConnectionCallback1_1 device = nullptr;
        void* deviceContext = nullptr;
        Sorn_TApplicationConnectionCallback1_1 application = nullptr;
        void* applicationContext = nullptr;
    };

    // Table entries.
    void Release();
    void SetCallbacks(Sorn_TCreateSpaceCallback1_1 createSpace, void* createSpaceContext,
                      Sorn_TDeviceConnectionCallback1_1 device, void* deviceContext,
                      Sorn_TApplicationConnectionCallback1_1 application, void* applicationContext);
    Sorn_TStatus1 Start(std::uint32_t timeoutMs);
    void Stop();
    Sorn_TStatus1 ReplyCreateSpace(Sorn_TBool created, std::uint16_t space, std::uint32_t timeoutMs);

    static void OnEngineRequest(const IPCMessageHeader* header, IIPCStream* stream, void* context);
    static void OnConnect(const IPCMessageHeader* header, IIPCStream* stream, void* context);
    // Posts the job that hands a new client to its callback.
    template <class ClientTable>
    void Deliver(ClientTable* client);

    Sorn_IEngineServer1_1 m_table{};
    std::string m_name;
    std::string m_version;
    CallbackGate<Callbacks> m_callbacks;
};

}  // namespace Sorn_Interfaces
