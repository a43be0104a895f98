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

// One connection to the router in the service-control role, which the
// transport proves for the caller's account. An answer names nothing but its
// type, so a channel whose request gave up before its answer came is never
// asked again: that answer may still come and would be taken for the next
// request's. The next request opens a new channel (a new module), which no
// older answer can reach.
class ServiceChannel final : public InterfaceObject {
public:
    explicit ServiceChannel(General::TimeOutManager& timeout);

    // Sends one request (a 256-byte zero-padded name) and waits within the
    // time left for its answer byte. 3 when none came in time; the channel is
    // spent then.
    StatusCode Ask(std::uint32_t type, const std::uint8_t* name, General::TimeOutManager& timeout,
                   std::uint8_t& answer);
    // False once a request on it failed or gave up: a new channel is needed.
    bool Usable();

    void Close() override;

private:
    static void OnAnswer(const IPCMessageHeader* header, IIPCStream* stream, void* context);

    std::mutex m_answerMutex;
    std::condition_variable m_answered;
    bool m_spent = false;
    std::uint32_t m_waitingType = 0;  // 0: no request waits
    bool m_hasAnswer = false;
    StatusCode m_answerStatus{StatusCode::Ok};
    std::uint8_t m_answer = 0;
};

class ServiceControl final : public InterfaceObject {
public:
    ServiceControl(const char* name, const char* version, General::TimeOutManager& timeout);

    Sorn_IServiceControl1_1* Table() { return &m_table; }

    void Close() override;

private:
    // Table entries.
    void Release();
    Sorn_TStatus1 AddDeviceDriver(const char* name, std::uint32_t timeoutMs);
    Sorn_TStatus1 RemoveDeviceDriver(const char* name, std::uint32_t timeoutMs);

    Sorn_TStatus1 Request(std::uint32_t type, const char* name, std::uint32_t timeoutMs);
    // The channel for the next request, with a use taken for the caller: the
    // current one while it is usable, else a new one. Null with `status` set
    // when none could be opened (or this object is closed).
    ServiceChannel* TakeChannel(General::TimeOutManager& timeout, StatusCode& status);
    // Lets the current channel go (closed; the manager deletes it).
    void DropChannel();

    Sorn_IServiceControl1_1 m_table{};
    std::string m_name;
    std::string m_version;

    std::mutex m_requestMutex;  // one request at a time on one object
    std::mutex m_channelMutex;
    ServiceChannel* m_channel = nullptr;  // holds one use of it
    bool m_channelsEnded = false;         // closed: no new channel
};

}  // namespace Sorn_Interfaces
