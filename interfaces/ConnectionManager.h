// The connection manager: one per process. It keeps the live-object set, one
// IPC client that waits for the incoming streams of all objects at once, the
// receive thread that reads each message's header and queues the message on
// its object, and a pending-work queue with one worker thread that runs jobs
// (every user callback) and deletes objects that are closed and unused.
#pragma once

#include "interfaces/Job.h"
#include "ipcclient/IPComms.h"
#include "platform/StatusCode.h"
#include "platform/WaitEvent.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Sorn_Interfaces {

class InterfaceObject;

// The transport seam: where every IPC client of the library comes from.
// Production uses IIPComms::CreateClient; unit tests install a fake.
using ClientFactory = std::function<IIPComms*()>;
void SetClientFactory(ClientFactory factory);  // empty: the real library again
IIPComms* CreateClient();

// The stream of a message that the connection manager synthesises (a lost
// peer's MT_Disconnected): Close does nothing, everything else reports 7.
IIPCStream* NullStream();

class ConnectionManager {
public:
    // The manager, built on first need; concurrent first calls build one.
    // Null when it cannot be built (`failure` then holds why: 5 or 2003's 5).
    static std::shared_ptr<ConnectionManager> Get(StatusCode* failure = nullptr);
    // The manager if one exists, without building one.
    static std::shared_ptr<ConnectionManager> Existing();
    // Takes the singleton away and winds it down: every object still alive
    // is closed and deleted, the threads end (ReleaseLibrary's last use).
    static void Shutdown();
    // The same in two steps: Take removes the singleton (a later Get builds a
    // new one), Finish winds the taken manager down.
    static std::shared_ptr<ConnectionManager> Take();
    static void Finish(std::shared_ptr<ConnectionManager> manager);

    ~ConnectionManager();
    ConnectionManager(const ConnectionManager&) = delete;
    ConnectionManager& operator=(const ConnectionManager&) = delete;

    // The set changed (a client attached, a use was dropped): rebuild the
    // receive list at once.
    void Wake();
    // The last use of a closed object is gone. An object the receive thread
    // waits for is retired by its next list rebuild; any other object (a
    // stream, an info object) is handed to the worker for deletion at once,
    // without waking the receive thread.
    void Released(std::uint64_t serial);
    // Appends a job and wakes the worker; false when it cannot be queued.
    bool Post(std::unique_ptr<Job> job);

    // For tests: the number of objects in the live set; the module id of the
    // manager's own client (the one that waits for every object's streams).
    std::size_t LiveCount();
    std::uint16_t ModuleId() const { return m_client ? m_client->GetModuleId() : 0; }
    // True on the worker thread (a callback is running there).
    bool OnWorker() const;

private:
    friend class InterfaceObject;
    struct Private {};

public:
    explicit ConnectionManager(Private);

private:
    StatusCode Start();
    void Stop();

    std::uint64_t Insert(InterfaceObject* object);
    void SetClient(InterfaceObject* object, IIPComms* client);
    void Publish(const void* table, InterfaceObject* object);
    void Forget(InterfaceObject* object);  // destructor of an object never retired
    InterfaceObject* Pin(const void* table);

    static unsigned ReceiveMain(void* self);
    static unsigned WorkerMain(void* self);
    void ReceiveLoop();
    void WorkerLoop();
    void AwaitJob();
    void Rebuild(std::vector<Module_ID_Entry>& list);
    void ReceiveOne(const std::vector<Module_ID_Entry>& list);
    void Retire(InterfaceObject* object);
    bool Drained();  // no job waits in the queue
    void WindDown();
    void StopWorker();

    // Pending-work queue.
    unsigned m_worker = 0;
    std::atomic<unsigned> m_workerJobId{0};
    Sorn_Sys::WaitEvent m_workEvent;
    std::mutex m_workMutex;
    std::deque<std::unique_ptr<Job>> m_jobs;
    std::deque<InterfaceObject*> m_doomed;
    bool m_stopping = false;
    unsigned m_looksWasted = 0;  // the worker's own: AwaitJob's gate
    unsigned m_lookSkips = 0;
    bool m_stopRequested = false;
    std::atomic<bool> m_stopFromWorker{false};

    // Receive part.
    unsigned m_receiveJob = 0;
    std::atomic<std::thread::id> m_receiveThread{};
    Sorn_Sys::WaitEvent m_wakeEvent;
    std::mutex m_setMutex;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_rebuild{true};
    std::atomic<unsigned> m_releasing{0};  // last releases inside Released
    std::uint64_t m_nextSerial = 1;
    std::map<std::uint64_t, InterfaceObject*> m_live;     // by serial, in creation order
    std::map<const void*, InterfaceObject*> m_tables;     // published table -> object
    IIPComms* m_client = nullptr;
};

}  // namespace Sorn_Interfaces
