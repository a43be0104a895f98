/*
 * Shares two receive steps between connected objects: waiting for the peer's first message, and
 * checking a message's payload before its body is wrapped as a stream.
 */
#include "interfaces/internal/ClientCommon.h"

#include "general/TimeOutManager.h"
#include "interfaces/Framing.h"

#include <cstring>

namespace Sorn_Interfaces {

StatusCode AwaitHello(InterfaceObject& object, std::uint32_t type, std::uint16_t size, std::uint8_t* payload,
                      General::TimeOutManager& timeout) {
    // The waiter exists before dispatch is enabled, or a hello that is already there could slip
    // past it.
    Waiter hello(object, {type}, size, timeout);
    object.EnableDispatch();
    const StatusCode st = hello.Wait();
    if (st != StatusCode::Ok) {
        object.SetStatus(st);
        return st;
    }
    std::memcpy(payload, hello.Payload(), size);
    return st;
}

Sorn_IStreamIn1_1* TakeBody(InterfaceObject& object, const IPCMessageHeader& header, IIPCStream* stream,
                            std::uint32_t type, std::uint16_t size, std::uint8_t* payload) {
    // Null means the stream is already closed, so the caller must not close it.
    if (ReadPayload(header, stream, type, size, payload) != StatusCode::Ok) {
        stream->Close(false);
        return nullptr;
    }
    StatusCode st(StatusCode::Ok);
    return InStream::Create(stream, object.Form(), st);  // closes the stream on failure
}

}  // namespace Sorn_Interfaces
