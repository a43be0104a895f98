// An application's direct connection to the engine's application client:
// scripts, time changes and time queries travel over it without the router.
#pragma once

#include "interfaces/InterfaceObject.h"
#include "interfaces/Sorn_Interfaces.h"

#include <cstdint>
#include <string>

namespace General {
class TimeOutManager;
}

namespace Sorn_Interfaces {

class EngineClient final : public InterfaceObject {
public:
    // Connects to the engine's module, exchanges identities and sends the
    // hello {space, epoch}. A failure is left in the object's status (the
    // caller then closes it).
    static EngineClient* Create(std::uint16_t engine, std::uint16_t space, std::uint64_t epoch,
                                const std::string& listName, const std::string& listVersion,
                                General::TimeOutManager& timeout);

    Sorn_IEngineClient1_1* Table() { return &m_table; }

private:
    EngineClient(std::uint16_t engine, std::uint16_t space, std::uint64_t epoch, const std::string& listName,
                 const std::string& listVersion, General::TimeOutManager& timeout);

    // Table entries.
    void Release();
    Sorn_TStatus1 SendScript(const char* text, std::uint32_t length, std::uint64_t time, Sorn_TBool absolute,
                             std::uint32_t timeoutMs);
    Sorn_TStatus1 BeginScript(Sorn_IStreamOut1_1** stream, std::uint64_t time, Sorn_TBool absolute);
    Sorn_TStatus1 Write(Sorn_IStreamOut1_1* stream, const void* data, std::uint32_t length, std::uint32_t* written,
                        std::uint32_t timeoutMs);
    Sorn_TStatus1 SetTime(std::uint64_t time, std::uint32_t timeoutMs);
    Sorn_TStatus1 GetTime(std::uint64_t* time, std::uint32_t timeoutMs);
    Sorn_TStatus1 GetEndOfTime(std::uint64_t* time, std::uint32_t timeoutMs);
    Sorn_TStatus1 Freeze(std::uint32_t timeoutMs) { return SendSwitch(MT_Freeze, 1, timeoutMs); }
    Sorn_TStatus1 Unfreeze(std::uint32_t timeoutMs) { return SendSwitch(MT_Freeze, 0, timeoutMs); }
    Sorn_TStatus1 Suspend(std::uint32_t timeoutMs) { return SendSwitch(MT_Suspend, 1, timeoutMs); }
    Sorn_TStatus1 Resume(std::uint32_t timeoutMs) { return SendSwitch(MT_Suspend, 0, timeoutMs); }
    Sorn_TStatus1 Reserved12() { return Sorn_Status_FunctionNotSupported; }

    Sorn_TStatus1 SendSwitch(std::uint32_t type, std::uint8_t on, std::uint32_t timeoutMs);
    // GetTime and GetEndOfTime: one request, one u64 answer.
    Sorn_TStatus1 AskTime(std::uint32_t request, std::uint32_t answer, std::uint64_t* time,
                          std::uint32_t timeoutMs);

    Sorn_IEngineClient1_1 m_table{};
};

}  // namespace Sorn_Interfaces
