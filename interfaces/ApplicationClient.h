// The engine's end of one application's connection: scripts and time
// requests of the application's engine client arrive here and reach the
// engine's callbacks on the worker; answers go back through ReplyTime and
// ReplyEndOfTime.
#pragma once

#include "interfaces/InterfaceObject.h"
#include "interfaces/Sorn_Interfaces.h"
#include "interfaces/internal/CallbackGate.h"

#include <cstdint>
#include <string>

namespace Sorn_Interfaces {

class ApplicationClient final : public InterfaceObject {
public:
    // Made by the endpoint for an engine client's MT_Connect from `module`;
    // the handshake runs on from here. A failure is left in the status.
    static ApplicationClient* Create(std::uint16_t module, Sorn_IEngineServer1_1* server,
                                     const std::string& serverName, const std::string& serverVersion);

    Sorn_IApplicationClient1_1* Table() { return &m_table; }

    void Close() override;
    void OnConnected() override;
    void OnConnectFailed(StatusCode status) override;

private:
    ApplicationClient(std::uint16_t module, Sorn_IEngineServer1_1* server, const std::string& serverName,
                      const std::string& serverVersion);

    struct Callbacks {
        Sorn_TScriptCallback1_1 script = nullptr;
        void* scriptContext = nullptr;
        Sorn_TSetTimeCallback1_1 setTime = nullptr;
        void* setTimeContext = nullptr;
        Sorn_TGetTimeCallback1_1 getTime = nullptr;
        void* getTimeContext = nullptr;
        Sorn_TGetEndOfTimeCallback1_1 getEndOfTime = nullptr;
        void* getEndOfTimeContext = nullptr;
        Sorn_TFreezeCallback1_1 freeze = nullptr;
        void* freezeContext = nullptr;
        Sorn_TSuspendCallback1_1 suspend = nullptr;
        void* suspendContext = nullptr;
        Sorn_TSetSpeedCallback1_1 setSpeed = nullptr;
        void* setSpeedContext = nullptr;
    };

    // Table entries.
    void Release();
    Sorn_TStatus1 Accept(const char* name, const char* version, std::uint16_t* space, std::uint64_t* epoch,
                         std::uint32_t timeoutMs);
    void SetCallbacks(Sorn_TScriptCallback1_1 script, void* scriptContext, Sorn_TSetTimeCallback1_1 setTime,
                      void* setTimeContext, Sorn_TGetTimeCallback1_1 getTime, void* getTimeContext,
                      Sorn_TGetEndOfTimeCallback1_1 getEndOfTime, void* getEndOfTimeContext,
                      Sorn_TFreezeCallback1_1 freeze, void* freezeContext, Sorn_TSuspendCallback1_1 suspend,
                      void* suspendContext, Sorn_TSetSpeedCallback1_1 setSpeed, void* setSpeedContext);
    Sorn_TStatus1 Read(Sorn_IStreamIn1_1* stream, void* buffer, std::uint32_t size, std::uint32_t* read,
                       std::uint32_t timeoutMs);
    Sorn_TStatus1 ReplyTime(std::uint64_t time, std::uint32_t timeoutMs) {
        return SendTime(MT_Time, time, timeoutMs);
    }
    Sorn_TStatus1 ReplyEndOfTime(std::uint64_t time, std::uint32_t timeoutMs) {
        return SendTime(MT_EndOfTime, time, timeoutMs);
    }

    Sorn_TStatus1 SendTime(std::uint32_t type, std::uint64_t time, std::uint32_t timeoutMs);

    // Request handlers: the payload is read here, the callback runs in a job.
    static void OnScript(const IPCMessageHeader* header, IIPCStream* stream, void* context);
    static void OnRequest(const IPCMessageHeader* header, IIPCStream* stream, void* context);

    Sorn_IApplicationClient1_1 m_table{};
    Sorn_IEngineServer1_1* m_server;  // looked up when used: the endpoint may be gone
    CallbackGate<Callbacks> m_callbacks;
};

}  // namespace Sorn_Interfaces
