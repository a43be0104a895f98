// The IPC client library's interfaces: one message is one stream between two
// modules of the communication system. Callers reach the library only through
// the two factories and the virtual operations of the objects they return.
#pragma once

#include "ipcclient/Export.h"
#include "platform/StatusCode.h"

#include <cstddef>
#include <cstdint>
#include <memory>

class ThisCommSystem;

// One element of the module list given to IIPComms::WaitForReader. The list is
// sorted by ascending ModuleId. User belongs to the caller (the connection
// manager keeps the owning interface object there); on a 64-bit build it is
// pointer-sized, so an entry is 16 bytes instead of 8.
struct Module_ID_Entry {
    std::uint16_t ModuleId = 0;
    std::uint16_t Spare = 0;
    void* User = nullptr;
};
static_assert(offsetof(Module_ID_Entry, ModuleId) == 0, "module id comes first");

// One message stream, writer or reader. Close ends it and destroys the object.
class SORN_IPCCLIENT_API IIPCStream {
public:
    // abandon false: deliver a written message / release a read one;
    // abandon true: discard it (the reader sees the stream cancelled).
    // The object is gone afterwards.
    virtual void Close(bool abandon) = 0;

    // Writer: appends `length` bytes from `buffer` (Ok once all are in, also
    // when the reader has already released its end). Reader: reads up to
    // `length` bytes into `buffer` and sets `length` to the count read.
    // Reader results: MoreDataAvailable (1) while more follows, Ok (0) once the
    // writer has ended the stream and everything is read.
    virtual StatusCode Transfer(void* buffer, std::uint32_t& length, std::uint32_t timeoutMs) = 0;

    // The module that writes this stream, as the communication system records
    // it (a writer: its own module). The router checks a message's Src
    // against it, so that no module can speak in another's name.
    virtual std::uint16_t GetWriterModule() = 0;

    // A reader of the router: the writer module and connection type that the
    // stream's writer proved through the kernel (it runs as the router's
    // account or root, and holds that module and this stream's writer side;
    // see IsPrivilegedConnectionType). False when it proved nothing. Ask once
    // the whole message is read, before Close; the answer is used up.
    virtual bool GetProvenWriter(std::uint16_t& module, std::uint8_t& type) {
        module = 0;
        type = 0;
        return false;
    }

protected:
    virtual ~IIPCStream() = default;
};

// The writer value that OpenWriter gives when this object is not connected
// (or the destination module does not live); null means a time-out.
inline constexpr std::uintptr_t kIPCWriterNotConnectedValue = ~std::uintptr_t{0};
inline IIPCStream* IPCWriterNotConnected() noexcept {
    return reinterpret_cast<IIPCStream*>(kIPCWriterNotConnectedValue);
}
inline bool IsIPCWriterNotConnected(const IIPCStream* s) noexcept {
    return reinterpret_cast<std::uintptr_t>(s) == kIPCWriterNotConnectedValue;
}

// The connection types whose role the router grants only to a process that
// proves, through the kernel, that it runs as the router's account or root:
// the engine's server endpoint (1) and service control (13). A client's
// Connect(type, 1, ms) with one of them makes the proof itself, and so does
// every later message of that endpoint to the router; Connect then answers
// NotAvailable when the router refused the proof.
inline constexpr bool IsPrivilegedConnectionType(std::uint8_t type) noexcept { return type == 1 || type == 13; }

// A client or server endpoint: one module of the communication system.
class SORN_IPCCLIENT_API IIPComms {
public:
    // A client for each interface object (its own module, created at once;
    // succeeds while no router runs, Connect then reports NotConnected) or
    // the router's server object (module 1). Null on failure.
    static IIPComms* CreateClient();
    static IIPComms* CreateServer();

    // 1. Destroys the object (disconnecting first when connected).
    virtual void Release() = 0;
    // 2. NotConnected (7) once the connection is gone.
    virtual StatusCode GetStatus() = 0;
    // 3. Own module id (the header's Src); 0 = none yet.
    virtual std::uint16_t GetModuleId() = 0;
    // 4. The connected module (the header's Dst; 1 for list objects).
    virtual std::uint16_t GetPeerId() = 0;
    // 5. A writer stream towards `destination`; null = time-out,
    //    IPCWriterNotConnected() = not connected.
    virtual IIPCStream* OpenWriter(std::uint16_t destination, std::uint32_t timeoutMs) = 0;
    // 6. The oldest incoming stream for any listed module, accepted as that
    //    module, or null (time-out or CancelWait). `count` in: entries; out:
    //    index of the entry served.
    virtual IIPCStream* WaitForReader(const Module_ID_Entry* list, std::uint32_t& count,
                                      std::uint32_t timeoutMs) = 0;
    // 7. The same for one module (the router: module 1, 500 ms).
    virtual IIPCStream* WaitForReader(std::uint16_t module, std::uint32_t timeoutMs) = 0;
    // 8. A pending WaitForReader of this object returns null at once.
    virtual void CancelWait() = 0;
    // 9. The peer receives MT_Connect {u8 type, u16 own module id}. To the
    //    router with a privileged type: the proof comes first (above).
    virtual StatusCode Connect(std::uint8_t type, std::uint16_t module, std::uint32_t timeoutMs) = 0;
    // 10. Binds this object to the peer whose MT_Connect arrived; that peer
    //     then receives MT_Connect in turn.
    virtual StatusCode Accept(std::uint16_t module, std::uint32_t timeoutMs) = 0;
    // 11. Drops the connection; the router receives MT_Disconnected.
    virtual void Disconnect() = 0;

    // Server objects: the communication system they run over, on which the
    // router tests module liveness and drives the stream clean-up. Null for
    // clients (and for transports that have none, such as the test fake).
    virtual ThisCommSystem* GetCommSystem() = 0;

protected:
    virtual ~IIPComms() = default;
};

// RAII holders: a comms object is released, an unclosed stream is abandoned.
struct IPCommsRelease {
    void operator()(IIPComms* c) const noexcept {
        if (c) c->Release();
    }
};
using IPCommsPtr = std::unique_ptr<IIPComms, IPCommsRelease>;

struct IPCStreamAbandon {
    void operator()(IIPCStream* s) const noexcept {
        if (s && !IsIPCWriterNotConnected(s)) s->Close(true);
    }
};
using IPCStreamPtr = std::unique_ptr<IIPCStream, IPCStreamAbandon>;
