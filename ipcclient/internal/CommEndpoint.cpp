#include "ipcclient/internal/CommEndpoint.h"

#include "ipcclient/internal/CommStream.h"
#include "platform/DebugOut.h"
#include "platform/Deadline.h"
#include "platform/Jobs.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <thread>
#include <vector>

namespace Sorn_IPC {

namespace {

// The two messages the library writes by itself, in the ordinary header form.
constexpr std::uint32_t kMsgDisconnected = 0x20002;
constexpr std::uint32_t kMsgConnect = 0x20004;
constexpr std::uint16_t kRouterModule = ThisCommSystem::kServerModule;
constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kMaxNoticePayload = 8;
// MT_Disconnected is written on the way out (Close, Release): long enough for
// a busy stream table, short enough not to hold up the caller's shutdown.
constexpr std::uint32_t kDisconnectNoticeMs = 500;
// Accept carries no kind of its own: the accepting side only learns which
// module answered.
constexpr std::uint8_t kAcceptKind = 0;

void PutU16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v & 0xFF);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

void PutU32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

struct FacadeRelease {
    void operator()(ThisCommSystem* c) const noexcept {
        if (c) c->Release();
    }
};

std::shared_ptr<ThisCommSystem> MakeFacade(bool server) {
    // Create throws the C string of the failure (no server running, objects
    // that fail the access checks); the caller decides what that means.
    return std::shared_ptr<ThisCommSystem>(ThisCommSystem::Create(server), FacadeRelease{});
}

// The public numbers say only that the system cannot be reached (2015, or
// 2005 in the 1.0 form): the debug output names why (no router running, an
// account outside the IPC group, objects that fail the checks), once per
// cause and not for every retry.
void ReportUnreachable(const char* why) noexcept {
    static std::atomic<const char*> last{nullptr};
    if (last.exchange(why) == why) return;
    try {
        Sorn_Sys::Static<Sorn_Sys::DebugOut>::v_pThis.Get().Report("The communication system cannot be opened: %s", why);
    } catch (...) {
    }
}

}  // namespace

CommEndpoint* CommEndpoint::MakeClient() noexcept {
    CommEndpoint* e = new (std::nothrow) CommEndpoint(Kind::Client);
    if (e) e->EnsureModule();  // no router: the client stays without a module
    return e;
}

CommEndpoint* CommEndpoint::MakeServer() noexcept {
    CommEndpoint* e = new (std::nothrow) CommEndpoint(Kind::Server);
    if (!e) return nullptr;
    try {
        e->m_comm = MakeFacade(true);
    } catch (const char* why) {
        e->m_comm.reset();
        ReportUnreachable(why);
    } catch (...) {
        e->m_comm.reset();
    }
    if (!e->m_comm) {
        delete e;
        return nullptr;
    }
    e->m_module = kRouterModule;
    return e;
}

std::shared_ptr<ThisCommSystem> CommEndpoint::Comm() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_comm && m_kind == Kind::Client) {
        try {
            m_comm = MakeFacade(false);
        } catch (const char* why) {
            m_comm.reset();
            ReportUnreachable(why);
        } catch (...) {
            m_comm.reset();
        }
    }
    return m_comm;
}

std::uint16_t CommEndpoint::EnsureModule() {
    std::shared_ptr<ThisCommSystem> comm = Comm();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_module != 0 || m_gone || !comm) return m_module;
    try {
        m_module = comm->CreateModule();
    } catch (...) {
        m_module = 0;
    }
    return m_module;
}

void CommEndpoint::Release() {
    Disconnect();
    delete this;
}

StatusCode CommEndpoint::GetStatus() {
    try {
        std::shared_ptr<ThisCommSystem> comm;
        std::uint16_t peer = 0;
        bool connected = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_module == 0 || !m_comm) return StatusCode(StatusCode::NotConnected);
            comm = m_comm;
            peer = m_peer;
            connected = m_connected;
        }
        if (connected && !comm->IsModuleLive(peer)) return StatusCode(StatusCode::NotConnected);
        return StatusCode(StatusCode::Ok);
    } catch (...) {
        return StatusCode(StatusCode::NotConnected);
    }
}

std::uint16_t CommEndpoint::GetModuleId() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_module;
}

std::uint16_t CommEndpoint::GetPeerId() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_peer;
}

CommStream* CommEndpoint::Open(std::uint16_t own, std::uint16_t destination, std::uint32_t timeoutMs,
                               StatusCode& status) {
    status = StatusCode(StatusCode::NotConnected);
    Sorn_Sys::Deadline deadline(timeoutMs);
    std::shared_ptr<ThisCommSystem> comm = Comm();
    if (!comm || own == 0 || destination == 0) return nullptr;
    try {
        // CreateStreamWriter tests the destination's liveness itself.
        const std::uint16_t slot = comm->CreateStreamWriter(own, destination, timeoutMs);
        if (slot == 0) {
            // CreateStreamWriter answers 0 both for a module that died and
            // for a full stream table: only the second is a time-out.
            if (comm->IsModuleLive(destination) && comm->IsModuleLive(own))
                status = StatusCode(StatusCode::TimeOut);
            return nullptr;
        }
        ThisCommSystem::StreamInfo info;
        if (!comm->GetStreamInfo(slot, info) || info.WriterModule != own || info.TargetModule != destination) {
            comm->CancelStreamWriter(destination, slot);
            return nullptr;
        }
        std::uint8_t role = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            role = destination == kRouterModule ? m_proveRole : 0;
        }
        if (role != 0) {
            // Before the first byte: the router reads the proof once the
            // message is whole, and it must be there by then.
            // Like every wait of the communication system, at least 64 ms,
            // also when opening the stream took the caller's whole time-out.
            const StatusCode proof =
                comm->ProveStreamWriter(destination, slot, role, std::max<std::uint32_t>(deadline.Remaining(), 64));
            if (proof != StatusCode::Ok) {
                comm->CancelStreamWriter(destination, slot);
                status = proof == StatusCode::TimeOut ? proof : StatusCode(StatusCode::NotAvailable);
                return nullptr;
            }
        }
        CommStream* s = new (std::nothrow)
            CommStream(comm, CommStream::Side::Writer, slot, info.Sequence, destination, own);
        if (!s) {
            comm->CancelStreamWriter(destination, slot);
            status = StatusCode(StatusCode::InsufficientMemory);
            return nullptr;
        }
        status = StatusCode(StatusCode::Ok);
        return s;
    } catch (...) {
        status = StatusCode(StatusCode::InternalError);
        return nullptr;
    }
}

IIPCStream* CommEndpoint::OpenWriter(std::uint16_t destination, std::uint32_t timeoutMs) {
    std::uint16_t own = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        own = m_module;
    }
    StatusCode status;
    CommStream* s = Open(own, destination, timeoutMs, status);
    if (s) return s;
    return status == StatusCode::TimeOut ? nullptr : IPCWriterNotConnected();
}

IIPCStream* CommEndpoint::WaitForReader(const Module_ID_Entry* list, std::uint32_t& count,
                                        std::uint32_t timeoutMs) {
    return WaitForStream(list, count, timeoutMs, false);
}

IIPCStream* CommEndpoint::WaitForStream(const Module_ID_Entry* list, std::uint32_t& count, std::uint32_t timeoutMs,
                                        bool sole) {
    const std::uint32_t n = count;
    count = 0;
    if (list == nullptr || n == 0) return nullptr;
    try {
        Sorn_Sys::Deadline deadline(timeoutMs);
        std::shared_ptr<ThisCommSystem> comm = Comm();
        if (!comm) {
            // Nothing can arrive without a running server; still honour the
            // time-out and the cancel, so that a caller's loop does not spin.
            while (!m_cancel.IsSet() && !deadline.Passed()) Sorn_Sys::Wait(5);
            m_cancel.Reset();
            return nullptr;
        }
        // The platform searches the list by bisection: sort a copy of the ids
        // and remember where each came from in the caller's list.
        std::vector<Sorn_Sys::Module_ID_Entry> ids(n);
        std::vector<std::uint32_t> origin(n);
        for (std::uint32_t i = 0; i < n; ++i) origin[i] = i;
        std::stable_sort(origin.begin(), origin.end(),
                         [list](std::uint32_t a, std::uint32_t b) { return list[a].ModuleId < list[b].ModuleId; });
        for (std::uint32_t i = 0; i < n; ++i) ids[i].ModuleId = list[origin[i]].ModuleId;

        for (;;) {
            std::uint32_t index = n;
            // A wait for one module goes before the list waits of this
            // process (a receive thread), so its answer wakes only it.
            const std::uint16_t slot =
                sole ? (index = 0, comm->WaitForNewStream_ID(ids[0].ModuleId, deadline.Remaining(), m_cancel))
                     : comm->WaitForNewStream_ID(ids.data(), index, deadline.Remaining(), m_cancel);
            if (slot == 0 || index >= n) return nullptr;  // time-out or cancel
            const std::uint16_t module = ids[index].ModuleId;
            if (comm->CreateStreamReader(module, slot)) {
                ThisCommSystem::StreamInfo info;
                if (comm->GetStreamInfo(slot, info) && info.TargetModule == module) {
                    CommStream* s = new (std::nothrow)
                        CommStream(comm, CommStream::Side::Reader, slot, info.Sequence, module, info.WriterModule);
                    if (s) {
                        count = origin[index];
                        return s;
                    }
                }
                comm->CancelStreamReader(module, slot);
            } else if (comm->IsStreamReaderLive(module, slot)) {
                // Another thread of ours accepts it (the reader event is new
                // for it, not for us): the stream is that thread's, and a
                // refusal from here would end it under its reader. Wait for
                // the next offer at once, giving that thread the CPU while it
                // still accepts (the offer stays until it has).
                ThisCommSystem::StreamInfo info;
                if (comm->GetStreamInfo(slot, info) && info.ReaderState == ThisCommSystem::SideOffered)
                    std::this_thread::yield();
                continue;
            } else {
                comm->CancelStreamReader(module, slot);  // refused: nobody accepts it
            }
            // Its writer vanished, or it cannot be accepted: keep waiting
            // within the same deadline, without spinning on a stream that
            // this process cannot accept.
            if (deadline.Passed()) return nullptr;
            Sorn_Sys::Wait(1);
        }
    } catch (...) {
        count = 0;
        return nullptr;
    }
}

IIPCStream* CommEndpoint::WaitForReader(std::uint16_t module, std::uint32_t timeoutMs) {
    Module_ID_Entry one;
    one.ModuleId = module;
    std::uint32_t count = 1;
    return WaitForStream(&one, count, timeoutMs, true);
}

void CommEndpoint::CancelWait() { m_cancel.Set(); }

StatusCode CommEndpoint::SendNotice(std::uint16_t own, std::uint16_t destination, std::uint32_t type,
                                    const std::uint8_t* payload, std::uint16_t payloadSize,
                                    std::uint32_t timeoutMs) {
    if (payloadSize > kMaxNoticePayload) return StatusCode(StatusCode::InvalidParameters);
    Sorn_Sys::Deadline deadline(timeoutMs);
    StatusCode status;
    CommStream* s = Open(own, destination, timeoutMs, status);
    if (!s) return status;
    std::uint8_t bytes[kHeaderSize + kMaxNoticePayload] = {};
    PutU16(bytes + 0, own);
    PutU16(bytes + 2, destination);
    PutU32(bytes + 4, type);
    PutU16(bytes + 8, payloadSize);
    PutU16(bytes + 10, 0);
    std::copy(payload, payload + payloadSize, bytes + kHeaderSize);
    const std::uint32_t total = static_cast<std::uint32_t>(kHeaderSize + payloadSize);
    std::uint32_t len = total;
    const std::uint32_t left = deadline.Remaining();
    status = s->Transfer(bytes, len, left == 0 ? 1 : left);
    const bool delivered = status == StatusCode::Ok && len == total;
    // A notice that did not go in whole must not read as complete.
    s->Close(!delivered);
    if (status == StatusCode::Ok && !delivered) status = StatusCode(StatusCode::InternalError);
    return status;
}

StatusCode CommEndpoint::Bind(std::uint8_t type, std::uint16_t module, std::uint32_t timeoutMs) {
    try {
        const std::uint16_t own = EnsureModule();
        if (own == 0) return StatusCode(StatusCode::NotConnected);
        if (module == kRouterModule) {
            // The role the router will grant rests on the proof that every
            // stream of ours to it carries from here on.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_proveRole = IsPrivilegedConnectionType(type) ? type : 0;
        }
        std::uint8_t payload[3] = {type, 0, 0};
        PutU16(payload + 1, own);
        StatusCode status = SendNotice(own, module, kMsgConnect, payload, sizeof payload, timeoutMs);
        if (status == StatusCode::Ok) {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_module != own) return StatusCode(StatusCode::NotConnected);  // disconnected meanwhile
            m_peer = module;
            m_connected = true;
        }
        return status;
    } catch (...) {
        return StatusCode(StatusCode::InternalError);
    }
}

StatusCode CommEndpoint::Connect(std::uint8_t type, std::uint16_t module, std::uint32_t timeoutMs) {
    return Bind(type, module, timeoutMs);
}

StatusCode CommEndpoint::Accept(std::uint16_t module, std::uint32_t timeoutMs) {
    return Bind(kAcceptKind, module, timeoutMs);
}

void CommEndpoint::Disconnect() {
    if (m_kind == Kind::Server) return;  // module 1 lives as long as the server process
    try {
        std::shared_ptr<ThisCommSystem> comm;
        std::uint16_t own = 0;
        bool wasConnected = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // From here on nothing may be written or awaited as this module.
            own = m_module;
            m_module = 0;
            m_gone = true;
            wasConnected = m_connected;
            comm = m_comm;
        }
        if (own == 0 || !comm) return;
        if (wasConnected && comm->IsModuleLive(kRouterModule))
            SendNotice(own, kRouterModule, kMsgDisconnected, nullptr, 0, kDisconnectNoticeMs);
        comm->ReleaseModule(own);
    } catch (...) {
        // The process ending releases whatever could not be released here.
    }
}

ThisCommSystem* CommEndpoint::GetCommSystem() {
    if (m_kind != Kind::Server) return nullptr;
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_comm.get();
}

}  // namespace Sorn_IPC
