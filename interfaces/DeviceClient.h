// The engine's end of one device's connection: the engine sends command
// streams to the device through it and receives the device's scripts.
#pragma once

#include "interfaces/InterfaceObject.h"
#include "interfaces/Sorn_Interfaces.h"
#include "interfaces/internal/CallbackGate.h"

#include <cstdint>
#include <string>

namespace Sorn_Interfaces {

class DeviceClient final : public InterfaceObject {
public:
    // Made by the endpoint for a device's MT_Connect from `module`; the
    // handshake runs on from here. A failure is left in the status.
    static DeviceClient* Create(std::uint16_t module, Sorn_IEngineServer1_1* server, const std::string& serverName,
                                const std::string& serverVersion);

    Sorn_IDeviceClient1_1* Table() { return &m_table; }

    void Close() override;
    void OnConnected() override;
    void OnConnectFailed(StatusCode status) override;

private:
    DeviceClient(std::uint16_t module, Sorn_IEngineServer1_1* server, const std::string& serverName,
                 const std::string& serverVersion);

    struct Callbacks {
        Sorn_TScriptCallback1_1 script = nullptr;
        void* scriptContext = nullptr;
    };

    // Table entries.
    void Release();
    Sorn_TStatus1 Accept(const char* name, const char* version, std::uint16_t* space, std::uint32_t timeoutMs);
    void SetCallbacks(Sorn_TScriptCallback1_1 script, void* scriptContext);
    Sorn_TStatus1 Read(Sorn_IStreamIn1_1* stream, void* buffer, std::uint32_t size, std::uint32_t* read,
                       std::uint32_t timeoutMs);
    Sorn_TStatus1 BeginCommand(Sorn_IStreamOut1_1** stream);
    Sorn_TStatus1 Write(Sorn_IStreamOut1_1* stream, const void* data, std::uint32_t length, std::uint32_t* written,
                        std::uint32_t timeoutMs);

    static void OnScript(const IPCMessageHeader* header, IIPCStream* stream, void* context);

    Sorn_IDeviceClient1_1 m_table{};
    Sorn_IEngineServer1_1* m_server;  // looked up when used: the endpoint may be gone
    CallbackGate<Callbacks> m_callbacks;
};

}  // namespace Sorn_Interfaces
