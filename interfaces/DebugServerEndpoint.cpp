#include "interfaces/DebugServerEndpoint.h"

#include "general/TimeOutManager.h"
#include "interfaces/DeviceCommandStream.h"
#include "interfaces/Framing.h"
#include "interfaces/InfoObject.h"
#include "interfaces/Openers.h"
#include "interfaces/Thunk.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace Sorn_Interfaces {

SORN_REGISTER_OPENER(OpenKind::DebugServer, (&OpenObject<DebugServerEndpoint, Sorn_IDebugServer1_1>));

namespace {

std::atomic<void (*)()> g_pullWindowHook{nullptr};

std::uint32_t Bounded(std::uint32_t ms) { return std::min(ms, kDebugWaitBoundMs); }

// Writes the entries into a list reply and sends it (cancelled when the
// write fails), then releases it.
void AnswerList(Sorn_IStreamOut1_1* reply, const std::vector<DebugItemEntry>& entries) {
    bool ok = true;
    if (!entries.empty()) {
        std::uint32_t written = 0;
        const auto bytes = static_cast<std::uint32_t>(entries.size() * sizeof(DebugItemEntry));
        ok = WriteToStream(reply, entries.data(), bytes, &written, kFixedMs) == StatusCode::Ok && written == bytes;
    }
    if (ok)
        reply->Send(reply, kFixedMs);
    else
        reply->Cancel(reply, kFixedMs);
    reply->Release(reply);
}

}  // namespace

void DebugServerEndpoint::SetPullWindowHook(void (*hook)()) { g_pullWindowHook = hook; }

DebugServerEndpoint::DebugServerEndpoint(const char* name, const char* version, General::TimeOutManager& timeout)
    : InterfaceObject(StatusForm::V1_1), m_name(name ? name : ""), m_version(version ? version : "") {
    AttachClient();
    m_table.Release = Thunk<&DebugServerEndpoint::Release, Sorn_IDebugServer1_1>;
    m_table.Info = Info() ? Info()->Table() : nullptr;
    m_table.SetPullCallbacks = Thunk<&DebugServerEndpoint::SetPullCallbacks, Sorn_IDebugServer1_1>;
    m_table.ItemDataChanged = Thunk<&DebugServerEndpoint::ItemDataChanged, Sorn_IDebugServer1_1>;
    m_table.WriteItemList = Thunk<&DebugServerEndpoint::WriteItemList, Sorn_IDebugServer1_1>;
    m_table.Write = Thunk<&DebugServerEndpoint::Write, Sorn_IDebugServer1_1>;
    m_table.ItemListChanged = Thunk<&DebugServerEndpoint::ItemListChanged, Sorn_IDebugServer1_1>;
    m_collector.Release = Thunk<&DebugServerEndpoint::CollectorRelease, Sorn_IStreamOut1_1>;
    m_collector.Send = Thunk<&DebugServerEndpoint::CollectorSend, Sorn_IStreamOut1_1>;
    m_collector.Cancel = Thunk<&DebugServerEndpoint::CollectorCancel, Sorn_IStreamOut1_1>;
    m_collector.IsLocal = Thunk<&DebugServerEndpoint::CollectorIsLocal, Sorn_IStreamOut1_1>;
    PublishTable(&m_table);
    PublishTable(&m_collector);
    if (GetStatus() == StatusCode::Ok) {
        RegisterHandler(MT_Connect, &DebugServerEndpoint::OnClientConnect, this);
        // A publisher may ask to wait for ever; the open does not.
        General::TimeOutManager bounded(Bounded(timeout.GetTimeLeft()));
        if (ConnectToRouter(CT_DebugServerEndpoint, bounded) == StatusCode::Ok) EnableDispatch();
    }
    EndConstruction();
}

void DebugServerEndpoint::Close() {
    // No pull callback runs once Close has returned (one in progress on
    // another thread is waited for; on the worker itself it is only cleared),
    // so that the publisher may go right after.
    m_callbacks.ClearAndWait();
    // Every connection forgets the endpoint before it closes; one that is
    // closing by itself already is not touched after the map lock.
    std::vector<DebugServerConnection*> connections;
    {
        std::lock_guard<std::mutex> lock(m_mapMutex);
        m_mapClosed = true;
        for (auto& [module, connection] : m_connections) {
            connection->DetachEndpoint();
            if (connection->AddUse()) connections.push_back(connection);
        }
        m_connections.clear();
    }
    for (DebugServerConnection* connection : connections) {
        connection->Close();
        connection->ReleaseUse();
    }
    std::deque<Sorn_IStreamOut1_1*> queued;
    {
        std::lock_guard<std::mutex> lock(m_listMutex);
        queued.swap(m_queue);
        m_pullPending = false;
    }
    // Queued requests get an empty answer rather than holding their slots.
    for (Sorn_IStreamOut1_1* reply : queued) AnswerList(reply, {});
    InterfaceObject::Close();
}

void DebugServerEndpoint::Release() { Close(); }

bool DebugServerEndpoint::Join(std::uint16_t module, DebugServerConnection* connection) {
    DebugServerConnection* replaced = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mapMutex);
        if (m_mapClosed) return false;
        auto& slot = m_connections[module];
        if (slot != connection) replaced = slot;
        slot = connection;
    }
    if (replaced) replaced->Close();
    return true;
}

void DebugServerEndpoint::Leave(std::uint16_t module, DebugServerConnection* connection) {
    std::lock_guard<std::mutex> lock(m_mapMutex);
    auto it = m_connections.find(module);
    if (it != m_connections.end() && it->second == connection) m_connections.erase(it);
}

std::vector<DebugServerConnection*> DebugServerEndpoint::UsedConnections() {
    std::vector<DebugServerConnection*> used;
    std::lock_guard<std::mutex> lock(m_mapMutex);
    used.reserve(m_connections.size());
    for (auto& [module, connection] : m_connections)
        if (connection->AddUse()) used.push_back(connection);
    return used;
}

void DebugServerEndpoint::SetPullCallbacks(Sorn_TPullItemListCallback1_1 list, void* listContext,
                                           Sorn_TPullItemDataCallback1_1 data, void* dataContext) {
    UseGuard use(*this);
    if (!use) return;
    m_callbacks.Set(Callbacks{list, listContext, data, dataContext});
}

Sorn_TStatus1 DebugServerEndpoint::ItemDataChanged(std::uint32_t uid) {
    UseGuard use(*this);
    if (!use) return Sorn_Status_NotAvailable;
    for (DebugServerConnection* connection : UsedConnections()) {
        connection->PushItemData(uid);
        connection->ReleaseUse();
    }
    return Sorn_Status_OK;
}

Sorn_TStatus1 DebugServerEndpoint::WriteItemList(Sorn_IStreamOut1_1* stream, const Sorn_TDebugItemInfo1_1* records,
                                                 std::uint32_t count, std::uint32_t* written, std::uint32_t) {
    UseGuard use(*this);
    if (!use) return Sorn_Status_NotAvailable;
    if (count == 0) return Sorn_Status_OK;
    if (!records || !stream) return Sorn_Status_InvalidParameters;
    std::vector<DebugItemEntry> add(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        DebugItemEntry& e = add[i];
        std::memset(&e, 0, sizeof e);
        PutU32(e.uid, records[i].uUID);
        PutU32(e.parent, records[i].uParentUID);
        // A null name travels as an empty one.
        if (const char* name = records[i].pcName) std::memcpy(e.name, name, strnlen(name, sizeof e.name));
        e.zero = 0;
        e.type = static_cast<std::uint8_t>(records[i].uType & 0xFF);
    }
    {
        std::lock_guard<std::mutex> lock(m_listMutex);
        m_cache.insert(m_cache.end(), add.begin(), add.end());  // bad_alloc: 2003 at the thunk
    }
    if (written) *written = count;
    return Sorn_Status_OK;
}

Sorn_TStatus1 DebugServerEndpoint::Write(Sorn_IStreamOut1_1* stream, const void* data, std::uint32_t size,
                                         std::uint32_t* written, std::uint32_t timeoutMs) {
    if (written) *written = 0;
    UseGuard use(*this);
    if (!use) return Sorn_Status_NotAvailable;
    if (size == 0) return Sorn_Status_OK;
    if (!data) return Sorn_Status_InvalidParameters;
    const StatusCode st = WriteToStream(stream, data, size, written, Bounded(timeoutMs));
    if (st == StatusCode::TimeOut) {
        std::lock_guard<std::mutex> lock(m_stuckMutex);
        m_stuck.insert(stream);
    }
    return ToPublic(st);
}

Sorn_TStatus1 DebugServerEndpoint::ItemListChanged(std::uint32_t timeoutMs) {
    UseGuard use(*this);
    if (!use) return Sorn_Status_NotAvailable;
    {
        std::lock_guard<std::mutex> lock(m_listMutex);
        if (m_pullPending) {
            // The list being collected may miss this change: it stays stale
            // after the collector's Send, and the clients hear of it again.
            m_changedDuringPull = true;
            return Sorn_Status_OK;
        }
        if (m_stale) return Sorn_Status_OK;
        m_stale = true;
        m_cache.clear();
    }
    NotifyListChanged(timeoutMs);
    return Sorn_Status_OK;
}

void DebugServerEndpoint::NotifyListChanged(std::uint32_t timeoutMs) {
    // Each connection gets its own time-out: one stuck client cannot use up
    // the others'.
    for (DebugServerConnection* connection : UsedConnections()) {
        connection->SendListChanged(Bounded(timeoutMs));
        connection->ReleaseUse();
    }
}

void DebugServerEndpoint::PullItemList(Sorn_IStreamOut1_1* reply) {
    UseGuard use(*this);
    if (!use) {
        AnswerList(reply, {});
        return;
    }
    bool hasList = false;
    bool post = false;
    std::vector<DebugItemEntry> copy;
    {
        std::lock_guard<std::mutex> lock(m_listMutex);
        // The receive thread only copies; the reply is written on the worker.
        if (!m_stale && !m_cache.empty()) {
            copy = m_cache;
        } else {
            hasList = m_callbacks.Run([](const Callbacks& c) { return c.list != nullptr; });
            if (hasList) {
                m_queue.push_back(reply);
                if (!m_pullPending) {
                    m_pullPending = true;
                    m_changedDuringPull = false;
                    post = true;
                }
            }
        }
    }
    if (hasList) {
        if (post && !PostJob(MakeJob(this, [this] { RunListPull(); }, [this] { CollectorRelease(); }))) {
            // The dropped job already flushed the queue.
        }
        return;
    }
    if (copy.empty()) {
        AnswerList(reply, {});
        return;
    }
    auto shared = std::make_shared<std::vector<DebugItemEntry>>(std::move(copy));
    PostJob(MakeJob(
        this, [reply, shared] { AnswerList(reply, *shared); }, [reply] { AnswerList(reply, {}); }));
}

void DebugServerEndpoint::RunListPull() {
    const bool called = m_callbacks.Run([this](const Callbacks& c) {
        if (!c.list) return false;
        c.list(&m_collector, c.listContext);
        return true;
    });
    if (!called) {
        CollectorRelease();
        return;
    }
    if (auto hook = g_pullWindowHook.load()) hook();
    // A publisher that kept the collector past its callback has it flushed
    // here: the queued requests never wait on it.
    bool pending = false;
    {
        std::lock_guard<std::mutex> lock(m_listMutex);
        pending = m_pullPending;
    }
    if (pending) CollectorRelease();
}

Sorn_TStatus1 DebugServerEndpoint::CollectorSend(std::uint32_t) {
    std::lock_guard<std::mutex> lock(m_listMutex);
    if (!m_changedDuringPull) m_stale = false;
    return Sorn_Status_OK;
}

Sorn_TStatus1 DebugServerEndpoint::CollectorCancel(std::uint32_t) { return Sorn_Status_OK; }

void DebugServerEndpoint::CollectorRelease() {
    std::deque<Sorn_IStreamOut1_1*> replies;
    std::vector<DebugItemEntry> entries;
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(m_listMutex);
        if (!m_pullPending) return;  // released twice, or flushed already
        m_pullPending = false;
        replies.swap(m_queue);
        if (!m_stale) {
            entries = m_cache;
        } else if (m_changedDuringPull) {
            // Answer with what was collected; the cache stays stale so that the
            // next request pulls again.
            entries = m_cache;
            m_cache.clear();
            changed = true;
        }
        // Else released without Send: the queued requests get an empty list
        // instead of holding their stream slots until a later request.
        m_changedDuringPull = false;
    }
    if (!replies.empty()) AnswerQueued(std::move(entries), std::move(replies));
    if (changed) NotifyListChanged(kDebugWaitBoundMs);
}

void DebugServerEndpoint::AnswerQueued(std::vector<DebugItemEntry> entries, std::deque<Sorn_IStreamOut1_1*> replies) {
    for (Sorn_IStreamOut1_1* reply : replies) AnswerList(reply, entries);
}

void DebugServerEndpoint::PullItemData(std::uint32_t uid, Sorn_IStreamOut1_1* reply,
                                       std::function<void(bool)> done) {
    auto finish = std::make_shared<std::function<void(bool)>>(std::move(done));
    const bool posted = PostJob(MakeJob(
        this,
        [this, uid, reply, finish] {
            const bool called = m_callbacks.Run([uid, reply](const Callbacks& c) {
                if (!c.data) return false;
                c.data(uid, reply, c.dataContext);
                return true;
            });
            if (!called) reply->Release(reply);  // its packet abandoned
            bool stuck = false;
            {
                std::lock_guard<std::mutex> lock(m_stuckMutex);
                stuck = m_stuck.erase(reply) != 0;
            }
            if (*finish) (*finish)(stuck);
        },
        [reply, finish] {
            reply->Release(reply);
            if (*finish) (*finish)(false);
        }));
    (void)posted;  // a dropped job ran its drop function
}

void DebugServerEndpoint::OnClientConnect(const IPCMessageHeader* header, IIPCStream* stream, void* context) {
    auto* self = static_cast<DebugServerEndpoint*>(context);
    std::uint8_t payload[3] = {};
    const StatusCode st = ReadPayload(*header, stream, MT_Connect, payload);
    const std::uint16_t writer = stream->GetWriterModule();
    stream->Close(false);
    const std::uint16_t module = GetU16(payload + 1);
    // Only a debug client that names itself: the module in the payload wrote
    // the message.
    if (st != StatusCode::Ok || payload[0] != CK_DebugClient || module == 0 || module != header->Src ||
        module != writer)
        return;
    try {
        DebugServerConnection* made = DebugServerConnection::Create(self, module);
        if (made->GetStatus() != StatusCode::Ok) made->Close();
    } catch (...) {
        // The client's connect times out.
    }
}

}  // namespace Sorn_Interfaces
