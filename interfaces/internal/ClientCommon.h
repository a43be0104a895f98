// What the engine-side clients (application and device clients) and the
// device share: waiting for the peer's hello, and taking a received script
// or command message as an input stream for a callback.
#pragma once

#include "interfaces/InterfaceObject.h"
#include "interfaces/Sorn_Interfaces.h"

#include <cstdint>

namespace General {
class TimeOutManager;
}

namespace Sorn_Interfaces {

// Waits for the hello of `type` (exactly `size` payload bytes, copied to
// `payload`) after switching delivery on, so that a hello queued since the
// handshake is delivered. A failure becomes the object's status.
StatusCode AwaitHello(InterfaceObject& object, std::uint32_t type, std::uint16_t size, std::uint8_t* payload,
                      General::TimeOutManager& timeout);

// Reads the fixed payload of a message that carries extra data (`type`,
// `size` bytes into `payload`) and wraps the stream for its callback. Null
// (and the stream closed) when the payload fails its reader or no stream
// object can be made.
Sorn_IStreamIn1_1* TakeBody(InterfaceObject& object, const IPCMessageHeader& header, IIPCStream* stream,
                            std::uint32_t type, std::uint16_t size, std::uint8_t* payload);

// Posts a job on `object` that runs `deliver(stream)`; `deliver` answers
// whether a callback took the stream. A stream nobody took (no callback, the
// object closed, the job dropped) is released.
template <class Deliver>
void PostBody(InterfaceObject& object, Sorn_IStreamIn1_1* stream, Deliver deliver);

// The script handler of the application and device clients: reads {u64
// time, u8 absolute}, then the script callback (members `script` and
// `scriptContext` of the gate's set) gets the stream on the worker.
template <class Gate>
void HandleScript(InterfaceObject& object, Gate& gate, const IPCMessageHeader& header, IIPCStream* stream);

}  // namespace Sorn_Interfaces

#include "interfaces/DeviceCommandStream.h"
#include "interfaces/Framing.h"
#include "interfaces/Job.h"

template <class Deliver>
void Sorn_Interfaces::PostBody(InterfaceObject& object, Sorn_IStreamIn1_1* stream, Deliver deliver) {
    object.PostJob(MakeJob(
        &object,
        [stream, deliver] {
            if (!deliver(stream)) ReleaseStream(stream);
        },
        [stream] { ReleaseStream(stream); }));
}

template <class Gate>
void Sorn_Interfaces::HandleScript(InterfaceObject& object, Gate& gate, const IPCMessageHeader& header,
                                   IIPCStream* stream) {
    std::uint8_t payload[9] = {};
    Sorn_IStreamIn1_1* script = TakeBody(object, header, stream, MT_Script, sizeof payload, payload);
    if (!script) return;
    const std::uint64_t time = GetU64(payload);
    const Sorn_TBool absolute = payload[8];  // the byte widened to 32 bits
    PostBody(object, script, [&gate, time, absolute](Sorn_IStreamIn1_1* s) {
        return gate.Run([&](const auto& c) {
            if (!c.script) return false;
            c.script(s, time, absolute, c.scriptContext);
            return true;
        });
    });
}
