/*
 * Serves one debug client on behalf of the endpoint. Item list and item data requests go to the
 * endpoint with an open reply stream, while the watch list and the push switch are kept and
 * answered here. Pushes form a chain: PushItemData marks a UID and starts it, PostNextPush queues
 * a job, StartNextPush sends one UID, and PushDone continues or ends the chain. m_watchMutex
 * guards the watch list and the push state; m_endpointMutex guards the endpoint pointer, which is
 * cleared when either side closes.
 */
#include "general/TimeOutManager.h"
#include "interfaces/DebugServerEndpoint.h"
#include "interfaces/DeviceCommandStream.h"
#include "interfaces/Framing.h"
#include "interfaces/InfoObject.h"
#include "platform/Clock.h"

#include <vector>

namespace Sorn_Interfaces {

namespace {

// How long a connection whose push ran out of time gets no new push.
constexpr std::uint64_t kPushStallMs = 5000;

// Opens a reply of `type` with its payload as an output stream; null when
// either fails (what was made is released).
Sorn_IStreamOut1_1* OpenReply(InterfaceObject& object, std::uint32_t type, const void* payload,
                              std::uint32_t timeoutMs) {
    General::TimeOutManager timeout(timeoutMs);
    StatusCode st(StatusCode::Ok);
    IIPCStream* writer = SendMessage(object, st, type, payload, timeout);
    if (!writer) return nullptr;
    return OutStream::Create(writer, object.Form(), st);  // abandons the writer on failure
}

}  // namespace

// The constructor reports failure only through the status, so the caller checks GetStatus() and
// closes the object when it is not Ok.
DebugServerConnection* DebugServerConnection::Create(DebugServerEndpoint* endpoint, std::uint16_t module) {
    return new DebugServerConnection(endpoint, module);
}

DebugServerConnection::DebugServerConnection(DebugServerEndpoint* endpoint, std::uint16_t module)
    : InterfaceObject(StatusForm::V1_1), m_module(module), m_endpoint(endpoint) {
    AttachClient();
    if (Info()) Info()->SetOwnIdentity("Debug Server", endpoint->Name().c_str(), endpoint->Version().c_str());
    // In the endpoint's map from the start, so that an endpoint closing
    // meanwhile always finds (and forgets) it.
    if (!endpoint->Join(module, this)) {
        // A refused Join means the endpoint has closed its map and will never detach this
        // connection, so the pointer is dropped here.
        DetachEndpoint();
        SetStatus(StatusCode::Cancelled);
    }
    if (GetStatus() == StatusCode::Ok) {
        // The handlers are in place before the connect starts, and OnConnected enables dispatch
        // only later, so no request can find its handler missing.
        RegisterHandler(MT_Disconnected, &DebugServerConnection::OnDisconnected, this);
        RegisterHandler(MT_DebugGetItemList, &DebugServerConnection::OnItemListRequest, this);
        RegisterHandler(MT_DebugGetWatchList, &DebugServerConnection::OnGetWatchList, this);
        RegisterHandler(MT_DebugEnablePush, &DebugServerConnection::OnSetDataPush, this);
        RegisterHandler(MT_DebugGetItemData, &DebugServerConnection::OnItemDataRequest, this);
        RegisterHandler(MT_DebugSetWatchList, &DebugServerConnection::OnSetWatchList, this);
        ConnectAccepting(CK_DebugServer, module);
    }
    EndConstruction();
}

// The endpoint calls this while holding its map mutex. The lock order is therefore map mutex
// first, then m_endpointMutex: never call Join or Leave with m_endpointMutex held.
void DebugServerConnection::DetachEndpoint() {
    std::lock_guard<std::mutex> lock(m_endpointMutex);
    m_endpoint = nullptr;
}

// Testing the pointer and adding the use happen under one lock, so the endpoint cannot detach in
// between. A non-null result must be paired with ReleaseUse.
DebugServerEndpoint* DebugServerConnection::TakeEndpointUse() {
    std::lock_guard<std::mutex> lock(m_endpointMutex);
    if (m_endpoint && m_endpoint->AddUse()) return m_endpoint;
    return nullptr;
}

void DebugServerConnection::OnConnected() {
    // The use is only a check that the endpoint still exists; a connection that outlived it closes
    // instead of starting dispatch.
    DebugServerEndpoint* endpoint = TakeEndpointUse();
    if (!endpoint) {
        SetStatus(StatusCode::Cancelled);
        InterfaceObject::OnConnected();
        Close();
        return;
    }
    endpoint->ReleaseUse();
    InterfaceObject::OnConnected();
    EnableDispatch();
}

void DebugServerConnection::OnConnectFailed(StatusCode status) {
    InterfaceObject::OnConnectFailed(status);
    Close();
}

// The use keeps the endpoint alive through Leave. Leave erases the map entry only if it still
// points here: when module 7 connects again, Join stores the new connection and closes the old
// one, whose Leave then finds another pointer and keeps the entry. A second Close finds no
// endpoint and skips Leave.
void DebugServerConnection::Close() {
    if (DebugServerEndpoint* endpoint = TakeEndpointUse()) {
        endpoint->Leave(m_module, this);
        DetachEndpoint();
        endpoint->ReleaseUse();
    } else {
        DetachEndpoint();
    }
    InterfaceObject::Close();
}

void DebugServerConnection::SendListChanged(std::uint32_t timeoutMs) {
    if (!IsPeerBound()) return;  // the client learns the list once connected
    General::TimeOutManager timeout(timeoutMs);
    const std::uint8_t none = 0;
    SendAndClose(*this, MT_DebugItemListChanged, &none, timeout);
}

void DebugServerConnection::OnDisconnected(const IPCMessageHeader*, IIPCStream* stream, void* context) {
    if (stream) stream->Close(false);
    static_cast<DebugServerConnection*>(context)->Close();
}

void DebugServerConnection::OnItemListRequest(const IPCMessageHeader* header, IIPCStream* stream, void* context) {
    auto* self = static_cast<DebugServerConnection*>(context);
    std::uint8_t none = 0;
    const StatusCode st = ReadPayload(*header, stream, MT_DebugGetItemList, &none);
    // The request's stream is given back before the reply is opened, so it is not held while the
    // publisher is asked for its list.
    stream->Close(false);
    if (st != StatusCode::Ok) return;
    DebugServerEndpoint* endpoint = self->TakeEndpointUse();
    if (!endpoint) return;
    const std::uint8_t payload = 0;
    // PullItemList takes over the reply and releases it on every path. If no reply could be
    // opened, the request goes unanswered.
    if (Sorn_IStreamOut1_1* reply = OpenReply(*self, MT_DebugItemList, &payload, kDebugWaitBoundMs))
        endpoint->PullItemList(reply);
    endpoint->ReleaseUse();
}

void DebugServerConnection::OnItemDataRequest(const IPCMessageHeader* header, IIPCStream* stream, void* context) {
    auto* self = static_cast<DebugServerConnection*>(context);
    std::uint8_t payload[4] = {};
    const StatusCode st = ReadPayload(*header, stream, MT_DebugGetItemData, payload);
    stream->Close(false);
    if (st != StatusCode::Ok) return;
    DebugServerEndpoint* endpoint = self->TakeEndpointUse();
    if (!endpoint) return;
    // The UID bytes of the request are sent back as the reply's payload, which tells the client
    // whose data follows.
    if (Sorn_IStreamOut1_1* reply = OpenReply(*self, MT_DebugItemData, payload, kDebugWaitBoundMs))
        endpoint->PullItemData(GetU32(payload), reply);
    endpoint->ReleaseUse();
}

void DebugServerConnection::OnGetWatchList(const IPCMessageHeader* header, IIPCStream* stream, void* context) {
    auto* self = static_cast<DebugServerConnection*>(context);
    std::uint8_t none = 0;
    const StatusCode st = ReadPayload(*header, stream, MT_DebugGetWatchList, &none);
    stream->Close(false);
    // Only a test that the endpoint is still there: the watch list belongs to the connection, so
    // the use is dropped at once.
    DebugServerEndpoint* endpoint = self->TakeEndpointUse();
    if (!endpoint) return;
    endpoint->ReleaseUse();
    if (st != StatusCode::Ok) return;
    std::vector<std::uint8_t> bytes;
    {
        // The list is copied under the lock and written after it, so a slow client cannot block
        // PushItemData. UIDs 5 and 258 become the eight bytes 05 00 00 00 02 01 00 00.
        std::lock_guard<std::mutex> lock(self->m_watchMutex);
        bytes.resize(self->m_watched.size() * 4);
        std::size_t at = 0;
        for (std::uint32_t uid : self->m_watched) {  // ascending
            PutU32(bytes.data() + at, uid);
            at += 4;
        }
    }
    General::TimeOutManager timeout(kFixedMs);
    const std::uint8_t header1 = 0;
    StatusCode sent(StatusCode::Ok);
    IIPCStream* writer = SendMessage(*self, sent, MT_DebugWatchList, &header1, timeout);
    if (!writer) return;
    std::uint32_t written = 0;
    if (!bytes.empty())
        sent = WriteExtra(writer, bytes.data(), static_cast<std::uint32_t>(bytes.size()), written, kDebugWaitBoundMs);
    // A short write abandons the message, so the client does not take a cut list for a complete
    // one.
    writer->Close(sent != StatusCode::Ok || written != bytes.size());
}

void DebugServerConnection::OnSetDataPush(const IPCMessageHeader* header, IIPCStream* stream, void* context) {
    auto* self = static_cast<DebugServerConnection*>(context);
    std::uint8_t on = 0;
    const StatusCode st = ReadPayload(*header, stream, MT_DebugEnablePush, &on);
    stream->Close(false);
    DebugServerEndpoint* endpoint = self->TakeEndpointUse();
    if (!endpoint) return;
    endpoint->ReleaseUse();
    if (st != StatusCode::Ok) return;
    std::lock_guard<std::mutex> lock(self->m_watchMutex);
    // Turning push off stops new UIDs from being queued; those already pending are not withdrawn.
    self->m_push = on != 0;
}

void DebugServerConnection::OnSetWatchList(const IPCMessageHeader* header, IIPCStream* stream, void* context) {
    auto* self = static_cast<DebugServerConnection*>(context);
    DebugServerEndpoint* endpoint = self->TakeEndpointUse();
    std::uint8_t none = 0;
    if (!endpoint || ReadPayload(*header, stream, MT_DebugSetWatchList, &none) != StatusCode::Ok) {
        if (endpoint) endpoint->ReleaseUse();
        stream->Close(true);
        return;
    }
    endpoint->ReleaseUse();
    // One deadline for the whole message and at most kMaxWatchedUIDs kept: a
    // client cannot hold the receive thread or grow the set without end.
    General::TimeOutManager deadline(kFixedMs);
    std::set<std::uint32_t> watched;
    StatusCode st(StatusCode::Ok);
    std::uint8_t buffer[4096];
    // A read may end inside a UID: after 6 bytes one UID is complete and 2 bytes wait in part for
    // the next read.
    std::size_t carried = 0;  // bytes of a UID cut by a read
    std::uint8_t part[4];
    std::uint32_t total = 0;
    for (;;) {
        const std::uint32_t left = deadline.GetTimeLeft();
        if (left == 0) {
            st = StatusCode::TimeOut;
            break;
        }
        std::uint32_t read = 0;
        st = ReadExtra(stream, buffer, sizeof buffer, read, left);
        for (std::uint32_t i = 0; i < read; ++i) {
            part[carried++] = buffer[i];
            if (carried == 4) {
                carried = 0;
                // Duplicates count towards the limit too, since total counts the UIDs received and
                // not the size of the set.
                if (total < kMaxWatchedUIDs) {
                    watched.insert(GetU32(part));
                    ++total;
                }
            }
        }
        // Tested after the bytes are consumed, because the last read can bring data along with its
        // final status.
        if (st != StatusCode::MoreDataAvailable) break;
        if (total >= kMaxWatchedUIDs) {
            st = StatusCode::Ok;  // the rest is discarded
            break;
        }
    }
    stream->Close(st != StatusCode::Ok);
    // The new list replaces the old one as a whole. A failure while reading the UIDs empties the
    // list, whereas a failed payload read above leaves the old list as it was.
    std::lock_guard<std::mutex> lock(self->m_watchMutex);
    if (st == StatusCode::Ok)
        self->m_watched.swap(watched);
    else
        self->m_watched.clear();
}

void DebugServerConnection::PushItemData(std::uint32_t uid) {
    {
        std::lock_guard<std::mutex> lock(m_watchMutex);
        if (!m_push || m_watched.count(uid) == 0) return;
        // Inserted before the two checks below so that the change is remembered. During a stall it
        // stays pending until a later change starts the chain again.
        m_pushPending.insert(uid);
        if (m_pushInFlight) return;  // sent when the push in flight is done
        // A client that stopped reading costs the worker one bounded write
        // per stall period, not one per change.
        if (Sorn_Sys::TimeInMilliseconds() < m_stalledUntil) return;
        m_pushInFlight = true;
    }
    // The stream is opened on the worker: the publisher's thread never waits
    // for a client here.
    PostNextPush();
}

// Call this without m_watchMutex: a job that cannot be posted runs its drop function, which locks
// it. That function must clear m_pushInFlight, or no later change could start a push.
void DebugServerConnection::PostNextPush() {
    PostJob(MakeJob(
        this, [this] { StartNextPush(); },
        [this] {
            std::lock_guard<std::mutex> lock(m_watchMutex);
            m_pushInFlight = false;
            m_pushPending.clear();
        }));
}

void DebugServerConnection::StartNextPush() {
    std::uint32_t uid = 0;
    {
        std::lock_guard<std::mutex> lock(m_watchMutex);
        if (m_pushPending.empty()) {
            m_pushInFlight = false;
            return;
        }
        uid = *m_pushPending.begin();
        // Removed before the data is pulled, so a change to the same UID during the pull is queued
        // again and not lost.
        m_pushPending.erase(m_pushPending.begin());
    }
    DebugServerEndpoint* endpoint = TakeEndpointUse();
    Sorn_IStreamOut1_1* reply = nullptr;
    if (endpoint) {
        std::uint8_t payload[4];
        PutU32(payload, uid);
        reply = OpenReply(*this, MT_DebugItemData, payload, kDebugWaitBoundMs);
    }
    if (!reply) {
        if (endpoint) endpoint->ReleaseUse();
        PushDone(false);
        return;
    }
    // The connection stays alive until the push is done.
    if (!AddUse()) {
        // PullItemData has not taken the reply yet, so it must be released here.
        reply->Release(reply);
        endpoint->ReleaseUse();
        PushDone(false);
        return;
    }
    // The function runs once, whether the callback ran or the job was dropped. PushDone comes
    // first because it still needs the members that the use keeps alive.
    endpoint->PullItemData(uid, reply, [this](bool stuck) {
        PushDone(stuck);
        ReleaseUse();
    });
    endpoint->ReleaseUse();
}

void DebugServerConnection::PushDone(bool stuck) {
    {
        std::lock_guard<std::mutex> lock(m_watchMutex);
        if (stuck) m_stalledUntil = Sorn_Sys::TimeInMilliseconds() + kPushStallMs;
        // Ending the chain also forgets the pending UIDs; they are pushed only if they change
        // again.
        if (m_pushPending.empty() || IsClosed() || stuck) {
            m_pushInFlight = false;
            m_pushPending.clear();
            return;
        }
    }
    PostNextPush();
}

}  // namespace Sorn_Interfaces
