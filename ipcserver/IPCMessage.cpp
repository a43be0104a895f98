/*
 * Builds, reads and writes messages that travel as a 12-byte little-endian header, a payload whose
 * size the header announces, and extra data that runs to the end of the stream. The factories and
 * Make functions shape a message through MakeType; IPCWrite then opens a stream on the message's
 * Connection and sends the parts in order, and Read takes them back in the same order. Payload and
 * extra data share one sizing rule, Resize. Header.PayloadSize has to follow the payload's real
 * size, because IPCWrite refuses a message where the two differ.
 */
#include "ipcserver/IPCMessage.h"

#include "platform/Deadline.h"

#include <algorithm>
#include <cstring>

namespace {

// The header has no field for the size of the extra data, so Read asks for it in steps of this
// size until the stream ends.
constexpr std::uint32_t kExtraStep = 1024;
// A message up to this size is written with one transfer.
constexpr std::uint32_t kOneTransferBytes = 256;

// Resizes one owned buffer by the record's rule.
template <typename Size>
void Resize(std::unique_ptr<std::uint8_t[]>& buffer, Size& capacity, Size& used, Size size) {
    // A buffer is reused while the new size lies between half its capacity and all of it: with
    // capacity 1024, a size of 512 stays and 511 moves to a smaller buffer. When a reused buffer
    // grows again, the bytes past the old size hold earlier contents, not zeros. Size 0 goes on to
    // free the buffer.
    if (size <= capacity && size >= capacity / 2 && size != 0) {
        used = size;
        return;
    }
    std::unique_ptr<std::uint8_t[]> fresh;
    if (size) {
        // Allocating before any member changes leaves buffer, capacity and size as they were if
        // new throws. The parentheses zero the bytes that the copy below does not reach.
        fresh.reset(new std::uint8_t[size]());
        if (buffer) std::memcpy(fresh.get(), buffer.get(), std::min(size, used));
    }
    buffer = std::move(fresh);
    capacity = size;
    used = size;
}

}  // namespace

// The type is a plain byte and may hold a value outside this list; such a value gets MR_None.
ModuleRole RoleOfConnectionType(std::uint8_t type) {
    switch (type) {
        case CT_EngineServer: return MR_Engine;
        case CT_DeviceList: return MR_DeviceList;
        case CT_EngineList: return MR_Application;
        case CT_DebugServerEndpoint: return MR_DebugServer;
        case CT_DebugClientList: return MR_DebugClientList;
        case CT_ControlHostList: return MR_ControlHostList;
        case CT_ControlHostServer: return MR_ControlHostServer;
        case CT_ServiceControl: return MR_ServiceControl;
        default: return MR_None;
    }
}

// Low byte first whatever the host's byte order, and without any alignment need: 0x1234 becomes 34
// 12.
void PutU16(std::uint8_t* at, std::uint16_t v) {
    at[0] = static_cast<std::uint8_t>(v & 0xFF);
    at[1] = static_cast<std::uint8_t>(v >> 8);
}

std::uint16_t GetU16(const std::uint8_t* at) {
    return static_cast<std::uint16_t>(at[0] | (at[1] << 8));
}

void PutU64(std::uint8_t* at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint64_t GetU64(const std::uint8_t* at) {
    std::uint64_t v = 0;
    // Starts at the highest byte, so that each shift makes room for the next lower one and at[0]
    // ends up lowest.
    for (int i = 7; i >= 0; --i) v = (v << 8) | at[i];
    return v;
}

void IPCMessageHeader::Encode(std::uint8_t out[kWireSize]) const {
    PutU16(out, Src);
    PutU16(out + 2, Dst);
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(MsgType >> (8 * i));
    PutU16(out + 8, PayloadSize);
    PutU16(out + 10, Reserved);
}

IPCMessageHeader IPCMessageHeader::Decode(const std::uint8_t in[kWireSize]) {
    IPCMessageHeader h;
    h.Src = GetU16(in);
    h.Dst = GetU16(in + 2);
    // The casts matter: a byte promotes to signed int, and shifting 0x80 or more left by 24 would
    // not fit there.
    h.MsgType = static_cast<std::uint32_t>(in[4]) | (static_cast<std::uint32_t>(in[5]) << 8) |
                (static_cast<std::uint32_t>(in[6]) << 16) | (static_cast<std::uint32_t>(in[7]) << 24);
    h.PayloadSize = GetU16(in + 8);
    h.Reserved = GetU16(in + 10);
    return h;
}

// Assignment leaves Status alone, so a copy starts with Ok and not with the source's last result.
IPCMessage::IPCMessage(const IPCMessage& other) : Status(StatusCode::Ok) { *this = other; }

IPCMessage& IPCMessage::operator=(const IPCMessage& other) {
    if (this == &other) return *this;
    Connection = other.Connection;
    Header = other.Header;
    // Clear also zeroes Header.PayloadSize, which was just copied; the line before the return sets
    // it again from the copied payload.
    Clear();
    if (other.m_payloadSize) {
        m_payload.reset(new std::uint8_t[other.m_payloadSize]);
        std::memcpy(m_payload.get(), other.m_payload.get(), other.m_payloadSize);
        m_payloadCapacity = m_payloadSize = other.m_payloadSize;
    }
    if (other.m_extraSize) {
        m_extra.reset(new std::uint8_t[other.m_extraSize]);
        std::memcpy(m_extra.get(), other.m_extra.get(), other.m_extraSize);
        m_extraCapacity = m_extraSize = other.m_extraSize;
    }
    Header.PayloadSize = m_payloadSize;
    return *this;
}

IPCMessage::~IPCMessage() = default;

IPCMessage IPCMessage::EngineRequest(std::uint16_t space, std::uint64_t epoch) {
    IPCMessage m;
    // Ten bytes: the space in the first two, the epoch in the eight after them.
    m.MakeType(MT_EngineRequest, 10, 0, false);
    PutU16(m.Payload(), space);
    PutU64(m.Payload() + 2, epoch);
    return m;
}

IPCMessage IPCMessage::EngineAvailable(std::uint16_t space) {
    IPCMessage m;
    m.MakeType(MT_EngineAvailable, 2, 0, false);
    PutU16(m.Payload(), space);
    return m;
}

IPCMessage IPCMessage::EngineReady() {
    IPCMessage m;
    m.MakeType(MT_EngineReady, 1, 0, false);
    return m;
}

void IPCMessage::SetPayloadSize(std::uint16_t size) {
    Resize(m_payload, m_payloadCapacity, m_payloadSize, size);
    Header.PayloadSize = m_payloadSize;
}

void IPCMessage::SetExtraSize(std::uint32_t size) { Resize(m_extra, m_extraCapacity, m_extraSize, size); }

void IPCMessage::Clear() {
    m_payload.reset();
    m_extra.reset();
    m_payloadCapacity = m_payloadSize = 0;
    m_extraCapacity = m_extraSize = 0;
    Header.PayloadSize = 0;
}

void IPCMessage::MakeEmpty() {
    Clear();
    Header = IPCMessageHeader{};
}

// A payload shorter than two bytes gives 0, which a caller cannot tell from a stored 0.
std::uint16_t IPCMessage::FirstU16() const { return m_payloadSize >= 2 ? GetU16(m_payload.get()) : 0; }

// Src, Dst, Reserved and Connection stay as they were, so a received message can be turned into
// another type. With keepPayload, up to two leading payload bytes survive: an EngineRequest for
// space 7 starts with 07 00, and MakeEngineUnavailable leaves exactly these two bytes as its
// payload.
void IPCMessage::MakeType(std::uint32_t type, std::uint16_t payload, std::uint32_t extra, bool keepPayload) {
    std::uint8_t kept[2] = {0, 0};
    const std::uint16_t keep = keepPayload ? std::min<std::uint16_t>(m_payloadSize, 2) : 0;
    // Must come before Clear, which frees the buffer these bytes live in.
    if (keep) std::memcpy(kept, m_payload.get(), keep);
    Clear();
    Header.MsgType = type;
    SetPayloadSize(payload);
    if (payload) std::memset(m_payload.get(), 0, payload);
    if (keep) std::memcpy(m_payload.get(), kept, std::min<std::uint16_t>(keep, payload));
    SetExtraSize(extra);
    if (extra) std::memset(m_extra.get(), 0, extra);
}

void IPCMessage::MakeDebugServerList(std::uint32_t extraSize) { MakeType(MT_DebugServerList, 2, extraSize, false); }
void IPCMessage::MakeControlHostList(std::uint32_t extraSize) { MakeType(MT_ControlHostList, 2, extraSize, false); }
void IPCMessage::MakeRemoveService(std::uint32_t extraSize) { MakeType(MT_RemoveService, 1, extraSize, false); }
void IPCMessage::MakeEngineUnavailable(std::uint32_t extraSize) {
    MakeType(MT_EngineUnavailable, 2, extraSize, true);
}

// Takes over the stream: past the first check it is closed here on success and failure alike, and
// the caller must not touch it again. Ok from Transfer means that the stream has ended,
// MoreDataAvailable that more follows, and this drives every step below.
StatusCode IPCMessage::Read(IIPCStream* stream, std::uint32_t maxExtra, std::uint32_t overallMs) {
    Clear();
    Header = IPCMessageHeader{};
    if (!stream || IsIPCWriterNotConnected(stream)) {
        Status = StatusCode::InvalidParameters;
        return Status;
    }
    Sorn_Sys::Deadline budget(overallMs);
    // One transfer waits at most kReadTransferMs, and never longer than what is left of the
    // overall time.
    auto slice = [&] { return std::min(kReadTransferMs, budget.Remaining()); };
    bool abandon = false;
    StatusCode st;

    std::uint8_t raw[IPCMessageHeader::kWireSize] = {};
    std::uint32_t got = sizeof raw;
    st = stream->Transfer(raw, got, slice());
    if ((st == StatusCode::Ok || st == StatusCode::MoreDataAvailable) && got != sizeof raw) {
        // A short header cannot be told from garbage.
        st = StatusCode::DataFault;
        abandon = true;
    } else if (st == StatusCode::Ok || st == StatusCode::MoreDataAvailable) {
        Header = IPCMessageHeader::Decode(raw);
        const std::uint16_t announced = Header.PayloadSize;
        SetPayloadSize(announced);
        // The header announces a payload but the stream ended with the header. Without a payload,
        // such a stream is a complete message.
        if (announced != 0 && st != StatusCode::MoreDataAvailable) {
            st = StatusCode::InternalError;
            abandon = true;
        } else if (st == StatusCode::MoreDataAvailable) {
            if (announced) {
                std::uint32_t n = announced;
                st = budget.Remaining() ? stream->Transfer(m_payload.get(), n, slice()) : StatusCode(StatusCode::TimeOut);
                // A short payload also ends the MoreDataAvailable state, so the loop for extra
                // data is not entered.
                if ((st == StatusCode::Ok || st == StatusCode::MoreDataAvailable) && n < announced)
                    st = StatusCode::IncompatibleVersion;
            }
            std::uint32_t delivered = 0;
            while (st == StatusCode::MoreDataAvailable) {
                if (budget.Remaining() == 0) {
                    st = StatusCode::TimeOut;
                    abandon = true;
                    break;
                }
                // With maxExtra 2500 the steps are 1024, 1024 and 452, then 0. delivered never
                // passes maxExtra, so the subtraction cannot wrap.
                const std::uint32_t step = std::min(kExtraStep, maxExtra - delivered);
                if (step == 0) {
                    // At the cap: only the stream's end may follow.
                    std::uint8_t probe = 0;
                    // A message that fills the cap exactly is still valid, but its end may not
                    // have been reported yet. One more byte is asked for: Ok with no byte is the
                    // end, a byte or MoreDataAvailable means too much. With maxExtra 0 this is the
                    // first thing the loop does.
                    std::uint32_t n = 1;
                    st = stream->Transfer(&probe, n, slice());
                    if (st == StatusCode::MoreDataAvailable || (st == StatusCode::Ok && n != 0)) {
                        // More extra data than any message to this reader carries.
                        st = StatusCode::DataFault;
                        abandon = true;
                    }
                    break;
                }
                SetExtraSize(delivered + step);
                std::uint32_t n = step;
                st = stream->Transfer(m_extra.get() + delivered, n, slice());
                // A transfer may bring less than the step; the next one continues right behind the
                // bytes that arrived.
                if (st == StatusCode::Ok || st == StatusCode::MoreDataAvailable) delivered += std::min(n, step);
            }
            // Cuts off the unused part of the last step: 300 bytes delivered into 1024 leave an
            // extra size of 300.
            SetExtraSize(delivered);
        }
    }
    stream->Close(abandon);
    // No part of a failed message stays behind, not even its header; Status alone tells what
    // happened.
    if (st != StatusCode::Ok) MakeEmpty();
    Status = st;
    return st;
}

// Header.Dst picks the destination, and Src goes out as the caller set it. The result is also left
// in message.Status.
StatusCode IPCWrite(IPCMessage& message, std::uint32_t timeoutMs) {
    if (!message.Connection || message.Header.PayloadSize != message.PayloadSize()) {
        message.Status = StatusCode::InternalError;
        return message.Status;
    }
    Sorn_Sys::Deadline budget(timeoutMs);
    IIPCStream* stream = message.Connection->OpenWriter(message.Header.Dst, timeoutMs);
    // OpenWriter keeps two failures apart: null is a time-out, the not-connected marker stands for
    // the others. Neither is a stream to close.
    if (!stream) {
        message.Status = StatusCode::TimeOut;
        return message.Status;
    }
    if (IsIPCWriterNotConnected(stream)) {
        message.Status = StatusCode::NotConnected;
        return message.Status;
    }
    // A small message goes as one transfer: each transfer tests the reader's
    // liveness through the kernel and signals the reader, so three of them
    // cost most of a short request's time. The bytes on the stream are the same.
    std::uint8_t small[kOneTransferBytes];
    std::uint8_t* raw = small;
    message.Header.Encode(raw);
    struct Piece {
        std::uint8_t* data;
        std::uint32_t size;
    };
    Piece pieces[] = {{raw, IPCMessageHeader::kWireSize},
                      {message.Payload(), message.PayloadSize()},
                      {message.Extra(), message.ExtraSize()}};
    if (IPCMessageHeader::kWireSize + message.PayloadSize() + message.ExtraSize() <= sizeof small) {
        std::uint32_t at = IPCMessageHeader::kWireSize;
        for (int i = 1; i < 3; ++i) {
            // The header already sits at the start of small, so payload and extra data are
            // appended behind it. Their sizes drop to 0 to make the loop below skip them, and the
            // first piece grows to cover everything: 12 + 100 + 144 = 256 still fits, one byte
            // more goes out in separate pieces.
            if (pieces[i].size) std::memcpy(small + at, pieces[i].data, pieces[i].size);
            at += pieces[i].size;
            pieces[i].size = 0;
        }
        pieces[0].size = at;
    }
    StatusCode st(StatusCode::Ok);
    for (const Piece& p : pieces) {
        if (p.size == 0) continue;
        const std::uint32_t left = budget.Remaining();
        if (left == 0) {
            st = StatusCode::TimeOut;
            break;
        }
        std::uint32_t n = p.size;
        st = stream->Transfer(p.data, n, left);
        // Ok with fewer bytes than asked counts as a time-out, since the message did not go in
        // whole.
        if (st == StatusCode::Ok && n != p.size) st = StatusCode::TimeOut;
        if (st != StatusCode::Ok) break;
    }
    // Anything but full success abandons the stream, so that the reader does not take a partial
    // message for a finished one.
    stream->Close(st != StatusCode::Ok);
    message.Status = st;
    return st;
}
