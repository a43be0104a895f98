// A client or server endpoint of the IPC client library on the
// communication system: one module, the connection to one peer module, and
// the endpoint's own cancel for its waits.
#pragma once

#include "ipcclient/Export.h"
#include "ipcclient/IPComms.h"
#include "platform/ThisCommSystem.h"

#include <cstdint>
#include <memory>
#include <mutex>

namespace Sorn_IPC {

class CommStream;

class CommEndpoint final : public IIPComms {
public:
    // Never throw; null only when memory runs out (a client) or the
    // communication system cannot be set up (the server).
    static CommEndpoint* MakeClient() noexcept;
    static CommEndpoint* MakeServer() noexcept;

    void Release() override;
    StatusCode GetStatus() override;
    std::uint16_t GetModuleId() override;
    std::uint16_t GetPeerId() override;
    IIPCStream* OpenWriter(std::uint16_t destination, std::uint32_t timeoutMs) override;
    IIPCStream* WaitForReader(const Module_ID_Entry* list, std::uint32_t& count, std::uint32_t timeoutMs) override;
    IIPCStream* WaitForReader(std::uint16_t module, std::uint32_t timeoutMs) override;
    void CancelWait() override;
    StatusCode Connect(std::uint8_t type, std::uint16_t module, std::uint32_t timeoutMs) override;
    StatusCode Accept(std::uint16_t module, std::uint32_t timeoutMs) override;
    void Disconnect() override;
    ThisCommSystem* GetCommSystem() override;

private:
    enum class Kind { Client, Server };

    explicit CommEndpoint(Kind kind) : m_kind(kind) {}

    // WaitForReader; `sole`: the wait for one module, which takes its
    // streams before this process's list waits.
    IIPCStream* WaitForStream(const Module_ID_Entry* list, std::uint32_t& count, std::uint32_t timeoutMs, bool sole);
    ~CommEndpoint() override = default;

    // The facade, made on first need for a client (no server may have been
    // running when the client was created). Null while none can be made.
    std::shared_ptr<ThisCommSystem> Comm();
    // The own module, created when the client has none and has not given
    // one up; 0 when none can be had.
    std::uint16_t EnsureModule();
    // Opens a writer from `own` to `destination`: a stream, or null with
    // TimeOut / NotConnected in `status`.
    CommStream* Open(std::uint16_t own, std::uint16_t destination, std::uint32_t timeoutMs, StatusCode& status);
    // Writes one of the library's own messages (header and a payload of at
    // most 8 bytes) as one stream, closed normally only when it went in whole.
    StatusCode SendNotice(std::uint16_t own, std::uint16_t destination, std::uint32_t type,
                          const std::uint8_t* payload, std::uint16_t payloadSize, std::uint32_t timeoutMs);
    StatusCode Bind(std::uint8_t type, std::uint16_t module, std::uint32_t timeoutMs);

    const Kind m_kind;
    std::mutex m_mutex;  // guards the fields below, never held while waiting
    std::shared_ptr<ThisCommSystem> m_comm;
    std::uint16_t m_module = 0;
    std::uint16_t m_peer = 0;
    bool m_connected = false;  // Connect or Accept succeeded
    bool m_gone = false;       // the module was given up by Disconnect
    // The privileged connection type this endpoint connected to the router
    // with (0: none): its streams to the router carry the proof.
    std::uint8_t m_proveRole = 0;
    ThisCommSystem::CancelEvent m_cancel;
};

}  // namespace Sorn_IPC
