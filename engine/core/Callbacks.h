// The engine's callbacks into which the client interface library delivers
// everything that reaches the engine: the three connection callbacks of the
// engine server endpoint, the seven request handlers of an application's
// connection, the script handler of a device's and the connection-lost
// callback of both. They run one at a time on the library's worker thread.
#pragma once

#include "engine/core/ConnectionMgr.h"

#include <cstdint>
#include <memory>

namespace Sorn_Engine_ns {

class EngineCore;

// The engine state behind the connection manager: the engine core.
class CoreWork final : public EngineWork {
public:
    CoreWork();
    ~CoreWork();
    EngineCore* Core() const { return m_core.get(); }
    void AdvanceAll(std::uint64_t now) override;
    void UpdateDevices() override;
    void Install(ScriptInstallCommand* command) override;
    void DestroyAll() override;

    // Told the time of every round before it advances (for measurements).
    void SetRoundObserver(void (*observer)(std::uint64_t now, void* context), void* context) {
        m_observer = observer;
        m_observerContext = context;
    }

private:
    std::unique_ptr<EngineCore> m_core;
    void (*m_observer)(std::uint64_t, void*) = nullptr;
    void* m_observerContext = nullptr;
};

// The callbacks to register on the engine server endpoint; their context is
// a ConnectionMgr whose EngineWork is a CoreWork.
EngineCallbacks ConnectionCallbacks();

// The largest script time a source takes (62 bits of milliseconds).
constexpr std::uint64_t kScriptTimeLimit = std::uint64_t{1} << 62;

// The script time of a script sent at `time` (absolute or relative to the
// source's `localTime`) by a source with `epoch`: false when it lies before
// the epoch or does not fit in [0, 2^62).
bool ScriptTimeOf(std::uint64_t time, bool absolute, std::uint64_t epoch, std::uint64_t localTime,
                  std::uint64_t* scriptTime);

}  // namespace Sorn_Engine_ns
