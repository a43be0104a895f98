/*
 * Handles queued scripts on a worker thread that takes the next source, reads and parses one
 * chunk, and installs the script once it is complete. Enqueue adds a parser and stream pair under
 * m_lock and signals the worker, which reads and parses without that lock. Meanwhile m_current
 * marks the source in use, so DropSource knows when it must wait for the worker to let go. Install
 * takes the engine mutex before m_lock, and other code that needs both must keep that order. Stop
 * ends the worker before it releases the remaining entries.
 */
#include "engine/core/ParseWorkQueue.h"

#include "engine/runtime/DebugNode.h"
#include "engine/runtime/MemServer.h"
#include "engine/runtime/StatisticSample.h"
#include "engine/script/Parser.h"
#include "platform/Jobs.h"

#include <new>

namespace Sorn_Engine_ns {

ParseWorkQueue::ParseWorkQueue() {
    // The worker may run before this call returns. That works because the member initialisers have
    // already run, and the worker does not read m_job.
    m_job = Sorn_Sys::ForkJob(&ParseWorkQueue::WorkerJob, this, Sorn_Sys::FJ_ABOVE_NORMAL);
    if (m_job == 0) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_running = false;  // no worker: every script is released at once
        // Lets Stop return at once, as there is no job to wait for.
        m_workerEnded = true;
    }
}

ParseWorkQueue::~ParseWorkQueue() {
    Stop();
    std::lock_guard<std::mutex> hold(m_lock);
    for (auto& [source, queue] : m_queues) ReleaseQueue(queue);
    m_queues.clear();
}

ParseWorkQueue& ParseWorkQueue::Instance() {
    static ParseWorkQueue queue;
    return queue;
}

void ParseWorkQueue::Stop() {
    // Held for the whole stop, so a second caller returns only after the first has seen the worker
    // end and emptied the queues.
    std::lock_guard<std::mutex> one(m_stopLock);
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (!m_running && m_workerEnded) return;
        m_running = false;
    }
    // Wakes a worker that is waiting for scripts. m_lock must be free during the wait below,
    // because the worker needs it to see that m_running is false.
    m_work.Signal();
    if (m_job != 0) Sorn_Sys::WaitForForkedJob(m_job, Sorn_Sys::WaitEvent::WE_INFINITE);
    std::lock_guard<std::mutex> hold(m_lock);
    m_workerEnded = true;
    // What is still queued goes now: its streams belong to the client
    // library, whose last use may end right after the engine's stop.
    for (auto& [source, queue] : m_queues) ReleaseQueue(queue);
    m_queues.clear();
}

bool ParseWorkQueue::Running() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_running;
}

bool ParseWorkQueue::DropWaiting() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_dropWaiting;
}

// Clearing the pointers makes a second release do nothing, and marks the entry as finished for the
// worker, which later removes it from the queue.
void ParseWorkQueue::ReleaseEntry(Entry& entry) {
    if (entry.parser) entry.parser->Release();
    if (entry.stream) entry.stream->Release(entry.stream);
    entry.parser = nullptr;
    entry.stream = nullptr;
}

void ParseWorkQueue::ReleaseQueue(Queue& queue) {
    for (Entry& e : queue) ReleaseEntry(e);
    queue.clear();
}

void ParseWorkQueue::Enqueue(ScriptParser* parser, QueuedSource* source, Sorn_IStreamIn1_1* stream) {
    Entry entry{parser, stream};
    std::unique_lock<std::mutex> hold(m_lock);
    if (!m_running || !source) {
        hold.unlock();
        ReleaseEntry(entry);
        return;
    }
    try {
        // If push_back throws, an empty queue may remain in the map; the worker erases such queues
        // when it looks for work.
        m_queues[source].push_back(entry);
    } catch (...) {
        // No room to queue it: the script is lost, its parser and stream not.
        hold.unlock();
        ReleaseEntry(entry);
        DebugNode::Log("Sorn Parser initialisation failed.");
        return;
    }
    m_work.Signal();
}

void ParseWorkQueue::DropSource(QueuedSource* source) {
    std::unique_lock<std::mutex> hold(m_lock);
    if (!m_running) return;
    if (source == m_current) {
        m_dropWaiting = true;
        hold.unlock();
        // The worker may still have to pass through Install, which takes the engine mutex. A
        // caller holding that mutex would therefore block the worker it is waiting for, and a call
        // from the worker itself would not return.
        m_sourceDone.Wait(Sorn_Sys::WaitEvent::WE_INFINITE);
        return;
    }
    auto it = m_queues.find(source);
    if (it != m_queues.end()) {
        ReleaseQueue(it->second);
        m_queues.erase(it);
    }
    m_work.Signal();
}

// Worker only, queue mutex held.
void ParseWorkQueue::EndCurrentLocked(QueuedSource* source) {
    m_current = nullptr;
    if (!m_dropWaiting) return;
    m_dropWaiting = false;
    auto it = m_queues.find(source);
    if (it != m_queues.end()) {
        ReleaseQueue(it->second);
        m_queues.erase(it);
    }
    m_sourceDone.Signal();
}

void ParseWorkQueue::FinishEntry(QueuedSource* source, Sorn_IStreamIn1_1* stream) {
    std::lock_guard<std::mutex> hold(m_lock);
    // Also after a stop, the entry is released here once and marked finished,
    // so that nobody releases it again.
    EndCurrentLocked(source);
    auto it = m_queues.find(source);
    if (it == m_queues.end()) return;
    for (Entry& e : it->second) {
        if (e.stream == stream) {
            ReleaseEntry(e);
            break;
        }
    }
    m_work.Signal();
}

unsigned ParseWorkQueue::WorkerJob(void* self) {
    static_cast<ParseWorkQueue*>(self)->Worker();
    return 0;
}

void ParseWorkQueue::Worker() {
    // Keeps the place in the rotation and also tells whether the last pass found work. It is used
    // only as a key and not dereferenced, so the source may be gone by then.
    QueuedSource* last = nullptr;
    char buffer[kChunkBytes];
    auto finish = [&] {
        std::lock_guard<std::mutex> hold(m_lock);
        EndCurrentLocked(last);
    };
    for (;;) {
        if (!Running()) return finish();
        if (m_spinFree > 0) Sorn_Sys::Wait(m_spinFree);
        // While there is work the passes follow each other without waiting; the worker sleeps only
        // after a pass that found every queue empty.
        if (!last) m_work.Wait(Sorn_Sys::WaitEvent::WE_INFINITE);

        QueuedSource* source = nullptr;
        Entry entry{};
        {
            std::lock_guard<std::mutex> hold(m_lock);
            if (!m_running) {
                EndCurrentLocked(last);
                return;
            }
            // Lets go of the source from the previous pass if that has not happened yet, which is
            // the case after a partial read or a refused request. A waiting drop is served here at
            // the latest, before another source is chosen.
            EndCurrentLocked(m_current);
            // The source after the last one served, in address order.
            auto it = last ? m_queues.upper_bound(last) : m_queues.begin();
            while (!m_queues.empty()) {
                // Wraps around to the lowest address. With sources A < B, B follows A and A
                // follows B; a source that is alone is served again at once.
                if (it == m_queues.end()) it = m_queues.begin();
                Queue& q = it->second;
                while (!q.empty() && (!q.front().parser || !q.front().stream)) {
                    ReleaseEntry(q.front());
                    q.pop_front();
                }
                if (!q.empty()) {
                    source = it->first;
                    // A copy is enough: the queued entry stays at the front, so the source's next
                    // turn goes on with the same parser and stream.
                    entry = q.front();
                    break;
                }
                it = m_queues.erase(it);
            }
            if (!source) {
                last = nullptr;
                continue;
            }
            m_current = source;
            last = source;
        }

        ParseEngine* engine = source->Engine();
        if (!engine || !engine->BeginRequest()) {
            Sorn_Sys::Wait(5);
            continue;  // the entry stays queued for the source's next turn
        }
        // Ends the accepted request on every way out of this pass, including each continue below.
        struct Request {
            ParseEngine* engine;
            ~Request() { engine->EndRequest(); }
        } request{engine};

        std::uint32_t got = 0;
        std::uint32_t status;
        {
            FunctionTimer timer("Communication", "Script In KB");
            try {
                status = source->ReadScript(entry.stream, buffer, kChunkBytes, &got, 1000);
                if (got > kChunkBytes) got = kChunkBytes;  // never more than the buffer holds
                if (got > 0 && Running()) entry.parser->Parse(buffer, got);
            } catch (...) {
                status = Sorn_Status_InternalError;
            }
            // Rounds to the nearest KB, with an exact half going down: 16384 bytes give 16, 513
            // give 1 and 512 give 0.
            timer.SetWeight((got + 511) / 1024);
            timer.Stop();
        }
        if (!Running()) continue;

        bool dropWaiting;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            dropWaiting = m_dropWaiting;
        }
        // A complete script whose source is being dropped is not installed either; the next pass
        // releases it with the rest of the queue.
        if (status == Sorn_Status_MoreDataAvailable || (status == Sorn_Status_OK && dropWaiting)) continue;
        if (status != Sorn_Status_OK) {
            DebugNode::Log("Sorn Parser ReadScript() failed.");
            // A failed read gives up the whole script, including the chunks already parsed.
            FinishEntry(source, entry.stream);
            continue;
        }
        Install(source, engine, entry.parser);
        FinishEntry(source, entry.stream);
    }
}

void ParseWorkQueue::Install(QueuedSource*, ParseEngine* engine, ScriptParser* parser) {
    ScriptInstallCommand* command = nullptr;
    try {
        // Done before any lock is taken, so building the command holds up neither the engine nor
        // the threads that enqueue.
        command = parser->TakeInstallCommand();
    } catch (...) {
        DebugNode::Log("Sorn Parser Parse Conversion failed.");
        command = nullptr;
    }
    engine->LockEngine();
    {
        // Held across the install, so that the running and drop checks hold
        // for all of it (engine mutex, then queue mutex).
        std::lock_guard<std::mutex> hold(m_lock);
        // A drop or stop that came in during parsing is noticed here. One that comes later has to
        // wait for m_lock until the install is over.
        if (command && !engine->IsStopping() && !m_dropWaiting && m_running) {
            StatisticSample allocated("Memory", "Allocated per script in KB");
            StatisticSample used("Memory", "Used per script in KB");
            StatisticSample largest("Memory", "Largest Free Segment per script in KB");
            {
                FunctionTimer timer("Function", "Assert Script");
                try {
                    engine->ExecuteInstall(command);
                    DebugNode::Log("New Script received successfully.");
                } catch (...) {
                    // The exception must end here, so that the command is still released and the
                    // engine mutex given back below.
                    DebugNode::Log("Sorn Parser Parse Assertion failed.");
                }
                timer.Stop();
            }
            command->Release();
            command = nullptr;
            MemServer* pool = GetMemServer();
            if (!engine->IsStopping() && m_running && !m_dropWaiting && pool) {
                const MemFigures f = pool->GetFigures();
                allocated.SetWeight(static_cast<std::uint32_t>(f.total));
                used.SetWeight(static_cast<std::uint32_t>(f.total - f.free));
                largest.SetWeight(static_cast<std::uint32_t>(f.largestFree));
                allocated.SetValue(1);
                used.SetValue(1);
                largest.SetValue(1);
            }
            allocated.Commit();
            used.Commit();
            largest.Commit();
        } else if (command) {
            command->Release();
        }
    }
    engine->WakeAndUnlock();
}

}  // namespace Sorn_Engine_ns
