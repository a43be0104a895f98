#include "interfaces/Framing.h"

#include "platform/ThisCommSystem.h"

#include <cstring>
#include <thread>
#include <vector>

namespace Sorn_Interfaces {

// The overloads without a size argument take it from here for writing as well as for reading, so
// changing an entry changes both what is sent and what is accepted. A type that falls to 0 is sent
// as a bare header.
std::uint16_t PayloadSizeOf(std::uint32_t type) {
    switch (type) {
        case MT_EngineRequest: return 10;
        case MT_Script: return 9;
        case MT_SetTime: return 8;
        case MT_GetTime: return 1;
        case MT_Time: return 8;
        case MT_EndOfTime: return 8;
        case MT_GetEndOfTime: return 1;
        case MT_Freeze: return 1;
        case MT_Suspend: return 1;
        case MT_SetSpeed: return 4;
        case MT_Connect: return 3;
        case MT_EngineAvailable: return 2;
        case MT_EngineUnavailable: return 2;
        case MT_EngineReady: return 1;
        case MT_DeviceCommand: return 1;
        case MT_FindEngine: return 2;
        case MT_AddService: return 256;
        case MT_RemoveService: return 256;
        case MT_DebugServerQuery: return 4;
        case MT_DebugServerList: return 2;
        case MT_DebugGetItemList: return 1;
        case MT_DebugItemList: return 1;
        case MT_DebugItemListChanged: return 1;
        case MT_DebugGetWatchList: return 1;
        case MT_DebugWatchList: return 1;
        case MT_DebugSetWatchList: return 1;
        case MT_DebugGetItemData: return 4;
        case MT_DebugItemData: return 4;
        case MT_DebugEnablePush: return 1;
        case MT_Info: return 768;
        case MT_ControlHostQuery: return 1;
        case MT_ControlHostList: return 2;
        case MT_ControlHostData: return 1;
        case MT_ControlHostAnnounce: return 1;
        default: return 0;
    }
}

void PutU16(std::uint8_t* at, std::uint16_t v) {
    at[0] = static_cast<std::uint8_t>(v);
    at[1] = static_cast<std::uint8_t>(v >> 8);
}
std::uint16_t GetU16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] | (at[1] << 8)); }
void PutU64(std::uint8_t* at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// Starts at the highest byte, so that each shift moves the earlier ones up and at[0] ends lowest.
// The bytes 08 02 followed by six zeros give 0x0208, which is 520.
std::uint64_t GetU64(const std::uint8_t* at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | at[i];
    return v;
}

// Layout: source at 0, destination at 2, type at 4 to 7, payload size at 8, reserved at 10. The
// reserved field is written as 0 whatever the struct holds, while DecodeHeader hands on what it
// finds there.
void EncodeHeader(const IPCMessageHeader& h, std::uint8_t out[12]) {
    PutU16(out, h.Src);
    PutU16(out + 2, h.Dst);
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(h.MsgType >> (8 * i));
    PutU16(out + 8, h.PayloadSize);
    PutU16(out + 10, 0);
}

IPCMessageHeader DecodeHeader(const std::uint8_t in[12]) {
    IPCMessageHeader h;
    h.Src = GetU16(in);
    h.Dst = GetU16(in + 2);
    // Each byte is widened before the shift: as a plain int, a top byte of 0x80 or more shifted by
    // 24 would reach the sign bit.
    h.MsgType = static_cast<std::uint32_t>(in[4]) | (static_cast<std::uint32_t>(in[5]) << 8) |
                (static_cast<std::uint32_t>(in[6]) << 16) | (static_cast<std::uint32_t>(in[7]) << 24);
    h.PayloadSize = GetU16(in + 8);
    h.Reserved = GetU16(in + 10);
    return h;
}

StatusCode WriteAll(IIPCStream* stream, const void* data, std::uint32_t length, std::uint32_t timeoutMs) {
    // Goes in as the wanted length and comes back as the count moved, which is what tells a
    // complete write from one that was cut off. Stopped with fewer bytes stays a failure.
    std::uint32_t n = length;
    const StatusCode st = stream->Transfer(const_cast<void*>(data), n, timeoutMs);
    // A quick reader may take the last bytes and release its end before the
    // write returns: every byte is in, so the write succeeded.
    if (st == StatusCode::Stopped && n == length) return StatusCode(StatusCode::Ok);
    return st;
}

IIPCStream* SendMessage(InterfaceObject& object, StatusCode& status, std::uint32_t type, const void* payload,
                        std::uint16_t size, General::TimeOutManager& timeout) {
    IIPComms* client = object.Client();
    if (!client) {
        status = StatusCode(StatusCode::InternalError);
        return nullptr;
    }
    // Read once, so that the writer and the header's destination name the same peer even if the
    // client's peer changes meanwhile.
    const std::uint16_t peer = client->GetPeerId();
    IIPCStream* stream = client->OpenWriter(peer, timeout.GetTimeLeft());
    if (!stream) {
        status = StatusCode(StatusCode::TimeOut);
        return nullptr;
    }
    // A writer that is not null can still stand for a missing connection, so this test comes
    // before any transfer.
    if (IsIPCWriterNotConnected(stream)) {
        status = StatusCode(StatusCode::NotConnected);
        return nullptr;
    }
    IPCMessageHeader h;
    h.Src = client->GetModuleId();
    h.Dst = peer;
    h.MsgType = type;
    h.PayloadSize = size;
    // Header and payload go in one transfer: the same bytes on the stream,
    // one wake of the reader instead of two.
    std::uint8_t small[12 + 1024];
    std::vector<std::uint8_t> large;
    std::uint8_t* bytes = small;
    // Payloads up to 1024 bytes stay on the stack: MT_Info takes 12 + 768 = 780 of the 1036 bytes.
    // The largest 16-bit size, 65535, makes 65547 bytes, which is why the sum is formed in 32
    // bits.
    if (size > 1024) {
        large.resize(12u + size);
        bytes = large.data();
    }
    EncodeHeader(h, bytes);
    // With size 0 the payload pointer is not touched, so it may be null.
    if (size != 0) std::memcpy(bytes + 12, payload, size);
    const StatusCode st = WriteAll(stream, bytes, 12u + size, timeout.GetTimeLeft());
    if (st != StatusCode::Ok) {
        // A message that failed partway is closed with true, unlike the false with which
        // SendAndClose delivers a complete one.
        stream->Close(true);
        status = st;
        return nullptr;
    }
    status = StatusCode(StatusCode::Ok);
    return stream;
}

IIPCStream* SendMessage(InterfaceObject& object, StatusCode& status, std::uint32_t type, const void* payload,
                        General::TimeOutManager& timeout) {
    return SendMessage(object, status, type, payload, PayloadSizeOf(type), timeout);
}

// The status is that of the sending step alone; on failure SendMessage returns null and there is
// no stream left to close here.
StatusCode SendAndClose(InterfaceObject& object, std::uint32_t type, const void* payload, std::uint16_t size,
                        General::TimeOutManager& timeout) {
    StatusCode st(StatusCode::InternalError);
    IIPCStream* stream = SendMessage(object, st, type, payload, size, timeout);
    if (stream) stream->Close(false);
    return st;
}

StatusCode SendAndClose(InterfaceObject& object, std::uint32_t type, const void* payload,
                        General::TimeOutManager& timeout) {
    return SendAndClose(object, type, payload, PayloadSizeOf(type), timeout);
}

StatusCode ReadPayload(const IPCMessageHeader& header, IIPCStream* stream, std::uint32_t type, std::uint16_t size,
                       void* destination) {
    if (header.MsgType != type || header.PayloadSize != size) return StatusCode(StatusCode::InvalidParameters);
    if (size == 0) return StatusCode(StatusCode::Ok);
    std::uint32_t n = size;
    // Being told that more data follows counts as success, since extra data may stand behind the
    // payload. The transfer has its own fixed limit and does not draw on the request's budget.
    const StatusCode st = stream->Transfer(destination, n, kFixedMs);
    if (st != StatusCode::Ok && st != StatusCode::MoreDataAvailable) return st;
    if (n != size) return StatusCode(StatusCode::IncompatibleVersion);  // 11: a short payload
    return StatusCode(StatusCode::Ok);
}

StatusCode ReadPayload(const IPCMessageHeader& header, IIPCStream* stream, std::uint32_t type, void* destination) {
    return ReadPayload(header, stream, type, PayloadSizeOf(type), destination);
}

StatusCode WriteExtra(IIPCStream* stream, const void* data, std::uint32_t length, std::uint32_t& written,
                      std::uint32_t timeoutMs) {
    written = 0;
    if (!stream) return StatusCode(StatusCode::NotConnected);
    const StatusCode st = WriteAll(stream, data, length, timeoutMs);
    // All or nothing: after a failed write the count stays 0, even if some bytes had already gone
    // out.
    if (st == StatusCode::Ok) written = length;
    return st;
}

StatusCode ReadExtra(IIPCStream* stream, void* buffer, std::uint32_t size, std::uint32_t& read,
                     std::uint32_t timeoutMs) {
    read = 0;
    if (!stream) return StatusCode(StatusCode::NotConnected);
    std::uint32_t n = size;
    const StatusCode st = stream->Transfer(buffer, n, timeoutMs);
    // Set whatever the status is, so a caller also learns how much arrived before a failure.
    read = n;
    return st;
}

// --- waiter ------------------------------------------------------------------------

Waiter::Waiter(InterfaceObject& owner, std::initializer_list<std::uint32_t> types, std::uint16_t size,
               General::TimeOutManager& timeout, bool keepStream)
    : m_owner(owner), m_types(types), m_timeout(timeout), m_readTimeout(timeout), m_keep(keepStream),
      m_payload(size) {
    m_owner.AddWaiter(this);
    // Another request awaiting one of these types goes first; its reply
    // would be told from ours by nothing.
    m_claimed = m_owner.ClaimReplyTypes(m_types, m_timeout);
    const StatusCode status = m_owner.GetStatus();
    if (status != StatusCode::Ok) {
        Abort(status);  // no reply can come any more
        return;
    }
    if (!m_claimed) {
        Abort(StatusCode(StatusCode::TimeOut));  // its turn did not come in time
        return;
    }
    for (std::uint32_t t : m_types) m_owner.RegisterHandler(t, &Waiter::OnReply, this);
    // The caller will read its object's streams (see Wait): from before the
    // request goes, the receive thread leaves them to it, so that the reply
    // wakes only the caller even when it comes before the caller waits.
    IIPComms* client = m_owner.Client();
    const std::uint16_t own = client ? client->GetModuleId() : 0;
    if (own != 0 && m_owner.IsDispatching() && ThisCommSystem::BeginSoleWait(own)) m_sole = own;
}

// Clearing the field makes repeated calls harmless; Wait and the destructor both call this, and a
// claim is ended once.
void Waiter::EndSole() {
    if (m_sole != 0) ThisCommSystem::EndSoleWait(m_sole);
    m_sole = 0;
}

Waiter::~Waiter() {
    EndSole();
    m_event.Signal();
    for (std::uint32_t t : m_types) m_owner.RemoveHandler(t, this);
    m_owner.RemoveWaiter(this);
    if (m_claimed) m_owner.ReleaseReplyTypes(m_types);
    if (m_stream) m_stream->Close(false);
}

StatusCode Waiter::Ready() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_done ? m_status : StatusCode(StatusCode::Ok);
}

void Waiter::OnReply(const IPCMessageHeader* header, IIPCStream* stream, void* context) {
    auto* self = static_cast<Waiter*>(context);
    {
        // The lock covers only this test. The read below may take up to kFixedMs, and Abort and
        // Wait need the mutex in the meantime.
        std::lock_guard<std::mutex> lock(self->m_mutex);
        if (self->m_done) {  // one reply per waiter; a second is closed unread
            stream->Close(false);
            return;
        }
    }
    // The type is fixed by the registration; the size is the peer's word and
    // is checked before any field is read.
    const StatusCode st = ReadPayload(*header, stream, header->MsgType,
                                      static_cast<std::uint16_t>(self->m_payload.size()), self->m_payload.data());
    bool keep = false;
    {
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_reply = *header;
        self->m_status = st;
        self->m_done = true;
        // The stream is kept only after a good read; with a wrong size or a failed transfer it is
        // closed here even if the caller asked for it.
        if (st == StatusCode::Ok && self->m_keep) {
            self->m_stream = stream;
            keep = true;
        }
    }
    if (!keep) stream->Close(false);
    self->Wake();
}

void Waiter::Wake() {
    // Two ways of sleeping need two wake-ups: the event for a caller waiting on it, and CancelWait
    // for one blocked in WaitForReader. If the reply was handled on the caller's own thread, no
    // cancel is needed, as its loop sees m_done on the next pass.
    m_event.Signal();
    bool cancel;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        cancel = m_receiving && std::this_thread::get_id() != m_caller;
    }
    // The caller may be reading its object's streams itself.
    if (cancel && m_owner.Client()) m_owner.Client()->CancelWait();
}

void Waiter::Abort(StatusCode status) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The first outcome stands: a close that comes after the reply does not replace its
        // status.
        if (m_done) return;
        m_done = true;
        m_status = status;
    }
    Wake();
}

StatusCode Waiter::Wait() {
    // While the object's messages are delivered as they come, the caller
    // reads its object's incoming streams itself, beside the receive thread:
    // the reply then reaches the caller without a second thread's wake.
    IIPComms* client = m_owner.Client();
    bool receive = client && client->GetModuleId() != 0 && m_owner.IsDispatching();
    // The claim is kept only if this call will really read the streams of the module claimed at
    // construction. Otherwise it is given back, because the receive thread leaves those streams
    // alone while it lasts.
    if (!receive || client->GetModuleId() != m_sole) EndSole();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Published before the first look at m_done. An outcome that came earlier is seen by that
        // look, and one that comes later finds m_receiving set and cancels the read.
        m_receiving = receive;
        m_caller = std::this_thread::get_id();
    }
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_done) break;
        }
        // The budget is shared with the send: if 300 of 1000 ms went there, about 700 are left for
        // the reply.
        const std::uint32_t left = m_timeout.GetTimeLeft();
        if (left == 0) break;
        if (receive) {
            const std::uint16_t own = client->GetModuleId();
            IIPCStream* stream = own ? client->WaitForReader(own, left) : nullptr;
            if (stream) {
                std::uint8_t raw[12];
                std::uint32_t n = sizeof raw;
                const StatusCode st = stream->Transfer(raw, n, m_timeout.GetTimeLeft());
                // More data is the normal answer here, as the payload follows the 12 header bytes.
                // Whatever message arrives is queued to the owner, not just the awaited reply, and
                // the stream is not touched here afterwards. An incomplete header is closed with
                // true.
                if ((st == StatusCode::Ok || st == StatusCode::MoreDataAvailable) && n == sizeof raw)
                    m_owner.QueueIncoming(DecodeHeader(raw), stream);
                else
                    stream->Close(true);
            } else if (client->GetModuleId() == 0) {
                receive = false;  // the client let go of its module: wait for the event
                EndSole();
                std::lock_guard<std::mutex> lock(m_mutex);
                m_receiving = false;
            }
            // No stream although the module is still there: a cancel or the end of the time. The
            // top of the loop tells which.
            continue;
        }
        if (m_event.Wait(left) != Sorn_Sys::WaitEvent::WE_SIGNALLED) break;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_receiving = false;
    }
    EndSole();  // what comes from here on is the receive thread's
    // Done before the final look at m_done, so that a reply already being handled can still count
    // instead of turning into a timeout. The mutex must not be held here, because a running
    // handler needs it to finish.
    for (std::uint32_t t : m_types) m_owner.RemoveHandler(t, this);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_done) {
        m_done = true;  // a late reply is closed unread
        m_status = StatusCode(StatusCode::TimeOut);
    }
    return m_status;
}

IIPCStream* Waiter::TakeStream() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Emptying the field passes ownership on: the destructor no longer closes the stream, and a
    // second call gives null, as does a reply that was not kept.
    IIPCStream* s = m_stream;
    m_stream = nullptr;
    return s;
}

}  // namespace Sorn_Interfaces
