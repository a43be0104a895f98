/*
 * Ties the engine's life to the client interface library: a connect opens the tables and starts
 * the endpoint, a loop then advances the engine's state, and a stop ends both. Handlers and the
 * parse worker come in from other threads through request counting and the engine mutex, and each
 * change they make wakes the loop. Three mutexes keep separate matters apart: engine state,
 * requests in flight and application connections. Stopping is one atomic flag that the loop and
 * new requests check, and teardown waits for the request count to reach zero before the state is
 * destroyed.
 */
#include "engine/core/ConnectionMgr.h"

#include "engine/core/ComLink.h"
#include "engine/core/CommandLine.h"
#include "engine/runtime/DebugNode.h"
#include "engine/runtime/IdleMemory.h"
#include "platform/Clock.h"
#include "platform/EnQueue.h"

namespace Sorn_Engine_ns {

namespace {
void Report(const char* text) { DebugNode::Log(text); }
}  // namespace

ConnectionMgr::ConnectionMgr(EngineWork* work, ParseWorkQueue* queue, const EngineCallbacks& callbacks,
                             Sorn_ICore1_1* core)
    : m_work(work), m_queue(queue), m_callbacks(callbacks) {
    Connect(core);
}

// Runs inside the constructor, so after a throw the destructor does not run; each failure path
// must itself release what was taken so far.
void ConnectionMgr::Connect(Sorn_ICore1_1* core) {
    if (!core) {
        if (ComLink::Open(&core, nullptr) != Sorn_Status_OK || !core) throw "No Core Interface.";
        m_linkOpened = true;
    }
    // A core passed in by the caller is owned from here on as well: ReleaseTables releases it just
    // like one obtained from the link.
    m_core = core;
    Sorn_IEngineServer1_1* engine = nullptr;
    if (m_core->OpenEngineServer(m_core, &engine, "Sorn Engine", "1.1.2.8", 3000) != Sorn_Status_OK || !engine) {
        // Nothing of this connect stays: neither the core nor the link.
        ReleaseTables();
        throw "No Engine Interface.";
    }
    m_engine = engine;
    Report("Starting...");
    m_engine->SetCallbacks(m_engine, m_callbacks.createSpace, this, m_callbacks.deviceConnection, this,
                           m_callbacks.applicationConnection, this);
    if (m_engine->Start(m_engine, 3000) != Sorn_Status_OK) {
        // A callback registered above may already run on the library's
        // worker: take them away, refuse new requests and wait for those in
        // flight before the object goes.
        m_engine->SetCallbacks(m_engine, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        m_stopping = true;
        {
            std::unique_lock<std::mutex> hold(m_requestLock);
            m_noRequests.wait(hold, [&] { return m_requests == 0; });
        }
        ReleaseTables();
        throw "No Network Manager Ready.";
    }
    Report("Ready to go...");
}

// Releases in reverse order of acquisition, since the link must outlive the core table. Pointers
// are cleared as they go, so the destructor can release the endpoint earlier and still call this.
void ConnectionMgr::ReleaseTables() {
    if (m_engine) {
        m_engine->Release(m_engine);
        m_engine = nullptr;
    }
    if (m_core) {
        m_core->Release(m_core);
        m_core = nullptr;
    }
    if (m_linkOpened) {
        ComLink::Close();
        m_linkOpened = false;
    }
}

ConnectionMgr::~ConnectionMgr() {
    StopEnginesOneAtAtimePlease();
    {
        std::unique_lock<std::mutex> hold(m_requestLock);
        m_noRequests.wait(hold, [&] { return m_requests == 0; });
    }
    // Comes before the engine mutex is taken: the parse worker takes that mutex too, so waiting
    // for the worker while holding it could hang.
    if (m_queue) m_queue->Stop();
    std::lock_guard<std::mutex> hold(m_engineLock);
    if (m_engine) {
        m_engine->Release(m_engine);
        m_engine = nullptr;
    }
    // An exception that left a destructor would terminate the process, so a failed DestroyAll is
    // only reported.
    try {
        if (m_work) m_work->DestroyAll();
    } catch (...) {
        Report("Unknown exception from schedule loop.");
    }
    ReleaseTables();
}

void ConnectionMgr::StopEnginesOneAtAtimePlease() {
    Sorn_Sys::EnQueue one("Sorn_Engine_ns::ConnectionMgr::StopEnginesOneAtAtimePlease");
    if (m_stopping) return;
    // Raised before the library's Stop, so that requests arriving during that call are already
    // refused.
    m_stopping = true;
    if (m_engine) {
        try {
            m_engine->Stop(m_engine);
        } catch (...) {
        }
    }
    m_wake.Signal();
}

bool ConnectionMgr::IsStopping() {
    // Without a recorded departure there is no idle period to measure, and the connection lock is
    // not needed.
    if (m_lastLeft.load() == kInfinite) return m_stopping;
    bool stop = false;
    {
        std::lock_guard<std::mutex> hold(m_connectionLock);
        // Read again under the lock, because ConnectionAdded may have cleared it meanwhile. With a
        // departure at 1000, a call at 6000 does not stop yet and one at 6001 does.
        const std::uint64_t left = m_lastLeft.load();
        if (left != kInfinite && Sorn_Sys::TimeInMilliseconds() - left > kIdleStopMs) {
            m_lastLeft = kInfinite;
            stop = true;
        }
    }
    // Made after the connection lock is given up, so a callback that needs this lock cannot block
    // the stop.
    if (stop) StopEnginesOneAtAtimePlease();
    return m_stopping;
}

bool ConnectionMgr::BeginRequest() {
    // The idle stop may call into the library (the endpoint's Stop): let it
    // happen before the request lock, which a callback may be waiting for.
    if (IsStopping()) return false;
    std::lock_guard<std::mutex> hold(m_requestLock);
    // Checked again under the lock: a request is either counted before the teardown looks at the
    // count, or it sees the flag and is refused.
    if (m_stopping) return false;
    ++m_requests;
    return true;
}

void ConnectionMgr::EndRequest() {
    std::lock_guard<std::mutex> hold(m_requestLock);
    if (m_requests > 0 && --m_requests == 0) m_noRequests.notify_all();
}

void ConnectionMgr::ConnectionAdded() {
    std::lock_guard<std::mutex> hold(m_connectionLock);
    if (m_connections != 0xFFFFFFFFu) ++m_connections;
    m_lastLeft = kInfinite;
}

void ConnectionMgr::ConnectionRemoved() {
    std::lock_guard<std::mutex> hold(m_connectionLock);
    // A count that reached the maximum is no longer exact, so it stays there and departures no
    // longer start the idle period.
    if (m_connections == 0xFFFFFFFFu) return;
    if (m_connections == 0 || --m_connections == 0) m_lastLeft = Sorn_Sys::TimeInMilliseconds();
}

std::uint32_t ConnectionMgr::Connections() {
    std::lock_guard<std::mutex> hold(m_connectionLock);
    return m_connections;
}

void ConnectionMgr::LockEngine() { m_engineLock.lock(); }

void ConnectionMgr::WakeAndUnlock() {
    m_wake.Signal();
    m_engineLock.unlock();
}

void ConnectionMgr::ExecuteInstall(ScriptInstallCommand* command) {
    if (m_work) m_work->Install(command);
}

void ConnectionMgr::ScheduleLoop(std::uint64_t endTime) {
    const std::uint64_t start = Sorn_Sys::TimeInMilliseconds();
    if (endTime != kInfinite) endTime = start + endTime;
    Report("Scheduling loop started.");
    std::uint64_t pagesGivenBack = start;
    for (;;) {
        if (IsStopping()) break;
        std::uint64_t due;
        {
            std::unique_lock<std::mutex> hold(m_engineLock);
            const std::uint64_t roundStart = Sorn_Sys::TimeInMilliseconds();
            // Counted from the start of the round, so the work uses up part of the tick: a round
            // of 3 ms leaves a wait of about 7.
            due = roundStart + kTickMs;
            try {
                if (m_work) m_work->AdvanceAll(roundStart);
                try {
                    if (m_work) m_work->UpdateDevices();
                } catch (const char*) {
                    throw;
                } catch (...) {
                    throw "UpdateDevice Exception thrown.";
                }
            } catch (const char* text) {
                hold.unlock();
                Report(text);
                throw;
            } catch (...) {
                hold.unlock();
                Report("Unknown exception from schedule loop.");
                throw "Unknown exception from schedule loop.";
            }
        }
        SpinFree(Settings().calcSpinFree);
        const std::uint64_t now = Sorn_Sys::TimeInMilliseconds();
        if (now - pagesGivenBack >= kGiveBackPagesMs) {
            // Outside the engine lock: the pool and the heap have locks of their own.
            GiveBackIdleMemory();
            pagesGivenBack = now;
        }
        if (endTime != kInfinite) {
            // Tested after the round, so even an `endTime` of 0 runs one round unless the engine
            // is stopping.
            if (now >= endTime) break;
            if (endTime < due) due = endTime;
        }
        if (due == kInfinite || now >= due) {
            m_wake.Wait(0);  // takes a pending wake without blocking
        } else {
            m_wake.Wait(static_cast<unsigned>((due - now) & 0xFFFFFFFFu));
        }
    }
    Report("Scheduling finished, exiting.");
}

}  // namespace Sorn_Engine_ns
