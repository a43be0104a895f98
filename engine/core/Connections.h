// The engine core's view of its connections: what it calls on an
// application's or a device's connection, and on the program that counts
// connections. The engine program adapts these onto the client interface
// library's tables (device client, output stream, application client); tests
// and sorn-play put recording fakes behind them. The core never sees a C table.
//
// Status values are the public ones: 1000 is success.
#pragma once

#include <cstdint>

namespace Sorn_Engine_ns {

inline constexpr int kStatusOk = 1000;
inline constexpr int kStatusNotConnected = 2005;  // the peer has gone

// One open outgoing message to a device (an output stream of the library).
class DeviceCommandStream {
public:
    // Hands the message over at once; the time-out is not waited on.
    virtual int Send(std::uint32_t timeoutMs) = 0;
    // Discards the message.
    virtual int Cancel(std::uint32_t timeoutMs) = 0;
    // Gives the stream back; a message neither sent nor cancelled is lost.
    virtual void Release() = 0;

protected:
    ~DeviceCommandStream() = default;
};

// A device driver's connection (the library's device client).
class DeviceConnection {
public:
    // Opens an outgoing device-command message. The library waits for a free
    // stream; the core asks for at most `waitMs` (see doc/design/EngineCore.md),
    // since it calls this while holding the engine mutex.
    virtual int BeginCommand(DeviceCommandStream** stream, std::uint32_t waitMs) = 0;
    // Writes `length` bytes into the open message; `written` gets the count.
    virtual int Write(DeviceCommandStream* stream, const void* data, std::uint32_t length,
                      std::uint32_t* written, std::uint32_t timeoutMs) = 0;
    // Drops the connection-lost callback and the script handler.
    virtual void ClearCallbacks() = 0;
    // Gives the connection back (the library's slot 0).
    virtual void Release() = 0;

protected:
    ~DeviceConnection() = default;
};

// An application's connection (the library's application client).
class ApplicationConnection {
public:
    // Drops the connection-lost callback and the seven request handlers.
    virtual void ClearCallbacks() = 0;
    virtual void Release() = 0;

protected:
    ~ApplicationConnection() = default;
};

// The program's count of application connections: told when an application
// source goes, so that the idle stop can start.
class ConnectionCounter {
public:
    virtual void ConnectionRemoved() = 0;

protected:
    ~ConnectionCounter() = default;
};

}  // namespace Sorn_Engine_ns
