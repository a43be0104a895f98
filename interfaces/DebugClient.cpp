#include "interfaces/DebugClient.h"

#include "general/TimeOutManager.h"
#include "interfaces/DebugServerEndpoint.h"
#include "interfaces/DeviceCommandStream.h"
#include "interfaces/Framing.h"
#include "interfaces/InfoObject.h"
#include "interfaces/Thunk.h"
#include "interfaces/internal/ClientCommon.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace Sorn_Interfaces {

namespace {

// Reads until `size` bytes are in or the stream ends (or fails); the
// status of the last transfer, the bytes in `got`.
StatusCode ReadWhole(const Sorn_IStreamIn1_1* stream, std::uint8_t* buffer, std::uint32_t size, std::uint32_t& got,
                     General::TimeOutManager& timeout) {
    got = 0;
    StatusCode st(StatusCode::Ok);
    // One transfer may bring less than asked, so only MoreDataAvailable keeps the loop going. A
    // stream that ends early leaves `got` below `size`, so callers must count from `got` and not
    // from the status.
    while (got < size) {
        std::uint32_t read = 0;
        st = ReadFromStream(stream, buffer + got, size - got, &read, timeout.GetTimeLeft());
        got += read;
        if (st != StatusCode::MoreDataAvailable) break;
        // Time running out ends the loop only when the last transfer brought nothing; bytes that
        // arrive right at the deadline are still counted.
        if (read == 0 && timeout.GetTimeLeft() == 0) {
            st = StatusCode::TimeOut;
            break;
        }
    }
    return st;
}

}  // namespace

DebugClient* DebugClient::Create(std::uint16_t server, DebugClientList* list) {
    return new DebugClient(server, list);
}

// The start time is taken before connecting, so the list can age the handshake from it. The table
// is complete before it is published, and the handlers are registered before the connection
// starts, so that an early message finds them. The outcome is dealt with in OnConnected or
// OnConnectFailed.
DebugClient::DebugClient(std::uint16_t server, DebugClientList* list)
    : InterfaceObject(StatusForm::V1_1), m_server(server), m_started(DebugClientList::Now()), m_list(list) {
    AttachClient();
    if (Info()) Info()->SetOwnIdentity("DebugClient", list->Name().c_str(), list->Version().c_str());
    m_table.Release = Thunk<&DebugClient::Release, Sorn_IDebugClient1_1>;
    m_table.Start = Thunk<&DebugClient::Start, Sorn_IDebugClient1_1>;
    m_table.Info = Info() ? Info()->Table() : nullptr;
    m_table.SetCallbacks = Thunk<&DebugClient::SetCallbacks, Sorn_IDebugClient1_1>;
    m_table.GetItemList = Thunk<&DebugClient::GetItemList, Sorn_IDebugClient1_1>;
    m_table.ReadItemList = Thunk<&DebugClient::ReadItemList, Sorn_IDebugClient1_1>;
    m_table.RequestItemData = Thunk<&DebugClient::RequestItemData, Sorn_IDebugClient1_1>;
    m_table.Read = Thunk<&DebugClient::Read, Sorn_IDebugClient1_1>;
    m_table.GetWatchList = Thunk<&DebugClient::GetWatchList, Sorn_IDebugClient1_1>;
    m_table.ReadUIDs = Thunk<&DebugClient::ReadUIDs, Sorn_IDebugClient1_1>;
    m_table.BeginWatchList = Thunk<&DebugClient::BeginWatchList, Sorn_IDebugClient1_1>;
    m_table.WriteUIDs = Thunk<&DebugClient::WriteUIDs, Sorn_IDebugClient1_1>;
    m_table.EnableDataPush = Thunk<&DebugClient::EnableDataPush, Sorn_IDebugClient1_1>;
    m_table.DisableDataPush = Thunk<&DebugClient::DisableDataPush, Sorn_IDebugClient1_1>;
    PublishTable(&m_table);
    // In the list's map from the start (keyed by its own module), so that a
    // list released meanwhile always finds (and lets go of) it.
    if (GetStatus() == StatusCode::Ok && !list->Join(Client() ? Client()->GetModuleId() : 0, this)) {
        // Join refuses once the list has closed its map. Dropping the pointer keeps Close from
        // going back to that list, and the Cancelled status skips the connection below.
        DetachList();
        SetStatus(StatusCode::Cancelled);
    }
    if (GetStatus() == StatusCode::Ok) {
        RegisterHandler(MT_DebugItemData, &DebugClient::OnItemData, this);
        RegisterHandler(MT_DebugItemListChanged, &DebugClient::OnItemListChanged, this);
        ConnectInitiating(CK_DebugClient, CK_DebugServer, server, kFixedMs);
    }
    EndConstruction();
}

// The list calls this while holding its map mutex, so the lock order is map mutex, then
// m_listMutex. Never call Join or Leave with m_listMutex held, or the two sides can deadlock.
void DebugClient::DetachList() {
    std::lock_guard<std::mutex> lock(m_listMutex);
    m_list = nullptr;
}

// The use is taken under the same mutex that DetachList needs, so the list can't be forgotten
// between the check and AddUse. A non-null result must be matched by ReleaseUse; null means that
// the list is detached or refused the use.
DebugClientList* DebugClient::TakeListUse() {
    std::lock_guard<std::mutex> lock(m_listMutex);
    if (m_list && m_list->AddUse()) return m_list;
    return nullptr;
}

void DebugClient::OnConnected() {
    // Set first, so that a new announcement of this server counts the client as live however old
    // its handshake is.
    m_handshakeDone = true;
    DebugClientList* list = TakeListUse();
    if (!list) {
        // The list was released while this client connected.
        SetStatus(StatusCode::Cancelled);
        InterfaceObject::OnConnected();
        Close();
        return;
    }
    InterfaceObject::OnConnected();
    list->Deliver(this);
    list->ReleaseUse();
    // Delivery starts with Start.
}

// Closing also leaves the list's map, so the next announcement of this server can make a new
// client at once instead of waiting for this one to grow stale.
void DebugClient::OnConnectFailed(StatusCode status) {
    InterfaceObject::OnConnectFailed(status);
    Close();
}

// Leaves the map under the same key that the constructor joined with, then forgets the list. A
// repeated call finds no list and takes the other branch, so the map is left only once.
void DebugClient::Close() {
    if (DebugClientList* list = TakeListUse()) {
        list->Leave(Client() ? Client()->GetModuleId() : 0, this);
        DetachList();
        list->ReleaseUse();
    } else {
        DetachList();
    }
    m_callbacks.Clear();
    InterfaceObject::Close();
}

void DebugClient::Release() {
    // Close merely clears the callbacks; a release through the table goes through the waiting form
    // first.
    m_callbacks.ClearAndWait();
    Close();
}

// The timeout is ignored. Callbacks should be set before this call, since a message dispatched
// without one has nobody to go to.
Sorn_TStatus1 DebugClient::Start(std::uint32_t) {
    UseGuard use(*this);
    if (!use) return Sorn_Status_NotAvailable;
    EnableDispatch();
    return Sorn_Status_OK;
}

// All four values are replaced together, so passing null for one function turns that callback off
// even if it was set before.
void DebugClient::SetCallbacks(Sorn_TItemDataCallback1_1 data, void* dataContext,
                               Sorn_TItemListChangedCallback1_1 listChanged, void* listChangedContext) {
    UseGuard use(*this);
    if (!use) return;
    m_callbacks.Set(Callbacks{data, dataContext, listChanged, listChangedContext});
}

Sorn_TStatus1 DebugClient::AskForStream(std::uint32_t type, std::uint32_t replyType, Sorn_IStreamIn1_1** stream,
                                        General::TimeOutManager& timeout) {
    Waiter reply(*this, {replyType}, 1, timeout, true);
    const std::uint8_t none = 0;
    StatusCode st = reply.Ready();
    if (st == StatusCode::Ok) st = SendAndClose(*this, type, &none, timeout);
    if (st == StatusCode::Ok) st = reply.Wait();
    if (st != StatusCode::Ok) return ToPublic(st);
    IIPCStream* body = reply.TakeStream();
    if (!body) return ToPublic(StatusCode::DataFault);
    *stream = InStream::Create(body, Form(), st);  // closes the stream on failure
    return ToPublic(st);
}

// Hands out a pair for ReadItemList: the stream of entries and an empty result list that will own
// their names. Both outputs are cleared before the use check, so a closed client leaves them null.
Sorn_TStatus1 DebugClient::GetItemList(Sorn_IStreamIn1_1** stream, Sorn_IResultList1_1** names,
                                       std::uint32_t timeoutMs) {
    General::TimeOutManager timeout(timeoutMs);
    if (!stream || !names) return Sorn_Status_InvalidParameters;
    *stream = nullptr;
    *names = nullptr;
    UseGuard use(*this);
    if (!use) return Sorn_Status_NotAvailable;
    const Sorn_TStatus1 st = AskForStream(MT_DebugGetItemList, MT_DebugItemList, stream, timeout);
    if (st != Sorn_Status_OK) return st;
    ResultList* list = nullptr;
    try {
        list = ResultList::Create();
    } catch (...) {
    }
    // A throw and a null from Create end up here alike. The stream already made is released, so
    // the caller never holds one without the other.
    if (!list) {
        (*stream)->Release(*stream);
        *stream = nullptr;
        return Sorn_Status_InsufficientMemory;
    }
    *names = list->Table();
    return Sorn_Status_OK;
}

// Reads up to `capacity` whole entries and converts them to records. A capacity of 0 succeeds
// without touching the stream, and `count` is zeroed before any check can fail.
Sorn_TStatus1 DebugClient::ReadItemList(Sorn_IStreamIn1_1* stream, Sorn_IResultList1_1* names,
                                        Sorn_TDebugItemInfo1_1* records, std::uint32_t capacity,
                                        std::uint32_t* count, std::uint32_t timeoutMs) {
    if (count) *count = 0;
    if (!stream || !names || !records) return Sorn_Status_InvalidParameters;
    UseGuard use(*this);
    if (!use) return Sorn_Status_NotAvailable;
    if (capacity == 0) return Sorn_Status_OK;
    // The pin keeps the result list alive while names are stored in it; the guard object below
    // gives it back on each way out, including a throw from the buffer allocation.
    ResultList* list = ResultList::Pin(names);
    if (!list) return Sorn_Status_InvalidParameters;
    struct Unpin {
        ResultList* l;
        ~Unpin() { l->ReleaseUse(); }
    } unpin{list};
    // Computed in 64 bits, since capacity times entry size can pass 32 bits. The cap is a multiple
    // of 40: 107374182 * 40 = 4294967280, which still fits the 32-bit size.
    const std::uint64_t want = std::uint64_t(capacity) * sizeof(DebugItemEntry);
    const auto size = static_cast<std::uint32_t>(std::min<std::uint64_t>(want, 0xFFFFFFF0u / 40 * 40));
    std::vector<std::uint8_t> buffer(size);
    General::TimeOutManager timeout(timeoutMs);
    std::uint32_t got = 0;
    const StatusCode st = ReadWhole(stream, buffer.data(), size, got, timeout);
    // The division drops an entry that arrived only in part; its bytes are already consumed from
    // the stream.
    const std::uint32_t n = got / sizeof(DebugItemEntry);
    // Record 0 from the last entry read, record n-1 from the first.
    for (std::uint32_t i = 0; i < n; ++i) {
        DebugItemEntry e;
        // With n = 3, record 0 comes from entry 2 and record 2 from entry 0.
        std::memcpy(&e, buffer.data() + std::size_t(n - 1 - i) * sizeof e, sizeof e);
        Sorn_TDebugItemInfo1_1& r = records[i];
        // The record only points at the name, so it must not be used after the result list is
        // cleared or released.
        r.pcName = list->Store(e.name);
        r.uType = e.type;
        r.uUID = GetU32(e.uid);
        r.uParentUID = GetU32(e.parent);
    }
    if (count) *count = n;
    // The status is that of the last transfer, so records up to `count` are filled even when it
    // isn't Ok.
    return ToPublic(st);
}

// Returns once the request is sent, without waiting for the data; item data messages reach the
// caller through OnItemData and the data callback.
Sorn_TStatus1 DebugClient::RequestItemData(std::uint32_t uid, std::uint32_t timeoutMs) {
    General::TimeOutManager timeout(timeoutMs);
    UseGuard use(*this);
    if (!use) return Sorn_Status_NotAvailable;
    std::uint8_t payload[4];
    PutU32(payload, uid);
    return ToPublic(SendAndClose(*this, MT_DebugGetItemData, payload, timeout));
}

Sorn_TStatus1 DebugClient::Read(Sorn_IStreamIn1_1* stream, void* buffer, std::uint32_t size, std::uint32_t* read,
                                std::uint32_t timeoutMs) {
    if (read) *read = 0;
    if (!stream || !buffer) return Sorn_Status_InvalidParameters;
    UseGuard use(*this);
    if (!use) return Sorn_Status_NotAvailable;
    // A single transfer with no loop, unlike ReadItemList, so the caller has to check `read` and
    // call again for the rest.
    return ToPublic(ReadFromStream(stream, buffer, size, read, timeoutMs));
}

// The stream handed out is meant for ReadUIDs, which decodes it into numbers.
Sorn_TStatus1 DebugClient::GetWatchList(Sorn_IStreamIn1_1** stream, std::uint32_t timeoutMs) {
    General::TimeOutManager timeout(timeoutMs);
    if (!stream) return Sorn_Status_InvalidParameters;
    *stream = nullptr;
    UseGuard use(*this);
    if (!use) return Sorn_Status_NotAvailable;
    return AskForStream(MT_DebugGetWatchList, MT_DebugWatchList, stream, timeout);
}

Sorn_TStatus1 DebugClient::ReadUIDs(Sorn_IStreamIn1_1* stream, std::uint32_t* uids, std::uint32_t capacity,
                                    std::uint32_t* count, std::uint32_t timeoutMs) {
    if (count) *count = 0;
    if (!stream || !uids) return Sorn_Status_InvalidParameters;
    UseGuard use(*this);
    if (!use) return Sorn_Status_NotAvailable;
    if (capacity == 0) return Sorn_Status_OK;
    // The cap is a multiple of 4, so even the largest buffer holds whole UIDs: 4294967280 / 4 =
    // 1073741820.
    const auto size = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t(capacity) * 4, 0xFFFFFFF0u));
    std::vector<std::uint8_t> buffer(size);
    General::TimeOutManager timeout(timeoutMs);
    std::uint32_t got = 0;
    const StatusCode st = ReadWhole(stream, buffer.data(), size, got, timeout);
    // Only whole UIDs count: 10 bytes give n = 2 and the last 2 bytes are dropped.
    const std::uint32_t n = got / 4;
    for (std::uint32_t i = 0; i < n; ++i) uids[i] = GetU32(buffer.data() + 4 * i);
    if (count) *count = n;
    return ToPublic(st);
}

// Sends the message but leaves its stream open, wrapped for the caller, who appends the list with
// WriteUIDs. There is no timeout parameter, so the fixed one applies to the send.
Sorn_TStatus1 DebugClient::BeginWatchList(Sorn_IStreamOut1_1** stream) {
    if (!stream) return Sorn_Status_InvalidParameters;
    *stream = nullptr;
    UseGuard use(*this);
    if (!use) return Sorn_Status_NotAvailable;
    General::TimeOutManager timeout(kFixedMs);
    const std::uint8_t none = 0;
    StatusCode st(StatusCode::Ok);
    IIPCStream* writer = SendMessage(*this, st, MT_DebugSetWatchList, &none, timeout);
    if (!writer) return ToPublic(st);
    *stream = OutStream::Create(writer, Form(), st);
    return ToPublic(st);
}

Sorn_TStatus1 DebugClient::WriteUIDs(Sorn_IStreamOut1_1* stream, const std::uint32_t* uids, std::uint32_t count,
                                     std::uint32_t* written, std::uint32_t timeoutMs) {
    if (written) *written = 0;
    // A null array is accepted when `count` is 0, which then succeeds without writing.
    if (!stream || (!uids && count != 0)) return Sorn_Status_InvalidParameters;
    UseGuard use(*this);
    if (!use) return Sorn_Status_NotAvailable;
    if (count == 0) return Sorn_Status_OK;
    // Keeps count * 4 within 32 bits: the largest count let through is 1073741823, or 4294967292
    // bytes.
    if (count > 0xFFFFFFFFu / 4) return Sorn_Status_InvalidParameters;
    std::vector<std::uint8_t> bytes(std::size_t(count) * 4);
    for (std::uint32_t i = 0; i < count; ++i) PutU32(bytes.data() + 4 * i, uids[i]);
    return ToPublic(WriteToStream(stream, bytes.data(), count * 4, written, timeoutMs));
}

// Both push entries come here; they differ only in the single payload byte, 1 for on and 0 for
// off.
Sorn_TStatus1 DebugClient::SetPush(std::uint8_t on, std::uint32_t timeoutMs) {
    General::TimeOutManager timeout(timeoutMs);
    UseGuard use(*this);
    if (!use) return Sorn_Status_NotAvailable;
    return ToPublic(SendAndClose(*this, MT_DebugEnablePush, &on, timeout));
}

Sorn_TStatus1 DebugClient::EnableDataPush(std::uint32_t timeoutMs) { return SetPush(1, timeoutMs); }
Sorn_TStatus1 DebugClient::DisableDataPush(std::uint32_t timeoutMs) { return SetPush(0, timeoutMs); }

void DebugClient::OnItemData(const IPCMessageHeader* header, IIPCStream* stream, void* context) {
    auto* self = static_cast<DebugClient*>(context);
    std::uint8_t payload[4] = {};
    Sorn_IStreamIn1_1* data = TakeBody(*self, *header, stream, MT_DebugItemData, sizeof payload, payload);
    if (!data) return;
    const std::uint32_t uid = GetU32(payload);
    // The UID is captured by value because the payload buffer is gone when this handler returns.
    // The result tells PostBody whether a callback was there to get the stream.
    PostBody(*self, data, [self, uid](Sorn_IStreamIn1_1* s) {
        return self->m_callbacks.Run([&](const Callbacks& c) {
            if (!c.data) return false;
            c.data(uid, s, c.dataContext);
            return true;
        });
    });
}

void DebugClient::OnItemListChanged(const IPCMessageHeader* header, IIPCStream* stream, void* context) {
    auto* self = static_cast<DebugClient*>(context);
    std::uint8_t none = 0;
    const StatusCode st = ReadPayload(*header, stream, MT_DebugItemListChanged, &none);
    // This message carries nothing to hand on, so the stream is closed here whether or not the
    // payload was good, and the job needs no stream.
    stream->Close(false);
    if (st != StatusCode::Ok) return;
    self->PostJob(MakeJob(self, [self] {
        self->m_callbacks.Run([](const Callbacks& c) {
            if (!c.listChanged) return false;
            c.listChanged(c.listChangedContext);
            return true;
        });
    }));
}

}  // namespace Sorn_Interfaces
