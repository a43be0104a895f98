#include "ipcserver/IPCServer.h"

#include "ipcclient/IPComms.h"
#include "ipcserver/IPCMessage.h"
#include "ipcserver/PlugInManager.h"
#include "platform/Clock.h"
#include "platform/DebugOut.h"
#include "platform/Jobs.h"
#include "platform/ThisCommSystem.h"
#include "platform/WaitMutex.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::uint32_t kWriteMs = 100;
constexpr std::uint32_t kWaitMs = 500;
constexpr std::uint32_t kIdleEveryMs = 500;
constexpr std::uint32_t kRetryLogMs = 500;
constexpr std::uint64_t kEarlyExceptionMs = 10000;
constexpr unsigned kSanityStepMs = 10;

// A whole message to the router (header, payload, extra data) fits the ring
// of its stream: no sender in the system writes more, and what the router
// passes on unchanged (engine broadcasts) then goes into the receiver's ring
// at once, so that a receiver that ends the stream after its header cannot
// make the write fail.
constexpr std::uint32_t kMaxMessageToRouter = ThisCommSystem::kRingSize - 1;
constexpr std::uint32_t kMaxExtraToRouter = kMaxMessageToRouter - IPCMessageHeader::kWireSize;
// One message read may take this long in all, whatever its transfers do.
// Messages to the router are a few bytes, written at once (they fit the
// ring): what is not there within this time is dropped, so that a writer that
// trickles costs the router at most this much per stream.
constexpr std::uint32_t kReadOverallMs = 60;
constexpr unsigned kMutexWaitMs = 10000;
// Start waits this long for the sanity thread to end (its passes are bounded).
constexpr unsigned kSanityJobWaitMs = 10000;
constexpr std::size_t kServiceNameMax = 256;
// A module that sent MT_Disconnected is watched this long for its end.
constexpr std::uint64_t kLeavingWatchMs = 2000;
constexpr std::size_t kMaxLeaving = 1024;

constexpr std::uint32_t Bit(ModuleRole r) { return 1u << r; }
constexpr std::uint32_t kApplicationsAndDeviceLists = Bit(MR_Application) | Bit(MR_DeviceList);
constexpr std::uint32_t kApplications = Bit(MR_Application);
constexpr std::uint32_t kEngines = Bit(MR_Engine);
constexpr std::uint32_t kDebugClientLists = Bit(MR_DebugClientList);
constexpr std::uint32_t kControlHostLists = Bit(MR_ControlHostList);

// What a router mutex that could not be had within kMutexWaitMs throws: the
// dispatch loop starts a new round, the sanity thread its next pass.
struct MutexTimeOut {};

// Holds a WaitMutex for one scope. Every wait of the router ends: what runs
// under these mutexes is bounded (each write by its time-out, each table
// lock by its own), so a wait this long means something is stuck for good.
class Hold {
public:
    explicit Hold(Sorn_Sys::WaitMutex& m) : m_mutex(m) {
        if (!m_mutex.Wait(kMutexWaitMs)) throw MutexTimeOut{};
    }
    ~Hold() { m_mutex.Release(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    Sorn_Sys::WaitMutex& m_mutex;
};

bool IsDone(StatusCode st) { return st == StatusCode::Ok || st == StatusCode::TimeOut; }

// Hands a received stream to the message reader and asks it, as the reader
// closes a whole message, what its writer proved through the kernel.
class ProofCapture final : public IIPCStream {
public:
    explicit ProofCapture(IIPCStream* s) : m_stream(s) {}
    ~ProofCapture() override = default;
    ProofCapture(const ProofCapture&) = delete;
    ProofCapture& operator=(const ProofCapture&) = delete;

    void Close(bool abandon) override {
        if (!m_stream) return;
        if (!abandon) m_proven = m_stream->GetProvenWriter(m_module, m_type);
        m_stream->Close(abandon);
        m_stream = nullptr;
    }
    StatusCode Transfer(void* buffer, std::uint32_t& length, std::uint32_t timeoutMs) override {
        if (!m_stream) return StatusCode(StatusCode::NotConnected);
        return m_stream->Transfer(buffer, length, timeoutMs);
    }
    std::uint16_t GetWriterModule() override { return m_stream ? m_stream->GetWriterModule() : 0; }
    bool GetProvenWriter(std::uint16_t& module, std::uint8_t& type) override {
        module = m_proven ? m_module : 0;
        type = m_proven ? m_type : 0;
        return m_proven;
    }

private:
    IIPCStream* m_stream;
    bool m_proven = false;
    std::uint16_t m_module = 0;
    std::uint8_t m_type = 0;
};

// What the kernel proved about the message being handled: its writer module
// and the privileged connection type it proved (both 0: nothing).
struct Proof {
    std::uint16_t module = 0;
    std::uint8_t type = 0;
};

// A service name ends up in the configuration file and is looked up as a
// service: it must be a plain, non-empty name.
// A name that selects a service descriptor and reads back from the
// configuration file as itself: no line breaks or control bytes, none of the
// file's syntax characters, no path steps, and no byte that reading drops at
// either end (blanks: every byte up to 32 read as a signed character, so also
// the bytes from 128 up).
bool IsPlainServiceName(const char* name, std::size_t len) {
    if (len == 0) return false;
    const auto dropped = [](char c) { return static_cast<signed char>(c) <= 32; };
    if (dropped(name[0]) || dropped(name[len - 1])) return false;
    const std::string_view text(name, len);
    if (text == "." || text.find("..") != std::string_view::npos) return false;
    for (std::size_t i = 0; i < len; ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7F) return false;
        if (std::strchr("#=[]/", c)) return false;
    }
    return true;
}

}  // namespace

struct IPCServer::State {
    State(PlugInManager* mgr, Seams s) : manager(mgr), seams(std::move(s)), roles(new std::atomic<std::uint8_t>[65536]) {
        for (std::size_t i = 0; i < 65536; ++i) roles[i].store(0, std::memory_order_relaxed);
    }

    PlugInManager* manager;
    // Start's progress for WaitServing: the server exists and its sanity
    // thread runs, or Start gave up (or returned) without that.
    std::mutex servingMutex;
    std::condition_variable servingChanged;
    bool serving = false;
    bool startEnded = false;
    void SetServing(bool up) {
        {
            std::lock_guard<std::mutex> lock(servingMutex);
            (up ? serving : startEnded) = true;
        }
        servingChanged.notify_all();
    }
    std::set<std::uint16_t> controlHostServers;
    IIPComms* server = nullptr;
    IPCMessage announcement;
    IPCMessage readiness;
    std::map<std::uint16_t, std::map<std::uint16_t, IPCMessage>> pending;
    std::list<IPCMessage> retries;
    Sorn_Sys::WaitMutex writeMutex;
    Sorn_Sys::WaitMutex pendingMutex;
    Sorn_Sys::WaitMutex moduleMutex;
    std::atomic<bool> stop{false};

    Seams seams;
    // One byte per module id, read and written by both threads.
    std::unique_ptr<std::atomic<std::uint8_t>[]> roles;
    unsigned sanityJob = 0;
    std::uint64_t lastIdle = 0;
    // The proof of the message being handled (server thread only).
    Proof proof;
    // Modules that sent MT_Disconnected while still live, and until when
    // the sanity thread watches them.
    std::mutex leavingMutex;
    std::map<std::uint16_t, std::uint64_t> leaving;

    // --- roles and derived states -------------------------------------
    ModuleRole Role(std::uint16_t id) const { return static_cast<ModuleRole>(roles[id].load()); }
    void SetRole(std::uint16_t id, ModuleRole r) { roles[id].store(r); }
    bool AnyRole(ModuleRole r, std::uint32_t except = 0x10000) const {
        for (std::uint32_t id = 0; id < 65536; ++id)
            if (id != except && Role(static_cast<std::uint16_t>(id)) == r) return true;
        return false;
    }
    bool EngineReady() const { return readiness.Header.Src != 0 && Role(readiness.Header.Src) == MR_Engine; }
    bool EngineAnnounced() const {
        return announcement.Header.Src != 0 && Role(announcement.Header.Src) == MR_Engine &&
               announcement.PayloadSize() >= 2;
    }
    // The engine records change under the module mutex (the sanity thread
    // clears them): the server thread reads them through these.
    std::uint16_t ReadyEndpoint() {
        Hold hold(moduleMutex);
        return EngineReady() ? readiness.Header.Src : 0;
    }
    bool CopyAnnouncement(IPCMessage& out) {
        Hold hold(moduleMutex);
        if (!EngineAnnounced()) return false;
        out = announcement;
        return true;
    }

    bool IsModuleLive(std::uint16_t id) {
        if (seams.isModuleLive) return seams.isModuleLive(id);
        ThisCommSystem* comm = server ? server->GetCommSystem() : nullptr;
        return comm ? comm->IsModuleLive(id) : true;
    }
    bool OfferQueueFull(std::uint16_t id) {
        if (seams.isOfferQueueFull) return seams.isOfferQueueFull(id);
        ThisCommSystem* comm = server ? server->GetCommSystem() : nullptr;
        return comm && comm->IsOfferQueueFull(id);
    }
    void SanityTick() {
        if (seams.sanityTick) return seams.sanityTick();
        ThisCommSystem* comm = server ? server->GetCommSystem() : nullptr;
        if (comm) comm->SanityTick();
    }

    // A line is formatted only for a listener (the log seam, or a debug
    // output that SORN_DEBUG_OUTPUT turned on): three lines a request, each
    // formatted twice, were a good part of a short request's time in the
    // router.
    void Log(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        const bool debug = Sorn_Sys::DebugOut::Listening();
        if (!seams.log && !debug) return;
        char line[512];
        va_list args;
        va_start(args, fmt);
        std::vsnprintf(line, sizeof line, fmt, args);
        va_end(args);
        if (debug) {
            try {
                Sorn_Sys::Static<Sorn_Sys::DebugOut>::v_pThis.Get().Report("%s", line);
            } catch (...) {
            }
        }
        if (seams.log) seams.log(line);
    }

    // --- writing ---------------------------------------------------------
    StatusCode WriteMessage(IPCMessage& msg, bool queue) {
        Hold hold(writeMutex);
        Log("WriteMessage:IPCWrite writing from %d to %d msgtype=%X", msg.Header.Src, msg.Header.Dst,
            msg.Header.MsgType);
        msg.Connection = server;
        const StatusCode st = IPCWrite(msg, kWriteMs);
        if (st == StatusCode::TimeOut) {
            Log("WriteMessage:IPCWrite timed out writing from %d to %d msgtype=%X", msg.Header.Src,
                msg.Header.Dst, msg.Header.MsgType);
            if (queue) KeepForRetry(msg);
        }
        return st;
    }

    // Keeps a copy of `msg` for the idle pass: the newest per Src, Dst and
    // MsgType, so that of two announcements in a row the newer one arrives.
    void KeepForRetry(const IPCMessage& msg) {
        Hold hold(writeMutex);
        try {
            for (IPCMessage& r : retries) {
                if (r.Header.Dst == msg.Header.Dst && r.Header.Src == msg.Header.Src &&
                    r.Header.MsgType == msg.Header.MsgType) {
                    r = msg;
                    return;
                }
            }
            retries.push_back(msg);
        } catch (const std::bad_alloc&) {
            Log("Failed to allocate enough memory");
        }
    }

    // After a write to `m` failed with neither Ok nor a time-out. Only a
    // module that no longer lives loses its role: a live one may just have
    // ended one stream (its reader refused a message), and a member that
    // provokes that must not demote the engine for everyone.
    void WriteFailed(std::uint16_t m) {
        Log("!!! Failed to write to %d", m);
        if (!IsModuleLive(m)) SetRole(m, MR_None);
    }

    // One answer or forward to msg.Header.Dst.
    void Send(IPCMessage& msg) {
        Log("Send Src:%d Dst:%d Type:%X PayloadSize:%d", msg.Header.Src, msg.Header.Dst, msg.Header.MsgType,
            msg.Header.PayloadSize);
        const StatusCode st = WriteMessage(msg, true);
        if (!IsDone(st)) WriteFailed(msg.Header.Dst);
    }

    void Answer(IPCMessage& msg, std::uint16_t requester) {
        msg.Header.Dst = requester;
        msg.Header.Src = kRouterModuleId;
        Send(msg);
    }

    void Broadcast(IPCMessage& msg, std::uint32_t roleSet) {
        Log("Broadcast Src:%d Dst:%d MsgType:%X PayloadSize:%d", msg.Header.Src, msg.Header.Dst,
            msg.Header.MsgType, msg.Header.PayloadSize);
        for (std::uint32_t id = 65535; id >= 2; --id) {
            const auto m = static_cast<std::uint16_t>(id);
            if (m == msg.Header.Src || !(roleSet & Bit(Role(m)))) continue;
            msg.Header.Dst = m;
            if (OfferQueueFull(m)) {
                // It has not taken what it was sent: a new stream would fail
                // at once. Like a write that timed out, the message waits in
                // the retry list and goes out once the module reads again.
                Log("Broadcast keeps %d's copy for later: it has not taken what it was sent", m);
                KeepForRetry(msg);
                continue;
            }
            const StatusCode st = WriteMessage(msg, true);
            if (!IsDone(st)) WriteFailed(m);
        }
    }

    void AnswerUnavailable(IPCMessage& msg, std::uint16_t space, std::uint16_t requester) {
        msg.MakeEngineUnavailable(0);
        PutU16(msg.Payload(), space);
        Answer(msg, requester);
    }

    // Appends, low byte first, every live module of `role` (for control host
    // servers: only announced ones) to the record's extra data; the count goes
    // into the payload. Dead ones get their disconnect handling.
    void Collect(IPCMessage& msg, ModuleRole role, IPCServer& self) {
        std::set<std::uint16_t> announced;
        if (role == MR_ControlHostServer) {
            Hold hold(moduleMutex);
            announced = controlHostServers;
        }
        std::uint16_t count = 0;
        for (std::int32_t id = 65535; id >= 0; --id) {
            const auto m = static_cast<std::uint16_t>(id);
            if (m == msg.Header.Dst || Role(m) != role) continue;
            if (role == MR_ControlHostServer && !announced.count(m)) continue;
            if (IsModuleLive(m)) {
                const std::uint32_t at = msg.ExtraSize();
                msg.SetExtraSize(at + 2);
                PutU16(msg.Extra() + at, m);
                ++count;
            } else {
                self.ModuleGone(m);
            }
        }
        PutU16(msg.Payload(), count);
    }

    // --- engine brokering ---------------------------------------------------
    void EngineRequest(IPCMessage& msg) {
        const std::uint16_t requester = msg.Header.Src;
        const std::uint16_t space = msg.FirstU16();
        IPCMessage answer;
        if (CopyAnnouncement(answer)) {
            const std::uint16_t announced = answer.FirstU16();
            if (space == announced) {
                answer.Header.Dst = requester;
                Send(answer);
            } else {
                Log("Space (%d) is different from the existing engine (%d)", space, announced);
                AnswerUnavailable(msg, space, requester);
            }
            return;
        }
        if (const std::uint16_t engine = ReadyEndpoint()) {
            msg.Header.Dst = engine;
            Send(msg);
            return;
        }
        {
            Hold hold(pendingMutex);
            auto byRequester = pending.find(requester);
            if (byRequester != pending.end() && byRequester->second.count(space)) {
                Log("Ignoring engine request from source %d", requester);
            } else {
                try {
                    pending[requester][space] = msg;
                } catch (const std::bad_alloc&) {
                    Log("Failed to allocate enough memory");
                }
            }
        }
        if (manager) {
            const int r = manager->LoadEngine();
            if (r != 0 && r != 6) AnswerUnavailable(msg, space, requester);
        }
    }

    void SendPendingRequests() {
        const std::uint16_t engine = ReadyEndpoint();
        if (!engine) return;
        Hold hold(pendingMutex);
        std::set<std::uint16_t> sent;
        for (auto& [requester, spaces] : pending) {
            for (auto& [space, request] : spaces) {
                if (sent.count(space)) continue;
                Log("Send EngineRequest for space %d", space);
                request.Header.Dst = engine;
                WriteMessage(request, true);
                try {
                    sent.insert(space);
                } catch (const std::bad_alloc&) {
                    Log("Failed to allocate enough memory");
                }
            }
        }
    }

    void FindEngine(IPCMessage& msg) {
        const std::uint16_t requester = msg.Header.Src;
        const std::uint16_t space = msg.FirstU16();
        IPCMessage answer;
        if (CopyAnnouncement(answer)) {
            if (space == answer.FirstU16()) {
                answer.Header.Dst = requester;
                Send(answer);
                return;
            }
            Log("Finding engine in space (%d) is different from the existing engine (%d)", space, answer.FirstU16());
        }
        AnswerUnavailable(msg, space, requester);
    }

    // --- service requests -----------------------------------------------
    void ServiceRequest(IPCMessage& msg) {
        const std::uint16_t requester = msg.Header.Src;
        std::uint8_t result = 2;
        if (Role(requester) != MR_ServiceControl || proof.module != requester) {
            Log("Invalid message");
        } else if (msg.PayloadSize() > kServiceNameMax) {
            Log("Service name is too long");
        } else if (msg.PayloadSize() == 0) {
            Log("Invalid message");
        } else {
            const char* text = reinterpret_cast<const char*>(msg.Payload());
            const std::size_t len = strnlen(text, msg.PayloadSize());
            if (!IsPlainServiceName(text, len)) {
                Log("Invalid message");
            } else if (!manager) {
                result = 1;
            } else {
                const std::string name(text, len);
                const int r = msg.Header.MsgType == MT_AddService ? manager->AddDeviceDriver(name.c_str())
                                                                  : manager->RemoveDeviceDriver(name.c_str());
                result = r == 0 ? 0 : r == 6 ? 3 : 1;
            }
        }
        const std::uint32_t type = msg.Header.MsgType;
        msg.Clear();
        msg.Header.MsgType = type;
        msg.SetPayloadSize(1);
        msg.Payload()[0] = result;
        Answer(msg, requester);
    }

    // --- the dispatch loop --------------------------------------------------
    void IdleWork() {
        {
            Hold hold(writeMutex);
            for (auto it = retries.begin(); it != retries.end();) {
                if (OfferQueueFull(it->Header.Dst) || WriteMessage(*it, false) == StatusCode::TimeOut) ++it;
                else it = retries.erase(it);
            }
        }
        // Read before the pending mutex: the module mutex comes first.
        const bool ready = ReadyEndpoint() != 0;
        {
            Hold hold(pendingMutex);
            if (!pending.empty() && !ready && manager) {
                if (manager->LoadEngine() == 6) Log("Engine has not shutdown yet, retrying in %dms", kRetryLogMs);
                else Log("An error occured trying to load the engine, retrying in %dms", kRetryLogMs);
            }
        }
        lastIdle = Sorn_Sys::TimeInMilliseconds();
    }

    bool RefuseSize(const IPCMessage& msg, std::uint16_t atLeast) {
        if (msg.PayloadSize() >= atLeast) return false;
        Log("Invalid payload size %d", msg.PayloadSize());
        return true;
    }

    // True (and logged) when the message did not come from the engine: a
    // module with the engine's role whose writer proved, through the kernel,
    // that it is that module. The caller then drops the message.
    bool RefuseUnlessEngine(const IPCMessage& msg) {
        if (Role(msg.Header.Src) == MR_Engine && proof.module == msg.Header.Src) return false;
        Log("Ignoring MsgType:%X from %d, which is not an engine", msg.Header.MsgType, msg.Header.Src);
        return true;
    }

    // MT_Disconnected is only a hint, since any member could write it in
    // another's name: a module that proved it sent it, or that no longer
    // lives, is handled now; one that still lives is watched by the sanity
    // thread for a while and handled once it is gone.
    void Disconnected(std::uint16_t src, IPCServer& self) {
        if (proof.module == src || !IsModuleLive(src)) {
            self.ModuleGone(src);
            return;
        }
        std::lock_guard<std::mutex> lock(leavingMutex);
        if (leaving.size() < kMaxLeaving || leaving.count(src))
            leaving[src] = Sorn_Sys::TimeInMilliseconds() + kLeavingWatchMs;
    }

    // The sanity thread: handles the watched modules that have gone.
    void CheckLeaving(IPCServer& self) {
        std::vector<std::uint16_t> gone;
        {
            std::lock_guard<std::mutex> lock(leavingMutex);
            const std::uint64_t now = Sorn_Sys::TimeInMilliseconds();
            for (auto it = leaving.begin(); it != leaving.end();) {
                if (!IsModuleLive(it->first)) {
                    gone.push_back(it->first);
                    it = leaving.erase(it);
                } else {
                    it = now > it->second ? leaving.erase(it) : std::next(it);
                }
            }
        }
        for (std::uint16_t m : gone) self.ModuleGone(m);
    }

    void Handle(IPCMessage& msg, IPCServer& self) {
        const std::uint16_t src = msg.Header.Src;
        switch (msg.Header.MsgType) {
            case MT_EngineRequest:
                if (msg.PayloadSize() != 10) {
                    Log("Invalid payload size %d", msg.PayloadSize());
                    return;
                }
                EngineRequest(msg);
                return;
            case MT_Disconnected:
                Disconnected(src, self);
                return;
            case MT_Connect: {
                if (msg.PayloadSize() != 3) {
                    Log("Invalid payload size %d", msg.PayloadSize());
                    return;
                }
                const std::uint8_t type = msg.Payload()[0];
                const ModuleRole held = Role(src);
                if ((held == MR_Engine || held == MR_ServiceControl) && proof.module != src) {
                    // Anyone can write a stream in another's name before the
                    // router accepts it; only the holder, with its proof, may
                    // give up or change a privileged role.
                    Log("Keeping the role of %d: a connect without its proof cannot change it", src);
                    return;
                }
                ModuleRole role = RoleOfConnectionType(type);
                if (role == MR_None) Log("Invalid connection type %d", type);
                if (IsPrivilegedConnectionType(type) && (proof.module != src || proof.type != type)) {
                    // Only a process of the service's account or root, as the
                    // kernel says, takes the engine's or service control's role.
                    Log("Refusing connection type %d from %d without the service account's proof", type, src);
                    role = MR_None;
                }
                SetRole(src, role);
                if (type == CT_DebugServerEndpoint) {
                    msg.MakeDebugServerList(2);
                    PutU16(msg.Payload(), 1);
                    PutU16(msg.Extra(), src);
                    msg.Header.Src = kRouterModuleId;
                    Broadcast(msg, kDebugClientLists);
                }
                return;
            }
            case MT_AddService:
            case MT_RemoveService:
                ServiceRequest(msg);
                return;
            case MT_ServiceRequest3:
            case MT_ServiceRequest4:
                Log("Feature not supported in this version");
                return;
            case MT_EngineAvailable:
                if (RefuseUnlessEngine(msg)) return;
                if (manager) manager->LoadDeviceDrivers();
                {
                    Hold hold(moduleMutex);
                    if (msg.PayloadSize() == 2) announcement = msg;
                    else announcement.Status = StatusCode::IncompatibleVersion;
                }
                {
                    Hold hold(pendingMutex);
                    pending.clear();
                }
                Broadcast(msg, kApplicationsAndDeviceLists);
                return;
            case MT_EngineUnavailable: {
                if (RefuseUnlessEngine(msg) || RefuseSize(msg, 2)) return;
                const std::uint16_t space = msg.FirstU16();
                {
                    Hold hold(pendingMutex);
                    for (auto it = pending.begin(); it != pending.end();) {
                        it->second.erase(space);
                        it = it->second.empty() ? pending.erase(it) : std::next(it);
                    }
                }
                Broadcast(msg, kApplications);
                return;
            }
            case MT_EngineReady:
                if (RefuseUnlessEngine(msg)) return;
                {
                    Hold hold(moduleMutex);
                    if (msg.PayloadSize() == 1) readiness = msg;
                    else readiness.Status = StatusCode::IncompatibleVersion;
                }
                SendPendingRequests();
                return;
            case MT_FindEngine:
                if (RefuseSize(msg, 2)) return;
                FindEngine(msg);
                return;
            case MT_EngineBroadcast:
                Broadcast(msg, kEngines);
                return;
            case MT_DebugServerQuery:
                msg.MakeDebugServerList(0);
                Collect(msg, MR_DebugServer, self);
                Answer(msg, src);
                return;
            case MT_ControlHostQuery:
                if (manager) manager->LoadDeviceDrivers();
                msg.MakeControlHostList(0);
                Collect(msg, MR_ControlHostServer, self);
                Answer(msg, src);
                return;
            case MT_ControlHostAnnounce: {
                bool stored = false;
                {
                    Hold hold(moduleMutex);
                    try {
                        controlHostServers.insert(src);
                        stored = true;
                    } catch (const std::bad_alloc&) {
                        Log("Failed to allocate enough memory");
                    }
                }
                if (!stored) return;
                msg.MakeControlHostList(2);
                PutU16(msg.Payload(), 1);
                PutU16(msg.Extra(), src);
                msg.Header.Src = kRouterModuleId;
                Broadcast(msg, kControlHostLists);
                return;
            }
            default:
                return;
        }
    }

    void DispatchLoop(IPCServer& self) {
        IPCMessage msg(server);
        lastIdle = Sorn_Sys::TimeInMilliseconds();
        while (!stop.load()) {
            IIPCStream* stream = server->WaitForReader(kRouterModuleId, kWaitMs);
            StatusCode st(StatusCode::TimeOut);
            std::uint16_t writer = 0;
            proof = Proof{};
            if (stream) {
                writer = stream->GetWriterModule();
                ProofCapture capture(stream);
                st = msg.Read(&capture, kMaxExtraToRouter, kReadOverallMs);
                capture.GetProvenWriter(proof.module, proof.type);
            }
            if (st == StatusCode::TimeOut && stream) {
                Log("Dropping a message from %d that did not come whole within %ums", writer, kReadOverallMs);
            } else if (st == StatusCode::TimeOut) {
                IdleWork();
                continue;
            } else if (st == StatusCode::DataFault) {
                Log("Dropping a message from %d with more than %u bytes of extra data", writer, kMaxExtraToRouter);
            }
            if (st == StatusCode::Ok) {
                const std::uint32_t size = IPCMessageHeader::kWireSize + msg.PayloadSize() + msg.ExtraSize();
                if (size > kMaxMessageToRouter) {
                    Log("Dropping MsgType:%X from %d of %u bytes, more than its stream's ring holds",
                        msg.Header.MsgType, writer, size);
                } else if (msg.Header.Src != writer) {
                    Log("Dropping MsgType:%X from %d that claims Src:%d", msg.Header.MsgType, writer, msg.Header.Src);
                } else {
                    Log("Received Src:%d Dst:%d MsgType:%X Payload:%d", msg.Header.Src, msg.Header.Dst,
                        msg.Header.MsgType, msg.Header.PayloadSize);
                    msg.Connection = server;
                    Handle(msg, self);
                }
            }
            // Clients that retry faster than the wait would otherwise keep the
            // idle work from ever running.
            const std::uint64_t now = Sorn_Sys::TimeInMilliseconds();
            if (now < lastIdle || now - lastIdle >= kIdleEveryMs) IdleWork();
        }
        msg.MakeEmpty();
    }
};

IPCServer::IPCServer(PlugInManager* manager) : IPCServer(manager, Seams{}) {}

IPCServer::IPCServer(PlugInManager* manager, Seams seams) : m(new State(manager, std::move(seams))) {
    Sorn_Sys::Static<Sorn_Sys::DebugOut>::v_pThis.Acquire();
}

IPCServer::~IPCServer() {
    if (!m->stop.load()) Shutdown();
    if (m->sanityJob) Sorn_Sys::WaitForForkedJob(m->sanityJob, Sorn_Sys::WaitMutex::WE_INFINITE);
    if (m->server) m->server->Release();
    m.reset();
    Sorn_Sys::Static<Sorn_Sys::DebugOut>::v_pThis.Release();
}

void IPCServer::Start() {
    State& s = *m;
    for (std::size_t i = 0; i < 65536; ++i) s.roles[i].store(0);
    if (s.manager) {
        s.manager->UnloadDeviceDrivers();
        s.manager->UnloadEngine();
    }
    s.server = s.seams.createServer ? s.seams.createServer() : IIPComms::CreateServer();
    if (!s.server) {
        s.Log("Failed to create Sorn Server");
        s.SetServing(false);
        return;
    }
    s.sanityJob = Sorn_Sys::ForkJob(&ConnectionSanityCheck, this, Sorn_Sys::FJ_NORMAL);
    if (!s.sanityJob) {
        s.Log("Failed to create ConnectionSanityCheck thread");
        s.SetServing(false);
        return;
    }
    s.SetServing(true);
    for (;;) {
        const std::uint64_t runStart = Sorn_Sys::TimeInMilliseconds();
        try {
            s.DispatchLoop(*this);
            // The sanity thread still uses this object: let it end first.
            if (Sorn_Sys::WaitForForkedJob(s.sanityJob, kSanityJobWaitMs) == Sorn_Sys::WFJ_FINISHED) s.sanityJob = 0;
            s.Log("Server has terminated\n");
            return;
        } catch (...) {
            const std::uint64_t now = Sorn_Sys::TimeInMilliseconds();
            if (now < runStart + kEarlyExceptionMs) {
                // A fault right after start would only repeat: give up, and
                // say so through the exit code. _Exit skips the exit
                // handlers, so the run's shared objects go first.
                ThisCommSystem::RemoveRunObjects();
                std::_Exit(1);
            }
        }
    }
}

bool IPCServer::WaitServing(std::uint32_t ms) {
    State& s = *m;
    std::unique_lock<std::mutex> lock(s.servingMutex);
    s.servingChanged.wait_for(lock, std::chrono::milliseconds(ms), [&] { return s.serving || s.startEnded; });
    return s.serving;
}

void IPCServer::Shutdown() {
    if (m->manager) {
        m->manager->UnloadDeviceDrivers();
        m->manager->UnloadEngine();
    }
    m->stop.store(true);
}

void IPCServer::ModuleGone(std::uint16_t module) {
    State& s = *m;
    Hold hold(s.moduleMutex);
    if (module != 0 && module == s.readiness.Header.Src) {
        s.Log("Engine has disconnected");
        s.announcement.MakeEmpty();
        s.readiness.MakeEmpty();
        if (s.manager && !s.AnyRole(MR_ControlHostList)) s.manager->UnloadDeviceDrivers();
        FailPendingRequests();
    } else {
        switch (s.Role(module)) {
            case MR_Application: {
                s.Log("Application %d has disappeared", module);
                Hold pendingHold(s.pendingMutex);
                if (s.pending.count(module)) {
                    s.Log("Removing pending engine request from %d", module);
                    s.pending.erase(module);
                }
                break;
            }
            case MR_ControlHostServer:
                s.controlHostServers.erase(module);
                break;
            case MR_ControlHostList:
                if (!s.EngineReady()) {
                    s.SetRole(module, MR_None);
                    if (s.manager && !s.AnyRole(MR_ControlHostList)) s.manager->UnloadDeviceDrivers();
                }
                break;
            default:
                break;
        }
    }
    {
        // A later module with the same id must not get what was meant for this one.
        Hold writeHold(s.writeMutex);
        s.retries.remove_if([module](const IPCMessage& r) { return r.Header.Dst == module; });
    }
    s.SetRole(module, MR_None);
}

void IPCServer::FailPendingRequests() {
    State& s = *m;
    std::map<std::uint16_t, std::map<std::uint16_t, IPCMessage>> taken;
    {
        Hold hold(s.pendingMutex);
        taken.swap(s.pending);
    }
    for (auto& [requester, spaces] : taken) {
        for (auto& [space, request] : spaces) {
            request.MakeEngineUnavailable(0);
            PutU16(request.Payload(), space);
            request.Header.Src = kRouterModuleId;
            request.Header.Dst = requester;
            s.WriteMessage(request, true);
        }
    }
}

unsigned IPCServer::ConnectionSanityCheck(void* server) {
    auto& self = *static_cast<IPCServer*>(server);
    State& s = *self.m;
    std::uint32_t position = 1;
    while (!s.stop.load()) {
        try {
            std::uint32_t id = position;
            for (;;) {
                if (id > 65535) id = 0;
                if (id == 0 || s.Role(static_cast<std::uint16_t>(id)) != MR_None) break;
                ++id;
            }
            position = id;
            if (id != 0 && !s.IsModuleLive(static_cast<std::uint16_t>(id)))
                self.ModuleGone(static_cast<std::uint16_t>(id));
            s.CheckLeaving(self);
            s.SanityTick();
        } catch (...) {
            // The watch must go on; the next pass tries again.
        }
        Sorn_Sys::Wait(kSanityStepMs);
        ++position;
    }
    return 0;
}
