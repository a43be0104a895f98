// The parse work queue: scripts handed over by the request handlers are read,
// parsed and installed on one worker thread, one chunk of at most 16 KB per
// turn with the sources served in turn, so a large script of one application
// cannot hold up the others. Nothing is answered to the sender.
#pragma once

#include "interfaces/Sorn_Interfaces.h"
#include "platform/WaitEvent.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>

namespace Sorn_Engine_ns {

class ScriptParser;
class ScriptInstallCommand;

// What the queue needs of the engine object.
class ParseEngine {
public:
    // False while the engine stops; EndRequest ends an accepted one.
    virtual bool BeginRequest() = 0;
    virtual void EndRequest() = 0;
    virtual bool IsStopping() = 0;
    // Take the engine mutex; wake the scheduling loop and give the mutex back.
    virtual void LockEngine() = 0;
    virtual void WakeAndUnlock() = 0;
    // Runs the install command against the engine state (engine mutex held);
    // exceptions come out.
    virtual void ExecuteInstall(ScriptInstallCommand* command) = 0;

protected:
    ~ParseEngine() = default;
};

// What the queue needs of a source: its engine and a way to read its scripts.
class QueuedSource {
public:
    virtual ParseEngine* Engine() = 0;
    // Reads one chunk of `stream` through the source's client: 1000 when the
    // script is complete with it, 1001 when more follows, anything else a
    // failure (2004 for a source without a client); `got` is valid in every case.
    virtual std::uint32_t ReadScript(Sorn_IStreamIn1_1* stream, void* buffer, std::uint32_t size,
                                     std::uint32_t* got, std::uint32_t timeoutMs) = 0;

protected:
    ~QueuedSource() = default;
};

class ParseWorkQueue {
public:
    static constexpr std::uint32_t kChunkBytes = 16384;

    // Starts the worker.
    ParseWorkQueue();
    // Stops the worker and releases what is still queued.
    ~ParseWorkQueue();
    ParseWorkQueue(const ParseWorkQueue&) = delete;
    ParseWorkQueue& operator=(const ParseWorkQueue&) = delete;

    // The engine's one queue, made on first use (on the engine thread, after
    // the control signals are blocked).
    static ParseWorkQueue& Instance();

    // Ends the worker, waits for it and releases what is still queued; later
    // calls do nothing.
    void Stop();
    bool Running();
    // Whether a DropSource waits for the worker to let go of its source.
    bool DropWaiting();

    // Takes over `parser` (begun) and `stream`; after Stop both are released
    // at once.
    void Enqueue(ScriptParser* parser, QueuedSource* source, Sorn_IStreamIn1_1* stream);
    // Throws away what is queued for `source`; when the worker is on it, waits
    // until the worker has let go. Call without the engine mutex.
    void DropSource(QueuedSource* source);

    // The pause per pass (ms).
    void SetSpinFree(std::uint32_t ms) { m_spinFree = ms; }

private:
    struct Entry {
        ScriptParser* parser;
        Sorn_IStreamIn1_1* stream;
    };
    using Queue = std::deque<Entry>;

    static unsigned WorkerJob(void* self);
    void Worker();
    void EndCurrentLocked(QueuedSource* source);
    void FinishEntry(QueuedSource* source, Sorn_IStreamIn1_1* stream);
    void Install(QueuedSource* source, ParseEngine* engine, ScriptParser* parser);
    static void ReleaseEntry(Entry& entry);
    static void ReleaseQueue(Queue& queue);

    unsigned m_job = 0;
    Sorn_Sys::WaitEvent m_work{nullptr, false, false};
    Sorn_Sys::WaitEvent m_sourceDone{nullptr, false, false};
    std::mutex m_lock;  // guards everything below
    std::map<QueuedSource*, Queue> m_queues;
    QueuedSource* m_current = nullptr;
    bool m_dropWaiting = false;
    bool m_running = true;
    bool m_workerEnded = false;
    std::mutex m_stopLock;  // one Stop at a time
    std::atomic<std::uint32_t> m_spinFree{0};
};

}  // namespace Sorn_Engine_ns
