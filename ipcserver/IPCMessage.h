// The IPC message: a 12-byte header, the payload and optional extra data that
// runs to the end of the stream. One message is one stream of the IPC client
// library; IPCWrite sends a record, IPCMessage::Read receives one.
#pragma once

#include "ipcclient/IPComms.h"
#include "ipcserver/Export.h"
#include "platform/StatusCode.h"

#include <cstdint>
#include <memory>

// Message types.
enum : std::uint32_t {
    MT_EngineRequest = 0x10001,
    MT_Script = 0x10003,
    MT_SetTime = 0x10005,
    MT_GetTime = 0x10006,
    MT_Time = 0x10007,
    MT_EndOfTime = 0x10008,
    MT_GetEndOfTime = 0x10009,
    MT_Freeze = 0x1000a,
    MT_Suspend = 0x1000b,
    MT_SetSpeed = 0x1000c,
    MT_Disconnected = 0x20002,
    MT_Connect = 0x20004,
    MT_AddService = 0x20020,
    MT_RemoveService = 0x20021,
    MT_ServiceRequest3 = 0x20022,
    MT_ServiceRequest4 = 0x20023,
    MT_EngineAvailable = 0x40001,
    MT_EngineUnavailable = 0x40002,
    MT_EngineReady = 0x40003,
    MT_DeviceCommand = 0x80001,
    MT_FindEngine = 0x80002,
    MT_EngineBroadcast = 0x100001,
    MT_DebugServerQuery = 0x200000,
    MT_DebugServerList = 0x200001,
    MT_DebugGetItemList = 0x200002,
    MT_DebugItemList = 0x200003,
    MT_DebugItemListChanged = 0x200004,
    MT_DebugGetWatchList = 0x200005,
    MT_DebugWatchList = 0x200006,
    MT_DebugSetWatchList = 0x200007,
    MT_DebugGetItemData = 0x200008,
    MT_DebugItemData = 0x200009,
    MT_DebugEnablePush = 0x20000b,
    MT_Info = 0x400000,
    MT_ControlHostQuery = 0x800000,
    MT_ControlHostList = 0x800001,
    MT_ControlHostData = 0x800002,
    MT_ControlHostAnnounce = 0x800004,
};

// Byte 0 of the MT_Connect that a list object sends to the router.
enum ConnectionType : std::uint8_t {
    CT_EngineServer = 1,
    CT_DeviceList = 2,
    CT_EngineList = 3,
    CT_DebugServerEndpoint = 4,
    CT_DebugClientList = 5,
    CT_ControlHostList = 10,
    CT_ControlHostServer = 11,
    CT_ServiceControl = 13,
};

// Byte 0 of the MT_Connect that an object sends straight to a peer.
enum ClientKind : std::uint8_t {
    CK_DebugServer = 4,
    CK_Client = 6,
    CK_Device = 7,
    CK_EngineClient = 8,
    CK_DebugClient = 9,
    CK_ControlHost = 12,
};

// What the router knows a module to be; 0 = not registered (1 is never used).
enum ModuleRole : std::uint8_t {
    MR_None = 0,
    MR_Application = 2,
    MR_Engine = 3,
    MR_DeviceList = 4,
    MR_DebugServer = 5,
    MR_DebugClientList = 6,
    MR_ControlHostList = 7,
    MR_ControlHostServer = 8,
    MR_ServiceControl = 9,
};

// The role a connection type registers; MR_None for an unknown type.
SORN_IPCSERVER_API ModuleRole RoleOfConnectionType(std::uint8_t type);

// The module id of the router.
inline constexpr std::uint16_t kRouterModuleId = 1;

// In memory the header is kept as plain fields; on the wire it is always the
// 12 little-endian bytes written by Encode.
struct SORN_IPCSERVER_API IPCMessageHeader {
    std::uint16_t Src = 0;
    std::uint16_t Dst = 0;
    std::uint32_t MsgType = 0;
    std::uint16_t PayloadSize = 0;
    std::uint16_t Reserved = 0;

    static constexpr std::uint32_t kWireSize = 12;
    void Encode(std::uint8_t out[kWireSize]) const;
    static IPCMessageHeader Decode(const std::uint8_t in[kWireSize]);
};

// Little-endian helpers for payloads and extra data (module ids are u16).
SORN_IPCSERVER_API void PutU16(std::uint8_t* at, std::uint16_t v);
SORN_IPCSERVER_API std::uint16_t GetU16(const std::uint8_t* at);
SORN_IPCSERVER_API void PutU64(std::uint8_t* at, std::uint64_t v);
SORN_IPCSERVER_API std::uint64_t GetU64(const std::uint8_t* at);

class SORN_IPCSERVER_API IPCMessage {
public:
    // Per-transfer time-out of a read.
    static constexpr std::uint32_t kReadTransferMs = 1000;

    IPCMessage() = default;
    explicit IPCMessage(IIPComms* connection) : Connection(connection) {}
    IPCMessage(const IPCMessage& other);
    // Copies connection, header, payload and extra data; Status stays.
    IPCMessage& operator=(const IPCMessage& other);
    virtual ~IPCMessage();

    // Typed records: zeroed payloads of the type's size, no extra data.
    static IPCMessage EngineRequest(std::uint16_t space, std::uint64_t epoch);
    static IPCMessage EngineAvailable(std::uint16_t space);
    static IPCMessage EngineReady();

    // Reads one message from `stream` and closes it. `maxExtra` caps the
    // extra data; `overallMs` bounds the whole read, so that a peer that
    // trickles bytes cannot hold the reader. Any result but Ok leaves the
    // record empty.
    StatusCode Read(IIPCStream* stream, std::uint32_t maxExtra = 0xFFFFFFFFu,
                    std::uint32_t overallMs = 0xFFFFFFFFu);

    std::uint16_t PayloadSize() const { return m_payloadSize; }
    std::uint16_t PayloadCapacity() const { return m_payloadCapacity; }
    std::uint8_t* Payload() { return m_payload.get(); }
    const std::uint8_t* Payload() const { return m_payload.get(); }
    // Sizing keeps the buffer when the new size is within the capacity and at
    // least half of it; otherwise the buffer is replaced by one of exactly the
    // new size (none for 0), keeping the leading bytes that fit. The header's
    // PayloadSize follows.
    void SetPayloadSize(std::uint16_t size);

    std::uint32_t ExtraSize() const { return m_extraSize; }
    std::uint32_t ExtraCapacity() const { return m_extraCapacity; }
    std::uint8_t* Extra() { return m_extra.get(); }
    const std::uint8_t* Extra() const { return m_extra.get(); }
    void SetExtraSize(std::uint32_t size);

    // Frees both buffers and zeroes their sizes.
    void Clear();
    // Clear, and zero the header too: the record reads as empty.
    void MakeEmpty();

    // The first u16 of the payload; 0 when the payload is shorter.
    std::uint16_t FirstU16() const;

    // Turn the record into another type. EngineUnavailable keeps the first
    // two payload bytes (the space); the others start zeroed.
    void MakeDebugServerList(std::uint32_t extraSize);
    void MakeControlHostList(std::uint32_t extraSize);
    void MakeRemoveService(std::uint32_t extraSize);
    void MakeEngineUnavailable(std::uint32_t extraSize);

    StatusCode Status = StatusCode(StatusCode::Ok);
    IIPComms* Connection = nullptr;
    IPCMessageHeader Header;

private:
    void MakeType(std::uint32_t type, std::uint16_t payload, std::uint32_t extra, bool keepPayload);

    std::uint32_t m_extraCapacity = 0;
    std::uint32_t m_extraSize = 0;
    std::uint16_t m_payloadCapacity = 0;
    std::uint16_t m_payloadSize = 0;
    std::unique_ptr<std::uint8_t[]> m_payload;
    std::unique_ptr<std::uint8_t[]> m_extra;
};

// Writes one message through message.Connection towards Header.Dst, all
// within one deadline of `timeoutMs`. A transfer that fails abandons the
// stream, so the receiver never takes a cut message for a whole one.
// Results: Ok; InternalError (no connection, or header and payload sizes
// differ); TimeOut (no writer stream, or the deadline passed); NotConnected;
// or the failing transfer's status. The result is kept in message.Status.
SORN_IPCSERVER_API StatusCode IPCWrite(IPCMessage& message, std::uint32_t timeoutMs);
