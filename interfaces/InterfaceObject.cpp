#include "interfaces/InterfaceObject.h"

#include "interfaces/ConnectionManager.h"
#include "interfaces/Framing.h"
#include "interfaces/InfoObject.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace Sorn_Interfaces {

void CopyText(char* field, std::size_t size, const char* text) {
    std::memset(field, 0, size);
    if (!text) return;
    std::size_t n = 0;
    while (n + 1 < size && text[n] != '\0') ++n;
    std::memcpy(field, text, n);
}

InterfaceObject::InterfaceObject(StatusForm form) : m_form(form) {
    StatusCode failure(StatusCode::InternalError);
    std::shared_ptr<ConnectionManager> manager = ConnectionManager::Get(&failure);
    if (!manager) throw failure;
    // The manager outlives every object it holds: it deletes them all before
    // it goes, and a pinned object holds up its wind-down.
    m_manager = manager.get();
    m_uses = 1;  // the constructor's
    m_serial = m_manager->Insert(this);
}

InterfaceObject::~InterfaceObject() {
    // Normally the object left the set before the worker deleted it; this is
    // for a derived constructor that threw.
    m_manager->Forget(this);
    {
        std::lock_guard<std::mutex> lock(m_handlerMutex);
        m_handlers.clear();
    }
    if (m_client) m_client->Release();
    for (Pending& p : m_pending) p.stream->Close(true);
    m_pending.clear();
    if (m_info) m_info->OwnerGone();
}

void InterfaceObject::PublishTable(const void* table) {
    m_tables.push_back(table);
    m_manager->Publish(table, this);
}

void InterfaceObject::EndConstruction() { ReleaseUse(); }

InterfaceObject* InterfaceObject::PinByTable(const void* table, std::shared_ptr<ConnectionManager>& keep) {
    if (!table) return nullptr;
    keep = ConnectionManager::Get();
    if (!keep) return nullptr;
    return keep->Pin(table);
}

// --- state -------------------------------------------------------------------

bool InterfaceObject::IsAlive() {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return !m_closed || m_uses != 0;
}

bool InterfaceObject::IsClosed() {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_closed;
}

bool InterfaceObject::IsPeerLost() {
    if (m_peerLost) return true;
    return m_connected && m_client && m_client->GetStatus() == StatusCode::NotConnected;
}

bool InterfaceObject::AddUse() {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    if (m_closed) return false;
    ++m_uses;
    return true;
}

void InterfaceObject::ReleaseUse() {
    // Once the use is gone the object may be deleted at any moment by the
    // worker: touch nothing of it after the unlock.
    ConnectionManager* const manager = m_manager;
    const std::uint64_t serial = m_serial;
    bool alive;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        if (m_uses != 0) --m_uses;
        alive = !m_closed || m_uses != 0;
        // Counted while the object still holds up the wind-down: the manager
        // (and its client) stay until this release has left it.
        if (!alive) manager->m_releasing.fetch_add(1, std::memory_order_acq_rel);
    }
    if (alive) return;
    manager->Released(serial);
    manager->m_releasing.fetch_sub(1, std::memory_order_acq_rel);
}

bool InterfaceObject::SetStatus(StatusCode status) {
    bool wasOk;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        wasOk = m_status == StatusCode::Ok;
        if (status == StatusCode::Ok) return wasOk;
        if (wasOk) m_status = status;
        status = m_status;
    }
    std::lock_guard<std::mutex> lock(m_handlerMutex);
    m_handlers.clear();
    for (Waiter* w : m_waiters) w->Abort(status);
    m_claimFree.notify_all();  // a request waiting for its turn gives up
    return wasOk;
}

StatusCode InterfaceObject::GetStatus() {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_status;
}

void InterfaceObject::Close() {
    UseGuard use(*this);
    if (!use) return;
    if (m_info) m_info->StopWatching();
    SetStatus(StatusCode(StatusCode::NotConnected));
    if (m_client) m_client->Disconnect();
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_closed = true;
    }
    m_event.Signal();  // a constructor still waiting for a handshake
    if (m_info) m_info->Close();
}

bool InterfaceObject::PostJob(std::unique_ptr<Job> job) { return m_manager->Post(std::move(job)); }

// --- connection ----------------------------------------------------------------

void InterfaceObject::AttachClient() {
    IIPComms* client = CreateClient();
    if (!client) {
        SetStatus(StatusCode(StatusCode::InsufficientMemory));
        return;
    }
    m_manager->SetClient(this, client);
    InfoObject* info = new InfoObject(this);
    m_info = info;  // holds the info object's constructor use until this object is deleted
    m_manager->Wake();
}

StatusCode InterfaceObject::WaitConnected(std::uint32_t ms) {
    if (m_event.Wait(ms) != Sorn_Sys::WaitEvent::WE_SIGNALLED) SetStatus(StatusCode(StatusCode::TimeOut));
    return GetStatus();
}

StatusCode InterfaceObject::ConnectToRouter(std::uint8_t type, General::TimeOutManager& timeout) {
    StatusCode st(StatusCode::InternalError);
    if (m_client) st = m_client->Connect(type, kRouterModuleId, timeout.GetTimeLeft());
    if (st == StatusCode::Ok)
        m_connected = true;
    else
        SetStatus(st);
    return st;
}

void InterfaceObject::ConnectInitiating(std::uint8_t kind, std::uint8_t answerKind, std::uint16_t peer,
                                        std::uint32_t timeoutMs) {
    m_initiator = true;
    m_handshakeKind = answerKind;
    m_handshakePeer = 0;  // the acceptor's module, learnt from its MT_Connect
    RegisterHandler(MT_Connect, &InterfaceObject::OnConnectMessage, this);
    StatusCode st(StatusCode::InternalError);
    if (m_client) st = m_client->Connect(kind, peer, timeoutMs);
    if (st == StatusCode::Ok) {
        m_connected = true;
        // Only now: the peer's answer can come before Connect returns, and
        // its handler rebinds the client (Accept) or writes to the peer that
        // Connect binds on its way out.
        EnableDispatch();
        return;
    }
    RemoveHandler(MT_Connect, this);
    OnConnectFailed(st);
}

void InterfaceObject::ConnectAccepting(std::uint8_t kind, std::uint16_t peer) {
    m_initiator = false;
    m_handshakeKind = 0;  // the initiator's Accept notice carries no kind
    m_handshakePeer = peer;
    RegisterHandler(MT_Connect, &InterfaceObject::OnConnectMessage, this);
    StatusCode st(StatusCode::InternalError);
    if (m_client) st = m_client->Connect(kind, peer, kFixedMs);
    if (st == StatusCode::Ok) {
        m_connected = true;
        // Only now: the peer's answer can come before Connect returns, and
        // its handler rebinds the client (Accept) or writes to the peer that
        // Connect binds on its way out.
        EnableDispatch();
        return;
    }
    RemoveHandler(MT_Connect, this);
    OnConnectFailed(st);
}

void InterfaceObject::OnConnectMessage(const IPCMessageHeader* header, IIPCStream* stream, void* context) {
    auto* self = static_cast<InterfaceObject*>(context);
    std::uint8_t payload[3] = {};
    const StatusCode read = ReadPayload(*header, stream, MT_Connect, 3, payload);
    stream->Close(false);
    const std::uint8_t kind = payload[0];
    const std::uint16_t module = GetU16(payload + 1);
    // Only the expected answer counts: the right kind, from the module that
    // wrote it, and (for the acceptor) from the initiator it was made for.
    // Anything else is dropped and the handshake keeps waiting.
    if (read != StatusCode::Ok || kind != self->m_handshakeKind || module != header->Src) return;
    if (!self->m_initiator && module != self->m_handshakePeer) return;
    self->RemoveHandler(MT_Connect, self);
    self->RegisterHandler(MT_Info, &InterfaceObject::OnInfoMessage, self);
    StatusCode st(StatusCode::Ok);
    if (self->m_initiator) {
        self->m_handshakePeer = module;
        st = self->m_client ? self->m_client->Accept(module, kFixedMs) : StatusCode(StatusCode::InternalError);
    } else {
        General::TimeOutManager timeout(kFixedMs);
        const IdentityRecord own = self->m_info ? self->m_info->Identity() : IdentityRecord{};
        st = SendAndClose(*self, MT_Info, &own, timeout);
    }
    if (st != StatusCode::Ok) self->HandshakeFailed(st);
}

void InterfaceObject::OnInfoMessage(const IPCMessageHeader* header, IIPCStream* stream, void* context) {
    auto* self = static_cast<InterfaceObject*>(context);
    if (header->Src != self->m_handshakePeer || stream->GetWriterModule() != self->m_handshakePeer) {
        stream->Close(true);  // not from the peer we are shaking hands with
        return;
    }
    self->RemoveHandler(MT_Info, self);
    IdentityRecord peer{};
    StatusCode st = ReadPayload(*header, stream, MT_Info, sizeof peer, &peer);
    stream->Close(false);
    if (st == StatusCode::Ok && self->m_initiator) {
        General::TimeOutManager timeout(kFixedMs);
        const IdentityRecord own = self->m_info ? self->m_info->Identity() : IdentityRecord{};
        st = SendAndClose(*self, MT_Info, &own, timeout);
    }
    if (st != StatusCode::Ok) {
        self->HandshakeFailed(st);
        return;
    }
    self->DisableDispatch();
    if (self->m_info) self->m_info->SetPeerIdentity(peer);
    self->m_peerBound = true;
    self->OnConnected();
}

void InterfaceObject::HandshakeFailed(StatusCode status) {
    RemoveHandler(MT_Info, this);
    OnConnectFailed(status);
}

void InterfaceObject::OnConnected() { m_event.Signal(); }

void InterfaceObject::OnConnectFailed(StatusCode status) {
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_status = status;
    }
    SetStatus(status);  // drops the handlers, wakes waiters
    m_event.Signal();
}

// --- handlers and delivery -----------------------------------------------------

bool InterfaceObject::RegisterHandler(std::uint32_t type, MessageHandler handler, void* context) {
    UseGuard use(*this);
    if (!use) return false;
    try {
        std::lock_guard<std::mutex> lock(m_handlerMutex);
        m_handlers[type] = HandlerEntry{handler, context};
        return true;
    } catch (...) {
        return false;
    }
}

void InterfaceObject::RemoveHandler(std::uint32_t type, void* context) {
    const auto matches = [&](std::uint32_t t, void* c) {
        return (type == 0 || t == type) && (context == nullptr || c == context);
    };
    std::unique_lock<std::mutex> lock(m_handlerMutex);
    for (auto it = m_handlers.begin(); it != m_handlers.end();) {
        if (matches(it->first, it->second.context))
            it = m_handlers.erase(it);
        else
            ++it;
    }
    // A handler that removes itself runs on this very thread: do not wait
    // for ourselves.
    const std::thread::id self = std::this_thread::get_id();
    m_handlerIdle.wait(lock, [&] {
        return std::none_of(m_activeCalls.begin(), m_activeCalls.end(), [&](const ActiveCall& c) {
            return c.thread != self && matches(c.type, c.context);
        });
    });
}

void InterfaceObject::AddWaiter(Waiter* w) {
    std::lock_guard<std::mutex> lock(m_handlerMutex);
    m_waiters.insert(w);
}

void InterfaceObject::RemoveWaiter(Waiter* w) {
    std::lock_guard<std::mutex> lock(m_handlerMutex);
    m_waiters.erase(w);
}

bool InterfaceObject::ClaimReplyTypes(const std::vector<std::uint32_t>& types, General::TimeOutManager& timeout) {
    std::unique_lock<std::mutex> lock(m_handlerMutex);
    for (;;) {
        if (GetStatus() != StatusCode::Ok) return false;
        const bool free = std::none_of(types.begin(), types.end(),
                                       [&](std::uint32_t t) { return m_claimedReplies.count(t) != 0; });
        if (free) {
            try {
                for (std::uint32_t t : types) m_claimedReplies.insert(t);
            } catch (...) {
                for (std::uint32_t t : types) m_claimedReplies.erase(t);
                return false;
            }
            return true;
        }
        const std::uint32_t left = timeout.GetTimeLeft();
        if (left == 0) return false;
        m_claimFree.wait_for(lock, std::chrono::milliseconds(left));
    }
}

void InterfaceObject::ReleaseReplyTypes(const std::vector<std::uint32_t>& types) {
    {
        std::lock_guard<std::mutex> lock(m_handlerMutex);
        for (std::uint32_t t : types) m_claimedReplies.erase(t);
    }
    m_claimFree.notify_all();
}

bool InterfaceObject::StreamFromPeer(const IPCMessageHeader& header, IIPCStream* stream) {
    if (stream == NullStream()) return true;  // synthesised by the connection manager
    const std::uint16_t peer = m_client ? m_client->GetPeerId() : 0;
    return header.Src == peer && stream->GetWriterModule() == peer;
}

void InterfaceObject::OnMessage(const IPCMessageHeader& header, IIPCStream* stream) {
    HandlerEntry entry;
    {
        std::lock_guard<std::mutex> lock(m_handlerMutex);
        auto it = m_handlers.find(header.MsgType);
        if (it != m_handlers.end() && !IsClosed()) {
            entry = it->second;
            m_activeCalls.push_back(ActiveCall{header.MsgType, entry.context, std::this_thread::get_id()});
        }
    }
    if (!entry.fn) {
        stream->Close(false);
        return;
    }
    struct Done {
        InterfaceObject* self;
        ~Done() {
            std::lock_guard<std::mutex> lock(self->m_handlerMutex);
            auto& calls = self->m_activeCalls;
            const std::thread::id me = std::this_thread::get_id();
            for (auto it = calls.end(); it != calls.begin();) {
                --it;
                if (it->thread == me) {
                    calls.erase(it);
                    break;
                }
            }
            self->m_handlerIdle.notify_all();
        }
    } done{this};
    entry.fn(&header, stream, entry.context);
}

void InterfaceObject::QueueIncoming(const IPCMessageHeader& header, IIPCStream* stream) {
    UseGuard use(*this);
    if (!use) {
        stream->Close(true);
        return;
    }
    if (m_peerBound && !StreamFromPeer(header, stream)) {
        stream->Close(true);  // only the peer speaks to a peer object
        return;
    }
    if (header.MsgType == MT_Disconnected) m_peerLost = true;
    const bool lostNotice = header.MsgType == MT_Disconnected && stream == NullStream();
    if (lostNotice && m_lostNoticeQueued.exchange(true)) return;  // one waits already
    bool dispatching;
    try {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_pending.push_back(Pending{header, stream});
        dispatching = m_dispatching;
    } catch (...) {
        if (lostNotice) m_lostNoticeQueued = false;
        stream->Close(true);
        return;
    }
    if (dispatching) DrainIncoming();
}

void InterfaceObject::DrainIncoming() {
    UseGuard use(*this);
    if (!use) return;
    {
        // One drainer at a time, so that messages are handled in arrival
        // order; a message queued meanwhile is picked up by the drainer.
        std::lock_guard<std::mutex> lock(m_queueMutex);
        if (m_draining) return;
        m_draining = true;
    }
    for (;;) {
        Pending p;
        {
            std::lock_guard<std::mutex> lock(m_queueMutex);
            if (!m_dispatching || m_pending.empty()) {
                m_draining = false;
                return;
            }
            p = m_pending.front();
            m_pending.pop_front();
            if (p.stream == NullStream() && p.header.MsgType == MT_Disconnected) m_lostNoticeQueued = false;
        }
        if (IsClosed()) {
            p.stream->Close(false);
            continue;
        }
        // The handler owns the stream from here, also when it throws.
        try {
            OnMessage(p.header, p.stream);
        } catch (...) {
        }
    }
}

void InterfaceObject::EnableDispatch() {
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        if (m_dispatching) return;
        m_dispatching = true;
    }
    DrainIncoming();
}

bool InterfaceObject::IsDispatching() {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    return m_dispatching;
}

void InterfaceObject::DisableDispatch() {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    m_dispatching = false;
}

}  // namespace Sorn_Interfaces
