// A tool's channel to the system service's plug-in manager: each request
// names one device-driver service to add to or remove from the configured
// drivers, and the router answers with one result byte.
#pragma once

#include "interfaces/InterfaceObject.h"
#include "interfaces/Sorn_Interfaces.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace General {
class TimeOutManager;
}

namespace Sorn_Interfaces {

class ServiceControl final : public InterfaceObject {
public:
    // Connects to the router in the service-control role, which the
    // transport proves for the caller's account.
    ServiceControl(const char* name, const char* version, General::TimeOutManager& timeout);

    Sorn_IServiceControl1_1* Table() { return &m_table; }

    void Close() override;

private:
    // Table entries.
    void Release();
    Sorn_TStatus1 AddDeviceDriver(const char* name, std::uint32_t timeoutMs);
    Sorn_TStatus1 RemoveDeviceDriver(const char* name, std::uint32_t timeoutMs);

    Sorn_TStatus1 Request(std::uint32_t type, const char* name, std::uint32_t timeoutMs);
    // Both answer types stay registered for the object's life, so that an
    // answer that comes after its request gave up is counted off rather than
    // taken by the next request.
    static void OnAnswer(const IPCMessageHeader* header, IIPCStream* stream, void* context);

    Sorn_IServiceControl1_1 m_table{};
    std::string m_name;
    std::string m_version;

    std::mutex m_requestMutex;  // one request at a time on one object

    std::mutex m_answerMutex;
    std::condition_variable m_answered;
    std::uint32_t m_waitingType = 0;  // 0: no request waits
    bool m_hasAnswer = false;
    StatusCode m_answerStatus{StatusCode::Ok};
    std::uint8_t m_answer = 0;
    std::uint32_t m_abandonedAdd = 0;     // requests that gave up before their answer came
    std::uint32_t m_abandonedRemove = 0;
};

}  // namespace Sorn_Interfaces
