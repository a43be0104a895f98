// An application's registration with the router: asks for the engine that
// serves a space and connects an engine client straight to it.
#pragma once

#include "interfaces/InterfaceObject.h"
#include "interfaces/Sorn_Interfaces.h"
#include "platform/WaitMutex.h"

#include <cstdint>
#include <string>

namespace General {
class TimeOutManager;
}

namespace Sorn_Interfaces {

class EngineList final : public InterfaceObject {
public:
    // What the core's Open entry makes (registered as its opener): connected
    // to the router, or with the failure in its status.
    EngineList(const char* name, const char* version, General::TimeOutManager& timeout);

    Sorn_IEngineList1_1* Table() { return &m_table; }

private:
    // Table entries.
    void Release();
    Sorn_TStatus1 ConnectEngine(std::uint16_t space, std::uint64_t epoch, Sorn_IEngineClient1_1** client,
                                std::uint32_t timeoutMs);

    // Asks the router until an engine announces `space`; its module, or 0
    // with the reason in `status`.
    std::uint16_t FindEngine(std::uint16_t space, std::uint64_t epoch, General::TimeOutManager& timeout,
                             StatusCode& status);

    Sorn_IEngineList1_1 m_table{};
    std::string m_name;
    std::string m_version;
    Sorn_Sys::WaitMutex m_connectMutex;  // one ConnectEngine at a time
};

}  // namespace Sorn_Interfaces
