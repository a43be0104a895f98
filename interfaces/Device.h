// A device's direct connection to the engine that serves its space: command
// streams arrive through the data callback, and the device may send scripts.
#pragma once

#include "interfaces/InterfaceObject.h"
#include "interfaces/Sorn_Interfaces.h"

#include <cstdint>
#include <mutex>
#include <string>

namespace General {
class TimeOutManager;
}

namespace Sorn_Interfaces {

class Device final : public InterfaceObject {
public:
    // Connects to the engine's module, exchanges identities and sends the
    // hello {space}. A failure is left in the object's status.
    static Device* Create(std::uint16_t engine, std::uint16_t space, const std::string& listName,
                          const std::string& listVersion, General::TimeOutManager& timeout);

    Sorn_IDevice1_1* Table() { return &m_table; }

    void Close() override;

private:
    Device(std::uint16_t engine, std::uint16_t space, const std::string& listName, const std::string& listVersion,
           General::TimeOutManager& timeout);

    // Table entries.
    void Release();
    void SetDataCallback(Sorn_TDeviceDataCallback1_1 fn, void* context);
    Sorn_TStatus1 BeginScript(Sorn_IStreamOut1_1** stream);
    Sorn_TStatus1 Write(Sorn_IStreamOut1_1* stream, const void* data, std::uint32_t size, std::uint32_t* written,
                        std::uint32_t timeoutMs);
    Sorn_TStatus1 Read(Sorn_IStreamIn1_1* stream, void* buffer, std::uint32_t size, std::uint32_t* read,
                       std::uint32_t timeoutMs);

    static void OnCommand(const IPCMessageHeader* header, IIPCStream* stream, void* context);
    void PostCommand(Sorn_IStreamIn1_1* stream);
    // Hands the stream to the callback, or keeps it as the pending one.
    void DeliverCommand(Sorn_IStreamIn1_1* stream);

    Sorn_IDevice1_1 m_table{};
    std::mutex m_dataMutex;
    Sorn_TDeviceDataCallback1_1 m_dataCallback = nullptr;
    void* m_dataContext = nullptr;
    Sorn_IStreamIn1_1* m_pending = nullptr;  // arrived while no callback was set
};

}  // namespace Sorn_Interfaces
