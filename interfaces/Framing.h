// Message framing: every message the library exchanges is written by a
// sender (header and fixed payload in two transfers), read by a payload
// reader that checks type and size first, and, where a request expects an
// answer, awaited by a Waiter built on the caller's stack before the request
// is sent. Extra data follows the payload and runs to the end of the stream.
#pragma once

#include "general/TimeOutManager.h"
#include "interfaces/InterfaceObject.h"

#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <thread>
#include <vector>

namespace Sorn_Interfaces {

// Payload of MT_Info and the record of every info object: three
// NUL-terminated texts of at most 255 characters.
struct IdentityRecord {
    char name[256];
    char description[256];
    char version[256];
};
static_assert(sizeof(IdentityRecord) == 768, "MT_Info carries 768 bytes");

// Payload handshakes and payload reads use a fixed 5000 ms.
inline constexpr std::uint32_t kFixedMs = 5000;

// The fixed payload size of a message type as senders write it and readers
// expect it; 0 for a type without a fixed size known here.
std::uint16_t PayloadSizeOf(std::uint32_t type);

// 12 little-endian header bytes.
void EncodeHeader(const IPCMessageHeader& header, std::uint8_t out[12]);
IPCMessageHeader DecodeHeader(const std::uint8_t in[12]);
void PutU16(std::uint8_t* at, std::uint16_t v);
std::uint16_t GetU16(const std::uint8_t* at);
void PutU64(std::uint8_t* at, std::uint64_t v);
std::uint64_t GetU64(const std::uint8_t* at);

// Sender: opens a writer towards the object's peer and writes the header
// {own module, peer, type, size} and `size` payload bytes. Returns the open
// writer (status 0), or null with status 16 (no client), 3 (no writer in
// time), 7 (not connected) or the failing transfer's status.
IIPCStream* SendMessage(InterfaceObject& object, StatusCode& status, std::uint32_t type, const void* payload,
                        std::uint16_t size, General::TimeOutManager& timeout);
// The same with PayloadSizeOf(type) bytes.
IIPCStream* SendMessage(InterfaceObject& object, StatusCode& status, std::uint32_t type, const void* payload,
                        General::TimeOutManager& timeout);
// Sends and closes (delivers) a message without extra data.
StatusCode SendAndClose(InterfaceObject& object, std::uint32_t type, const void* payload,
                        General::TimeOutManager& timeout);
StatusCode SendAndClose(InterfaceObject& object, std::uint32_t type, const void* payload, std::uint16_t size,
                        General::TimeOutManager& timeout);

// Payload reader: the header must carry exactly `type` and `size`, else 4 and
// nothing is read. One transfer of `size` bytes with 5000 ms: 0 (or more data
// following) with all bytes -> 0; fewer -> 11; else the transfer's status.
// Never closes the stream.
StatusCode ReadPayload(const IPCMessageHeader& header, IIPCStream* stream, std::uint32_t type, std::uint16_t size,
                       void* destination);
StatusCode ReadPayload(const IPCMessageHeader& header, IIPCStream* stream, std::uint32_t type, void* destination);

// One writer transfer of all `length` bytes. Ok also when the reader took
// them all and released its end before the transfer returned (the
// communication system then answers Stopped).
StatusCode WriteAll(IIPCStream* stream, const void* data, std::uint32_t length, std::uint32_t timeoutMs);

// Extra data: one transfer per call. Writing reports the bytes written;
// reading the bytes read, with status 1 while more follows. A missing stream
// gives 7.
StatusCode WriteExtra(IIPCStream* stream, const void* data, std::uint32_t length, std::uint32_t& written,
                      std::uint32_t timeoutMs);
StatusCode ReadExtra(IIPCStream* stream, void* buffer, std::uint32_t size, std::uint32_t& read,
                     std::uint32_t timeoutMs);

// The awaited reply of one request, built on the caller's stack BEFORE the
// request is sent so that an early reply is not lost:
//
//   Waiter reply(*this, {MT_Time}, 8, timeout);
//   StatusCode st = reply.Ready();                 // our turn came in time
//   if (st == StatusCode::Ok) st = SendAndClose(*this, MT_GetTime, &dummy, timeout);
//   if (st == StatusCode::Ok) st = reply.Wait();   // 0, 3, or the read's status
//   if (st == StatusCode::Ok) time = GetU64(reply.Payload());
//
// Replies carry nothing that names their request, so one object has at most
// one waiter per reply type: a second one waits in its constructor, within
// the request's time, until the first has gone (Ready then says 3 when the
// turn did not come in time). The reply must carry exactly `size` payload
// bytes (else 4). Closing the owner (or its first error) ends the wait at
// once with the owner's status.
// The destructor removes the handler and waits for a handler call still in
// progress, so the waiter may go out of scope on any path.
class Waiter {
public:
    Waiter(InterfaceObject& owner, std::initializer_list<std::uint32_t> types, std::uint16_t size,
           General::TimeOutManager& timeout, bool keepStream = false);
    ~Waiter();
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    // Whether the request may go: 0 once the reply types are ours, 3 when
    // another request held them past the time-out, or the owner's status.
    StatusCode Ready();
    // Waits for the reply within the request's time left; 3 when none came.
    StatusCode Wait();
    const IPCMessageHeader& Reply() const { return m_reply; }
    const std::uint8_t* Payload() const { return m_payload.data(); }
    // The reply's stream when keepStream was asked (extra data follows); the
    // caller then owns it.
    IIPCStream* TakeStream();

private:
    friend class InterfaceObject;
    static void OnReply(const IPCMessageHeader* header, IIPCStream* stream, void* context);
    void Abort(StatusCode status);  // the owner closed or failed
    void Wake();                    // the reply (or an abort) is in

    void EndSole();

    InterfaceObject& m_owner;
    std::vector<std::uint32_t> m_types;
    General::TimeOutManager& m_timeout;     // the caller's (used on its thread only)
    General::TimeOutManager m_readTimeout;  // a copy for the handler's read
    bool m_keep;
    bool m_claimed = false;  // the reply types are this waiter's

    std::mutex m_mutex;
    bool m_done = false;
    StatusCode m_status{StatusCode::TimeOut};
    IPCMessageHeader m_reply{};
    std::vector<std::uint8_t> m_payload;
    IIPCStream* m_stream = nullptr;
    bool m_receiving = false;  // the caller reads the object's streams itself
    std::uint16_t m_sole = 0;  // the module whose streams the caller reads first (0: none)
    std::thread::id m_caller;
    Sorn_Sys::WaitEvent m_event;
};

}  // namespace Sorn_Interfaces
