/*
 * Keeps one debug client per announced server, fed by the server lists that the router sends. An
 * incoming list is checked, its ids are read and each usable one goes to MakeClient, which skips
 * servers already served and replaces clients whose handshake took too long. A connected client
 * comes back through Deliver, which passes its table to the user's callback in a posted job. The
 * map and its closed flag are guarded by m_mapMutex, which must not be held while a client is
 * closed, since closing takes it again.
 */
#include "general/TimeOutManager.h"
#include "interfaces/DebugClient.h"
#include "interfaces/Framing.h"
#include "interfaces/InfoObject.h"
#include "interfaces/Openers.h"
#include "interfaces/Thunk.h"
#include "platform/Clock.h"

#include <atomic>
#include <vector>

namespace Sorn_Interfaces {

SORN_REGISTER_OPENER(OpenKind::DebugClientList, (&OpenObject<DebugClientList, Sorn_IDebugClientList1_1>));

namespace {

std::uint64_t SystemNow() { return Sorn_Sys::TimeInMilliseconds(); }
// Atomic, so that a test can swap the clock while another thread reads it.
std::atomic<std::uint64_t (*)()> g_now{&SystemNow};

// The router's module: the only sender of server lists.
constexpr std::uint16_t kRouterModule = 1;

}  // namespace

void DebugClientList::SetClock(std::uint64_t (*now)()) { g_now = now ? now : &SystemNow; }
std::uint64_t DebugClientList::Now() { return g_now.load()(); }

// A null name or version becomes an empty string. The handler is registered before connecting, so
// that a server list sent right away finds it, and dispatch is enabled only if the connection
// succeeded.
DebugClientList::DebugClientList(const char* name, const char* version, General::TimeOutManager& timeout)
    : InterfaceObject(StatusForm::V1_1), m_name(name ? name : ""), m_version(version ? version : "") {
    AttachClient();
    m_table.Release = Thunk<&DebugClientList::Release, Sorn_IDebugClientList1_1>;
    m_table.Info = Info() ? Info()->Table() : nullptr;
    m_table.SetClientCallback = Thunk<&DebugClientList::SetClientCallback, Sorn_IDebugClientList1_1>;
    m_table.QueryDebugServers = Thunk<&DebugClientList::QueryDebugServers, Sorn_IDebugClientList1_1>;
    PublishTable(&m_table);
    if (GetStatus() == StatusCode::Ok) {
        RegisterHandler(MT_DebugServerList, &DebugClientList::OnDebugServers, this);
        if (ConnectToRouter(CT_DebugClientList, timeout) == StatusCode::Ok) EnableDispatch();
    }
    EndConstruction();
}

void DebugClientList::Close() {
    // Lets go of every client it made, connected or still connecting, without
    // closing it: each forgets the list.
    {
        std::lock_guard<std::mutex> lock(m_mapMutex);
        // Set under the same lock that Join takes, so a client being made right now is either in
        // the map and detached below, or refused by Join.
        m_mapClosed = true;
        for (auto& [module, client] : m_clients) client->DetachList();
        m_clients.clear();
    }
    // Waits outside the map lock: a callback still running may close a client, whose Leave needs
    // that lock.
    m_callbacks.ClearAndWait();
    InterfaceObject::Close();
}

void DebugClientList::Release() { Close(); }

void DebugClientList::SetClientCallback(Sorn_TDebugClientCallback1_1 fn, void* context) {
    UseGuard use(*this);
    if (!use) return;
    m_callbacks.Set(Callbacks{fn, context});
}

Sorn_TStatus1 DebugClientList::QueryDebugServers(std::uint32_t value, std::uint32_t timeoutMs) {
    General::TimeOutManager timeout(timeoutMs);
    UseGuard use(*this);
    if (!use) return Sorn_Status_NotAvailable;
    std::uint8_t payload[4];
    // Lowest byte first: 0x11223344 is sent as 44 33 22 11. The answer isn't awaited here but
    // arrives in OnDebugServers.
    for (int i = 0; i < 4; ++i) payload[i] = static_cast<std::uint8_t>(value >> (8 * i));
    return ToPublic(SendAndClose(*this, MT_DebugServerQuery, payload, timeout));
}

bool DebugClientList::Join(std::uint16_t module, DebugClient* client) {
    std::lock_guard<std::mutex> lock(m_mapMutex);
    if (m_mapClosed) return false;
    m_clients[module] = client;
    return true;
}

void DebugClientList::Leave(std::uint16_t module, DebugClient* client) {
    std::lock_guard<std::mutex> lock(m_mapMutex);
    auto it = m_clients.find(module);
    // The pointer is compared too, so a client closing late can't remove another one that has
    // since joined under the same module number.
    if (it != m_clients.end() && it->second == client) m_clients.erase(it);
}

void DebugClientList::OnDebugServers(const IPCMessageHeader* header, IIPCStream* stream, void* context) {
    auto* self = static_cast<DebugClientList*>(context);
    // Server lists come from the router alone: a group member that forges one
    // would make this list connect wherever it says.
    if (header->Src != kRouterModule || stream->GetWriterModule() != kRouterModule) {
        stream->Close(true);
        return;
    }
    std::uint8_t payload[2] = {};
    if (ReadPayload(*header, stream, MT_DebugServerList, payload) != StatusCode::Ok) {
        stream->Close(false);
        return;
    }
    // The count has 16 bits, so the buffer stays at or below 65535 * 2 = 131070 bytes whatever the
    // message claims.
    const std::uint16_t count = GetU16(payload);
    std::vector<std::uint8_t> ids(std::size_t(count) * 2);
    std::uint32_t got = 0;
    if (count != 0) {
        // One deadline covers the whole list, so a slow trickle of bytes can't hold the handler
        // longer with each read.
        General::TimeOutManager deadline(kFixedMs);
        while (got < ids.size()) {
            std::uint32_t read = 0;
            const StatusCode st = ReadExtra(stream, ids.data() + got, static_cast<std::uint32_t>(ids.size() - got),
                                            read, deadline.GetTimeLeft());
            got += read;
            if (st != StatusCode::MoreDataAvailable || deadline.GetTimeLeft() == 0) break;
        }
    }
    stream->Close(false);
    const std::uint16_t own = self->Client() ? self->Client()->GetModuleId() : 0;
    // Uses what really arrived, not the announced count, and goes from the last id to the first: 5
    // bytes give ids 1 and 0, and the odd byte is dropped.
    for (std::size_t n = got / 2; n-- > 0;) {
        const std::uint16_t id = GetU16(ids.data() + 2 * n);
        if (id == 0 || id == kRouterModule || id == own) continue;
        self->MakeClient(id);
    }
}

void DebugClientList::MakeClient(std::uint16_t server) {
    // Read once, so that all clients are aged against the same moment. A handshake begun at 1000
    // is live at 5999 and stale at 6000.
    const std::uint64_t now = Now();
    std::vector<DebugClient*> stale;
    {
        std::lock_guard<std::mutex> lock(m_mapMutex);
        if (m_mapClosed) return;
        bool live = false;
        for (auto& [module, client] : m_clients) {
            if (client->Server() != server) continue;
            // One client per server; a handshake not done in time is given up
            // so that this announcement tries again.
            if (client->Connected() || now - client->Started() < kDebugHandshakeMs)
                live = true;
            else if (client->AddUse())
                stale.push_back(client);
        }
        if (live) return;
    }
    // Stale clients are closed only after the lock is gone, because Close calls Leave, which locks
    // the same mutex. The use taken above keeps each one alive until then.
    for (DebugClient* client : stale) {
        client->Close();
        client->ReleaseUse();
    }
    try {
        DebugClient* made = DebugClient::Create(server, this);
        // A client that failed in its constructor will never be delivered, so nobody else would
        // close it. A good one needs no pointer kept here, since it joined the map itself.
        if (made->GetStatus() != StatusCode::Ok) made->Close();
    } catch (...) {
        // Skipped: the next announcement tries again.
    }
}

void DebugClientList::Deliver(DebugClient* client) {
    // The job keeps the client from deletion until the callback has it.
    if (!client->AddUse()) return;
    Sorn_IDebugClient1_1* table = client->Table();
    // Both functions give back the use taken above; a path without ReleaseUse would keep the
    // client from ever being deleted.
    PostJob(MakeJob(
        this,
        [this, client, table] {
            const bool taken = m_callbacks.Run([table](const Callbacks& c) {
                if (!c.client) return false;
                c.client(table, c.context);
                return true;
            });
            // With no callback set, nobody received the table and could release the client, so it
            // is released here.
            if (!taken) client->Release();
            client->ReleaseUse();
        },
        [client] {
            client->Release();
            client->ReleaseUse();
        }));
}

}  // namespace Sorn_Interfaces
