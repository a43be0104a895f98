/*
 * Turns the router's host lists into one connected pipe per host module. OnHosts reads module ids
 * from a router message and gives each to ConnectHost, which reserves a map entry, builds a
 * controller pipe and stores it there. The pipe later goes to the host callback, and its Start
 * comes back through Enter to mark the entry as started; a closing pipe removes its entry through
 * Leave. m_mapMutex guards the map and is not held while a pipe is created or closed, because a
 * closing pipe takes it in Leave.
 */
#include "interfaces/ControlHostList.h"

#include "general/TimeOutManager.h"
#include "interfaces/ControlHostPipe.h"
#include "interfaces/Framing.h"
#include "interfaces/InfoObject.h"
#include "interfaces/Openers.h"
#include "interfaces/Thunk.h"

#include <vector>

namespace Sorn_Interfaces {

SORN_REGISTER_OPENER(OpenKind::ControlHostList, (&OpenObject<ControlHostList, Sorn_IControlHostList1_1>));

ControlHostList::ControlHostList(const char* name, const char* version, General::TimeOutManager& timeout)
    : InterfaceObject(StatusForm::V1_1), m_name(name ? name : ""), m_version(version ? version : "") {
    AttachClient();
    m_table.Release = Thunk<&ControlHostList::Release, Sorn_IControlHostList1_1>;
    m_table.Info = Info() ? Info()->Table() : nullptr;
    m_table.SetHostCallback = Thunk<&ControlHostList::SetHostCallback, Sorn_IControlHostList1_1>;
    m_table.QueryControlHosts = Thunk<&ControlHostList::QueryControlHosts, Sorn_IControlHostList1_1>;
    PublishTable(&m_table);
    // With a failed status the table is still filled and published; only the router steps are
    // skipped.
    if (GetStatus() == StatusCode::Ok) {
        RegisterHandler(MT_ControlHostList, &ControlHostList::OnHosts, this);
        if (ConnectToRouter(CT_ControlHostList, timeout) == StatusCode::Ok) EnableDispatch();
    }
    EndConstruction();
}

// Takes a use on each pipe under the map lock, which keeps it alive once the lock is dropped, then
// clears its owner pointers. A pipe that refuses the use is skipped.
void ControlHostList::ForgetPipes() {
    std::vector<ControlHostPipe*> pipes;
    {
        std::lock_guard<std::mutex> lock(m_mapMutex);
        for (auto& [module, entry] : m_hosts)
            if (entry.pipe && entry.pipe->AddUse()) pipes.push_back(entry.pipe);
        m_hosts.clear();
    }
    for (ControlHostPipe* pipe : pipes) {
        pipe->ForgetOwner();
        pipe->ReleaseUse();
    }
}

void ControlHostList::Close() {
    ForgetPipes();
    m_callbacks.Clear();
    InterfaceObject::Close();
}

void ControlHostList::Release() {
    ForgetPipes();
    m_callbacks.ClearAndWait();
    Close();
}

void ControlHostList::SetHostCallback(Sorn_TControlHostCallback1_1 fn, void* context) {
    UseGuard use(*this);
    if (!use) return;
    m_callbacks.Set(HostCallbacks{fn, context});
}

Sorn_TStatus1 ControlHostList::QueryControlHosts(std::uint32_t timeoutMs) {
    General::TimeOutManager timeout(timeoutMs);
    UseGuard use(*this);
    if (!use) return Sorn_Status_NotAvailable;
    const std::uint8_t query = 0;
    return ToPublic(SendAndClose(*this, MT_ControlHostQuery, &query, timeout));
}

void ControlHostList::OnHosts(const IPCMessageHeader* header, IIPCStream* stream, void* context) {
    auto* self = static_cast<ControlHostList*>(context);
    // Only the router lists hosts: each id becomes a connection of our own.
    if (header->Src != kRouterModuleId || stream->GetWriterModule() != kRouterModuleId) {
        stream->Close(true);
        return;
    }
    std::uint8_t payload[2] = {};
    if (ReadPayload(*header, stream, MT_ControlHostList, payload) != StatusCode::Ok) {
        stream->Close(false);
        return;
    }
    const std::uint32_t count = GetU16(payload);
    std::vector<std::uint8_t> ids(count * 2u);
    std::uint32_t got = 0;
    StatusCode st(StatusCode::Ok);
    // A count of 3 needs 6 bytes, which may come as 4 and then 2. A read that yields nothing ends
    // the loop, so it cannot spin.
    while (got < ids.size()) {
        std::uint32_t read = 0;
        st = ReadExtra(stream, ids.data() + got, static_cast<std::uint32_t>(ids.size()) - got, read, kFixedMs);
        got += read;
        if ((st != StatusCode::Ok && st != StatusCode::MoreDataAvailable) || read == 0) break;
    }
    stream->Close(false);
    const std::uint16_t own = self->Client() ? self->Client()->GetModuleId() : 0;
    // Only whole ids count: 5 bytes received give i = 1 and 0. Ids that arrived before a failed
    // read are still used.
    for (std::uint32_t i = got / 2; i-- > 0;) {
        const std::uint16_t module = GetU16(ids.data() + 2 * i);
        if (module == 0 || module == kRouterModuleId || module == own) continue;
        self->ConnectHost(module);
    }
}

void ControlHostList::ConnectHost(std::uint16_t module) {
    ControlHostPipe* stale = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mapMutex);
        auto it = m_hosts.find(module);
        if (it != m_hosts.end()) {
            Entry& e = it->second;
            // A pipe whose handshake never completed (its host stopped or
            // went silent) gives up at its deadline, so that the host is
            // tried again.
            if (e.started || !e.pipe || !e.pipe->HandshakeExpired() || !e.pipe->AddUse()) return;
            stale = e.pipe;
            m_hosts.erase(it);
        }
        // The empty entry reserves the module while the pipe is built outside the lock: another
        // announcement finds a null pipe and returns.
        m_hosts[module] = Entry{};
    }
    if (stale) {
        // The owner must go first. OnConnectFailed closes the pipe, and with its list pointer
        // still set it would call Leave, which also erases an empty entry and so would drop the
        // reservation just made.
        stale->ForgetOwner();
        stale->OnConnectFailed(StatusCode(StatusCode::TimeOut));
        stale->ReleaseUse();
    }
    try {
        ControlHostPipe* pipe = ControlHostPipe::CreateController(module, &m_table, m_name, m_version);
        if (pipe->GetStatus() != StatusCode::Ok) {
            pipe->Close();  // and so leaves the map
            return;
        }
        std::lock_guard<std::mutex> lock(m_mapMutex);
        auto it = m_hosts.find(module);
        // The entry may be gone if the pipe has already failed, or filled if its Start has already
        // run Enter.
        if (it != m_hosts.end() && !it->second.pipe) it->second.pipe = pipe;
    } catch (...) {
        std::lock_guard<std::mutex> lock(m_mapMutex);
        auto it = m_hosts.find(module);
        // Drops the unused reservation, which would otherwise block this module for good, since a
        // null pipe makes ConnectHost return.
        if (it != m_hosts.end() && !it->second.pipe) m_hosts.erase(it);
    }
}

bool ControlHostList::Enter(Sorn_IControlHostList1_1* list, ControlHostPipe* pipe) {
    Pinned<ControlHostList> self(list);
    if (!self) return false;
    std::lock_guard<std::mutex> lock(self->m_mapMutex);
    auto it = self->m_hosts.find(pipe->Peer());
    // A null pipe is accepted because Start can run before ConnectHost has stored the pointer.
    if (it == self->m_hosts.end() || (it->second.pipe && it->second.pipe != pipe)) return false;
    it->second.pipe = pipe;
    it->second.started = true;
    return true;
}

void ControlHostList::Leave(Sorn_IControlHostList1_1* list, ControlHostPipe* pipe) {
    Pinned<ControlHostList> self(list);
    if (!self) return;
    std::lock_guard<std::mutex> lock(self->m_mapMutex);
    auto it = self->m_hosts.find(pipe->Peer());
    // The comparison keeps a replaced pipe from erasing its successor's entry.
    if (it != self->m_hosts.end() && (!it->second.pipe || it->second.pipe == pipe)) self->m_hosts.erase(it);
}

}  // namespace Sorn_Interfaces
