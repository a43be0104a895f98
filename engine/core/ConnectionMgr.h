// The engine object: connects the engine to the client interface library,
// owns the engine mutex around the engine's state, counts requests in flight
// and application connections, decides when the engine stops, and runs the
// scheduling loop that advances every source and updates every device on a
// 10 ms tick.
#pragma once

#include "engine/core/Connections.h"
#include "engine/core/ParseWorkQueue.h"
#include "interfaces/Sorn_Interfaces.h"
#include "platform/WaitEvent.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace Sorn_Engine_ns {

// What the connection manager needs of the engine's state; every call is made
// with the engine mutex held. Failures are thrown as C strings.
class EngineWork {
public:
    // Steps every space and source to `now`.
    virtual void AdvanceAll(std::uint64_t now) = 0;
    // Sends each device what changed.
    virtual void UpdateDevices() = 0;
    // Puts a parsed script into the state.
    virtual void Install(ScriptInstallCommand* command) = 0;
    // Destroys every space with its sources.
    virtual void DestroyAll() = 0;

protected:
    ~EngineWork() = default;
};

// The three connection callbacks registered on the engine server endpoint
// (context: the connection manager).
struct EngineCallbacks {
    Sorn_TCreateSpaceCallback1_1 createSpace = nullptr;
    Sorn_TDeviceConnectionCallback1_1 deviceConnection = nullptr;
    Sorn_TApplicationConnectionCallback1_1 applicationConnection = nullptr;
};

class ConnectionMgr final : public ParseEngine, public ConnectionCounter {
public:
    static constexpr std::uint64_t kInfinite = 0x7FFFFFFFFFFFFFFFull;
    static constexpr std::uint64_t kTickMs = 10;
    static constexpr std::uint64_t kIdleStopMs = 5000;
    // The scheduling loop gives back the pages of the engine's free memory
    // this often (GiveBackIdleMemory): the pool's blocks that stay free for
    // one to two periods, and the process heap's free pages.
    static constexpr std::uint64_t kGiveBackPagesMs = 500;

    // Connects: with a null `core` the COM link is opened for one. Throws
    // "No Core Interface.", "No Engine Interface." or "No Network Manager
    // Ready."; nothing stays open or registered when it throws.
    ConnectionMgr(EngineWork* work, ParseWorkQueue* queue, const EngineCallbacks& callbacks,
                  Sorn_ICore1_1* core = nullptr);
    // Stops, waits for the requests in flight, stops the parse worker, then
    // releases the tables and the state (and closes the COM link it opened).
    ~ConnectionMgr();
    ConnectionMgr(const ConnectionMgr&) = delete;
    ConnectionMgr& operator=(const ConnectionMgr&) = delete;

    // Stops the engine once, whoever asks and however often.
    void StopEnginesOneAtAtimePlease();
    // True from the stop on; also makes the idle stop once more than 5000 ms
    // have passed since the last application connection went.
    bool IsStopping() override;

    bool BeginRequest() override;
    void EndRequest() override;
    void ConnectionAdded();
    void ConnectionRemoved() override;

    // Runs rounds until stopped (kInfinite) or until `endTime` ms after its
    // start. Throws the C string of a failed round.
    void ScheduleLoop(std::uint64_t endTime);

    // UseGuard's halves: take the engine mutex; wake the loop and give it back.
    void LockEngine() override;
    void WakeAndUnlock() override;
    void ExecuteInstall(ScriptInstallCommand* command) override;

    Sorn_IEngineServer1_1* EngineServer() const { return m_engine; }
    ParseWorkQueue* Queue() const { return m_queue; }
    EngineWork* Work() const { return m_work; }
    std::uint32_t Connections();

private:
    void Connect(Sorn_ICore1_1* core);
    void ReleaseTables();

    EngineWork* m_work;
    ParseWorkQueue* m_queue;
    EngineCallbacks m_callbacks;
    Sorn_ICore1_1* m_core = nullptr;
    Sorn_IEngineServer1_1* m_engine = nullptr;
    bool m_linkOpened = false;

    std::atomic<bool> m_stopping{false};
    Sorn_Sys::WaitEvent m_wake{nullptr, false, false};
    std::mutex m_engineLock;

    std::mutex m_requestLock;
    std::condition_variable m_noRequests;
    std::uint32_t m_requests = 0;

    std::mutex m_connectionLock;
    std::uint32_t m_connections = 0;
    std::atomic<std::uint64_t> m_lastLeft{kInfinite};
};

// A scope over the engine object, as every handler and the parse worker use
// it: Drop ends a request that BeginRequest accepted; a null engine does nothing.
class UseGuard {
public:
    explicit UseGuard(ConnectionMgr* engine) : m_engine(engine) {}
    ~UseGuard() {
        if (m_locked) End();
        Drop();
    }
    UseGuard(const UseGuard&) = delete;
    UseGuard& operator=(const UseGuard&) = delete;

    bool BeginRequest() { return m_requested = m_engine && m_engine->BeginRequest(); }
    void Begin() {
        if (m_engine && !m_locked) {
            m_engine->LockEngine();
            m_locked = true;
        }
    }
    void End() {
        if (m_engine && m_locked) {
            m_locked = false;
            m_engine->WakeAndUnlock();
        }
    }
    void Drop() {
        if (m_engine && m_requested) {
            m_requested = false;
            m_engine->EndRequest();
        }
    }

private:
    ConnectionMgr* m_engine;
    bool m_requested = false;
    bool m_locked = false;
};

}  // namespace Sorn_Engine_ns
