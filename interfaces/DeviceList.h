// A device driver's registration with the router: it learns which spaces an
// engine serves (announcements reach the space callback) and opens a device
// connected straight to the engine of one of them.
#pragma once

#include "interfaces/InterfaceObject.h"
#include "interfaces/Sorn_Interfaces.h"
#include "platform/WaitMutex.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace General {
class TimeOutManager;
}

namespace Sorn_Interfaces {

class DeviceList final : public InterfaceObject {
public:
    // What the core's Open entry makes (registered as its opener): connected
    // to the router, or with the failure in its status.
    DeviceList(const char* name, const char* version, General::TimeOutManager& timeout);

    Sorn_IDeviceList1_1* Table() { return &m_table; }

    // Also ends a search in progress at once.
    void Close() override;

private:
    // Table entries.
    void Release();
    void SetSpaceCallback(Sorn_TSpaceCallback1_1 fn, void* context);
    Sorn_TStatus1 OpenDevice(std::uint16_t space, Sorn_IDevice1_1** device, std::uint32_t timeoutMs);

    // Asks the router which engine serves `space`; its module, or 0 with the
    // reason in `status`.
    std::uint16_t FindEngine(std::uint16_t space, General::TimeOutManager& timeout, StatusCode& status);

    // Both router messages stay registered for the list's whole life: an
    // answer for the space that OpenDevice asks about goes to it, every other
    // announcement to the space callback, so none is lost between two waits.
    static void OnEngineAvailable(const IPCMessageHeader* header, IIPCStream* stream, void* context);
    static void OnEngineUnavailable(const IPCMessageHeader* header, IIPCStream* stream, void* context);
    // True when OpenDevice was waiting for this answer and took it.
    bool TakeAnswer(std::uint32_t type, std::uint16_t space, std::uint16_t engine);
    void PostSpace(std::uint16_t space);
    void DeliverSpace(std::uint16_t space);

    Sorn_IDeviceList1_1 m_table{};
    std::string m_name;
    std::string m_version;
    Sorn_Sys::WaitMutex m_openMutex;  // one OpenDevice at a time talks to the router

    std::mutex m_callbackMutex;
    Sorn_TSpaceCallback1_1 m_spaceCallback = nullptr;
    void* m_spaceContext = nullptr;
    std::int32_t m_pendingSpace = -1;  // announced while no callback was set

    // The answer OpenDevice waits for.
    std::mutex m_answerMutex;
    std::condition_variable m_answered;
    std::int32_t m_askedSpace = -1;  // -1: nobody waits
    bool m_hasAnswer = false;
    std::uint32_t m_answerType = 0;
    std::uint16_t m_answerEngine = 0;
};

}  // namespace Sorn_Interfaces
