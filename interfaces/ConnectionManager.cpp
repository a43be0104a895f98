#include "interfaces/ConnectionManager.h"

#include "interfaces/Framing.h"
#include "interfaces/InterfaceObject.h"
#include "platform/Jobs.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace Sorn_Interfaces {

namespace {

// Library globals live on the heap and are left for the process end: the
// library's threads may still use them while static destructors run.
struct Globals {
    std::mutex mutex;
    std::shared_ptr<ConnectionManager> manager;
    std::mutex factoryMutex;  // apart: the manager's construction makes a client
    ClientFactory factory;
};
Globals& G() {
    static Globals* g = new Globals;
    return *g;
}

// Goes with messages made up locally, such as the MT_Disconnected in Rebuild: a handler can read
// and close it like a real stream. One instance is shared, so Close must leave it usable.
class NullStreamImpl final : public IIPCStream {
public:
    void Close(bool) override {}
    StatusCode Transfer(void*, std::uint32_t& length, std::uint32_t) override {
        length = 0;
        return StatusCode(StatusCode::NotConnected);
    }
    std::uint16_t GetWriterModule() override { return 0; }
};

// How long the receive thread waits for an incoming message's header.
constexpr std::uint32_t kReceiveWaitMs = 5000;
// How often the receive thread looks at every connection for a peer that has
// gone, whether or not messages keep it busy meanwhile: a process that ended
// (or was killed) is noticed within this period, not only when a long wait
// for streams runs out.
constexpr std::uint32_t kPeerCheckMs = 100;
// How long the worker looks for a next job before it sleeps.
constexpr unsigned kWorkerLookUs = 50;
// How often the wind-down looks again for objects still in use.
constexpr unsigned kWindDownRecheckMs = 50;

}  // namespace

void SetClientFactory(ClientFactory factory) {
    std::lock_guard<std::mutex> lock(G().factoryMutex);
    G().factory = std::move(factory);
}

IIPComms* CreateClient() {
    ClientFactory factory;
    {
        std::lock_guard<std::mutex> lock(G().factoryMutex);
        // Copied out so that the factory runs without the lock and may itself call
        // SetClientFactory.
        factory = G().factory;
    }
    try {
        return factory ? factory() : IIPComms::CreateClient();
    } catch (...) {
        // A throwing factory is reported as null, which Start turns into InsufficientMemory.
        return nullptr;
    }
}

IIPCStream* NullStream() {
    static NullStreamImpl* s = new NullStreamImpl;
    return s;
}

// --- singleton -------------------------------------------------------------------

std::shared_ptr<ConnectionManager> ConnectionManager::Get(StatusCode* failure) {
    // Held through Start, so that two first callers at once cannot build two managers.
    std::lock_guard<std::mutex> lock(G().mutex);
    if (G().manager) return G().manager;
    std::shared_ptr<ConnectionManager> made;
    try {
        made = std::make_shared<ConnectionManager>(Private{});
    } catch (...) {
        if (failure) *failure = StatusCode(StatusCode::InsufficientMemory);
        return nullptr;
    }
    const StatusCode st = made->Start();
    if (st != StatusCode::Ok) {
        // Start may fail with the worker already running; it has to end before the manager's
        // memory goes.
        made->Stop();
        if (failure) *failure = st;
        return nullptr;
    }
    // Stored last: after a failure the global stays empty and the next Get tries afresh.
    G().manager = made;
    return made;
}

std::shared_ptr<ConnectionManager> ConnectionManager::Existing() {
    std::lock_guard<std::mutex> lock(G().mutex);
    return G().manager;
}

void ConnectionManager::Shutdown() { Finish(Take()); }

std::shared_ptr<ConnectionManager> ConnectionManager::Take() {
    std::shared_ptr<ConnectionManager> manager;
    std::lock_guard<std::mutex> lock(G().mutex);
    // Just the pointer moves under the lock. Stopping waits for threads whose callbacks may call
    // Get, which would deadlock if the lock were still held.
    manager.swap(G().manager);
    return manager;
}

void ConnectionManager::Finish(std::shared_ptr<ConnectionManager> manager) {
    if (!manager) return;
    const bool fromWorker = manager->OnWorker();
    manager->Stop();
    // Released from inside a callback: the worker still runs that callback
    // and needs the manager's memory; leave it for the process end.
    if (fromWorker) new std::shared_ptr<ConnectionManager>(std::move(manager));
}

ConnectionManager::ConnectionManager(Private) {}

ConnectionManager::~ConnectionManager() { Stop(); }

// Both threads run at the application's own priority. A raised share of
// the CPU is no precedence here: the kernel shares a CPU by weight, so a
// raised thread that is busy keeps it from the application's threads beside
// it, while a thread woken from a sleep takes the CPU in any case. At the
// application's priority the waits of the IPC layer may also spin before
// they sleep, which saves the slow wake of an idle CPU on each message.
StatusCode ConnectionManager::Start() {
    m_worker = Sorn_Sys::ForkJob(&ConnectionManager::WorkerMain, this, Sorn_Sys::FJ_NORMAL);
    if (m_worker == 0) return StatusCode(StatusCode::InsufficientMemory);
    m_client = CreateClient();
    if (!m_client) return StatusCode(StatusCode::InsufficientMemory);
    m_receiveJob = Sorn_Sys::ForkJob(&ConnectionManager::ReceiveMain, this, Sorn_Sys::FJ_NORMAL);
    if (m_receiveJob == 0) return StatusCode(StatusCode::InsufficientMemory);
    return StatusCode(StatusCode::Ok);
}

void ConnectionManager::Stop() {
    {
        std::lock_guard<std::mutex> lock(m_workMutex);
        if (m_stopRequested) return;
        m_stopRequested = true;
        m_stopFromWorker = OnWorker();  // before the receive thread sees stop
    }
    m_stop = true;
    if (m_receiveJob != 0) {
        m_wakeEvent.Signal();
        if (m_client) m_client->CancelWait();
        Sorn_Sys::WaitForForkedJob(m_receiveJob, 0xFFFFFFFF);
        m_receiveJob = 0;
    } else {
        StopWorker();  // construction failed before the receive thread started
    }
    // A last release may still be on its way out of Released (it wakes the
    // wind-down through our client): wait for it before the client goes.
    while (m_releasing.load(std::memory_order_acquire) != 0) std::this_thread::yield();
    if (m_client) m_client->Release();
    m_client = nullptr;
}

bool ConnectionManager::OnWorker() const {
    return m_workerJobId.load() != 0 && m_workerJobId.load() == Sorn_Sys::GetCurrentJobid();
}

// --- the set ---------------------------------------------------------------------

std::uint64_t ConnectionManager::Insert(InterfaceObject* object) {
    std::lock_guard<std::mutex> lock(m_setMutex);
    // Serials are not reused, so an old number in the wait list finds nothing, where an address
    // could by then belong to a new object.
    const std::uint64_t serial = m_nextSerial++;
    m_live.emplace(serial, object);
    return serial;
}

void ConnectionManager::SetClient(InterfaceObject* object, IIPComms* client) {
    std::lock_guard<std::mutex> lock(m_setMutex);
    object->m_client = client;
}

void ConnectionManager::Publish(const void* table, InterfaceObject* object) {
    std::lock_guard<std::mutex> lock(m_setMutex);
    m_tables[table] = object;
}

void ConnectionManager::Forget(InterfaceObject* object) {
    std::lock_guard<std::mutex> lock(m_setMutex);
    m_live.erase(object->m_serial);
    for (const void* t : object->m_tables) {
        // Publish overwrites, so the address may by now belong to another object, whose entry has
        // to stay.
        auto it = m_tables.find(t);
        if (it != m_tables.end() && it->second == object) m_tables.erase(it);
    }
}

InterfaceObject* ConnectionManager::Pin(const void* table) {
    std::lock_guard<std::mutex> lock(m_setMutex);
    auto it = m_tables.find(table);
    if (it == m_tables.end()) return nullptr;
    InterfaceObject* object = it->second;
    // Lock order is the set mutex, then the object's. Holding the first keeps the object from
    // being taken out and deleted between the find and the count.
    std::lock_guard<std::mutex> state(object->m_stateMutex);
    ++object->m_uses;  // a pin: also on a closed object, which then answers 2010
    return object;
}

std::size_t ConnectionManager::LiveCount() {
    std::lock_guard<std::mutex> lock(m_setMutex);
    return m_live.size();
}

void ConnectionManager::Released(std::uint64_t serial) {
    InterfaceObject* retired = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_setMutex);
        auto it = m_live.find(serial);
        if (it == m_live.end()) return;  // retired already
        InterfaceObject* object = it->second;
        // Pinned again meanwhile: the release of that pin comes back here.
        if (object->IsAlive()) return;
        // Once the wind-down has begun it deletes what is left itself (it holds
        // pointers to the objects it closes): it is only woken then. Seen
        // under the set mutex, a wind-down not begun has not listed this one.
        if (object->m_client == nullptr && !m_stop.load()) {
            for (const void* t : object->m_tables) m_tables.erase(t);
            m_live.erase(it);
            retired = object;
        }
    }
    if (retired)
        Retire(retired);
    else
        Wake();
}

void ConnectionManager::Wake() {
    m_rebuild = true;
    m_wakeEvent.Signal();
    if (m_client) m_client->CancelWait();
}

// --- pending-work queue ----------------------------------------------------------

bool ConnectionManager::Post(std::unique_ptr<Job> job) {
    try {
        std::lock_guard<std::mutex> lock(m_workMutex);
        if (m_stopping) return false;  // the job is dropped by our caller's unique_ptr
        m_jobs.push_back(std::move(job));
    } catch (...) {
        return false;
    }
    m_workEvent.Signal();
    // The receive thread goes back to a wait that spins first: where the
    // worker shares its CPU, let the worker run the job now. A worker that
    // took the CPU at its wake has run it already.
    if (std::this_thread::get_id() == m_receiveThread.load() && !Drained()) sched_yield();
    return true;
}

bool ConnectionManager::Drained() {
    std::lock_guard<std::mutex> lock(m_workMutex);
    return m_jobs.empty();
}

void ConnectionManager::Retire(InterfaceObject* object) {
    std::vector<std::unique_ptr<Job>> dropped;
    bool workerGone = false;
    {
        std::lock_guard<std::mutex> lock(m_workMutex);
        workerGone = m_stopping;
        for (auto it = m_jobs.begin(); it != m_jobs.end();) {
            if ((*it)->Object() == object) {
                dropped.push_back(std::move(*it));
                it = m_jobs.erase(it);
            } else {
                ++it;
            }
        }
        if (!workerGone) m_doomed.push_back(object);
    }
    dropped.clear();  // their destructors give up what they carry; none runs
    if (workerGone) {
        // The worker has ended and emptied its list, and the wind-down never
        // listed the object (it left the set first): nobody else holds it.
        delete object;
        return;
    }
    // The worker deletes it after its job in progress; only a sleeping
    // worker needs the signal.
    if (!OnWorker()) m_workEvent.Signal();
}

unsigned ConnectionManager::WorkerMain(void* self) {
    static_cast<ConnectionManager*>(self)->WorkerLoop();
    return 0;
}

void ConnectionManager::WorkerLoop() {
    m_workerJobId = Sorn_Sys::GetCurrentJobid();
    for (;;) {
        AwaitJob();
        m_workEvent.Wait(Sorn_Sys::WaitEvent::WE_INFINITE);
        bool stopping = false;
        for (;;) {
            std::unique_ptr<Job> job;
            std::deque<InterfaceObject*> doomed;
            {
                std::lock_guard<std::mutex> lock(m_workMutex);
                doomed.swap(m_doomed);
                if (!m_jobs.empty()) {
                    job = std::move(m_jobs.front());
                    m_jobs.pop_front();
                }
                stopping = m_stopping;
            }
            for (InterfaceObject* o : doomed) delete o;
            if (!job) break;
            InterfaceObject* object = job->Object();
            if (object && object->AddUse()) {
                try {
                    job->Run();
                } catch (...) {
                }
                object->ReleaseUse();
            }
            job.reset();
            if (stopping) break;
        }
        if (stopping) break;
        std::lock_guard<std::mutex> lock(m_workMutex);
        if (m_stopping) break;
    }
    m_workEvent.Signal();  // the next waiter wakes too
}

// Messages often come in bursts: before it sleeps, the worker looks for a
// next job between yields for a while. A job posted meanwhile then costs the
// receive thread no wake of a sleeper and no preemption inside that wake,
// only the yield it makes after posting; a thread that needs this CPU gets
// it at the worker's next yield.
// Looks that found nothing twice in a row stop the looking (the messages do
// not come in bursts, or other threads need this CPU): the worker then sleeps
// at once and tries a look again only every 64th time.
void ConnectionManager::AwaitJob() {
    if (m_looksWasted >= 2 && (++m_lookSkips & 63) != 0) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(kWorkerLookUs);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_workMutex);
            if (!m_jobs.empty() || !m_doomed.empty() || m_stopping) {
                m_looksWasted = 0;
                return;
            }
        }
        if (std::chrono::steady_clock::now() >= until) {
            if (m_looksWasted < 2) ++m_looksWasted;
            return;
        }
        sched_yield();
    }
}

void ConnectionManager::StopWorker() {
    {
        std::lock_guard<std::mutex> lock(m_workMutex);
        if (m_stopping) return;
        m_stopping = true;
    }
    m_workEvent.Signal();
    // Wait for the job in progress to end (a callback may run): the objects
    // it works on are deleted next. From inside a callback we cannot wait for
    // ourselves.
    if (m_worker != 0 && !m_stopFromWorker.load()) Sorn_Sys::WaitForForkedJob(m_worker, 0xFFFFFFFF);
    std::deque<std::unique_ptr<Job>> jobs;
    std::deque<InterfaceObject*> doomed;
    {
        std::lock_guard<std::mutex> lock(m_workMutex);
        jobs.swap(m_jobs);
        doomed.swap(m_doomed);
    }
    // Jobs go first because they point to objects that may be in the second list.
    jobs.clear();
    for (InterfaceObject* o : doomed) delete o;
}

// --- receive thread --------------------------------------------------------------

unsigned ConnectionManager::ReceiveMain(void* self) {
    static_cast<ConnectionManager*>(self)->ReceiveLoop();
    return 0;
}

void ConnectionManager::ReceiveLoop() {
    m_receiveThread = std::this_thread::get_id();
    std::vector<Module_ID_Entry> list;
    auto lastCheck = std::chrono::steady_clock::now();
    while (!m_stop) {
        if (m_rebuild.exchange(false)) {
            if (m_stop) break;
            Rebuild(list);
            lastCheck = std::chrono::steady_clock::now();
        }
        if (m_stop) break;
        if (list.empty()) {
            m_wakeEvent.Wait(Sorn_Sys::WaitEvent::WE_INFINITE);
            continue;
        }
        ReceiveOne(list);
        if (std::chrono::steady_clock::now() - lastCheck >= std::chrono::milliseconds(kPeerCheckMs))
            m_rebuild = true;
    }
    WindDown();
}

void ConnectionManager::Rebuild(std::vector<Module_ID_Entry>& list) {
    // Collect under the set mutex; retire and report losses after it, since
    // reporting runs handlers.
    std::vector<InterfaceObject*> retired;
    std::vector<InterfaceObject*> lost;
    {
        std::lock_guard<std::mutex> lock(m_setMutex);
        list.clear();
        for (auto it = m_live.begin(); it != m_live.end();) {
            InterfaceObject* object = it->second;
            if (!object->IsAlive()) {
                for (const void* t : object->m_tables) m_tables.erase(t);
                retired.push_back(object);
                it = m_live.erase(it);
                continue;
            }
            ++it;
            IIPComms* client = object->m_client;
            if (!client) continue;
            if (object->m_connected && client->GetStatus() == StatusCode::NotConnected) {
                if (!object->m_lostNoticeQueued && object->AddUse()) lost.push_back(object);
                continue;
            }
            const std::uint16_t id = client->GetModuleId();
            if (id == 0) continue;
            Module_ID_Entry e;
            e.ModuleId = id;
            e.User = reinterpret_cast<void*>(static_cast<std::uintptr_t>(object->m_serial));
            list.push_back(e);
        }
    }
    std::stable_sort(list.begin(), list.end(),
                     [](const Module_ID_Entry& a, const Module_ID_Entry& b) { return a.ModuleId < b.ModuleId; });
    for (InterfaceObject* o : retired) Retire(o);
    for (InterfaceObject* o : lost) {
        IPCMessageHeader h;
        h.Src = o->m_client->GetPeerId();
        h.Dst = o->m_client->GetModuleId();
        h.MsgType = MT_Disconnected;
        h.PayloadSize = 0;
        o->m_client->Disconnect();
        try {
            o->QueueIncoming(h, NullStream());
        } catch (...) {
        }
        o->ReleaseUse();
    }
}

void ConnectionManager::ReceiveOne(const std::vector<Module_ID_Entry>& list) {
    std::uint32_t index = static_cast<std::uint32_t>(list.size());
    IIPCStream* stream = m_client->WaitForReader(list.data(), index, kPeerCheckMs);
    if (!stream || IsIPCWriterNotConnected(stream)) {
        // A time-out (or a cancelled wait) looks at every connection again,
        // so that a peer that died silently is reported.
        m_rebuild = true;
        return;
    }
    InterfaceObject* object = nullptr;
    if (index < list.size()) {
        const auto serial = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(list[index].User));
        std::lock_guard<std::mutex> lock(m_setMutex);
        auto it = m_live.find(serial);
        if (it != m_live.end() && it->second->m_client && it->second->AddUse()) object = it->second;
    }
    if (!object) {
        stream->Close(true);
        return;
    }
    std::uint8_t raw[12];
    std::uint32_t n = sizeof raw;
    const StatusCode st = stream->Transfer(raw, n, kReceiveWaitMs);
    if ((st == StatusCode::Ok || st == StatusCode::MoreDataAvailable) && n == sizeof raw) {
        try {
            object->QueueIncoming(DecodeHeader(raw), stream);
        } catch (...) {
        }
    } else {
        stream->Close(true);
    }
    object->ReleaseUse();
}

void ConnectionManager::WindDown() {
    // The worker ends first, so that no job runs while the objects close, unless the stop came
    // from one of its callbacks.
    StopWorker();
    std::vector<InterfaceObject*> objects;
    {
        std::lock_guard<std::mutex> lock(m_setMutex);
        for (auto& [serial, o] : m_live) objects.push_back(o);
    }
    // Called on a copy of the list, without the mutex, because Close may need the set.
    for (InterfaceObject* o : objects) o->Close();
    // Delete each object once no call or callback is inside it any more.
    for (;;) {
        std::vector<InterfaceObject*> gone;
        bool waiting = false;
        {
            std::lock_guard<std::mutex> lock(m_setMutex);
            for (auto it = m_live.begin(); it != m_live.end();) {
                InterfaceObject* o = it->second;
                if (o->IsAlive()) {
                    waiting = true;
                    ++it;
                    continue;
                }
                for (const void* t : o->m_tables) m_tables.erase(t);
                gone.push_back(o);
                it = m_live.erase(it);
            }
        }
        for (InterfaceObject* o : gone) delete o;
        if (!waiting) break;
        if (!gone.empty()) continue;  // an owner's deletion frees its info object
        // Left from inside a callback: its object stays in use after we
        // return; leave what is still used for the process end.
        if (m_stopFromWorker.load()) break;
        // The limit makes the loop look again even if no one signals when the last use ends.
        m_wakeEvent.Wait(kWindDownRecheckMs);
    }
}

}  // namespace Sorn_Interfaces
