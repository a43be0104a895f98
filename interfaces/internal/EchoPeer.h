// For the library's multi-process tests and benchmark: two peer objects built
// only from the object base and the framing. An EchoEndpoint answers every
// connect of an engine client with an EchoPeer, which answers each MT_GetTime
// with MT_Time 42 and each MT_Script with MT_Time {u32 text length, u32 FNV-1a
// of the text}. An EchoClient is the initiating side.
#pragma once

#include "interfaces/Framing.h"
#include "interfaces/InfoObject.h"
#include "interfaces/InterfaceObject.h"
#include "interfaces/internal/TestPattern.h"

#include <cstdint>
#include <vector>

namespace interfaces_internal {

using namespace Sorn_Interfaces;

// Needs no outside owner: EchoEndpoint creates it with new and keeps no pointer, so the peer
// closes itself when its connect fails. The static handlers get the object back through the
// context pointer given to RegisterHandler.
class EchoPeer final : public InterfaceObject {
public:
    explicit EchoPeer(std::uint16_t initiator) {
        AttachClient();
        if (Info()) Info()->SetOwnIdentity("EchoPeer", "echo", "1.0");
        // Both handlers are registered before connecting, so they are in place when OnConnected
        // switches delivery on.
        RegisterHandler(MT_GetTime, &EchoPeer::OnGetTime, this);
        RegisterHandler(MT_Script, &EchoPeer::OnScript, this);
        if (GetStatus() == StatusCode::Ok) ConnectAccepting(CK_Client, initiator);
        EndConstruction();
    }
    void OnConnected() override {
        InterfaceObject::OnConnected();
        EnableDispatch();
    }
    // Covers a connect that fails after construction; a failure already visible in the status
    // after construction is handled by EchoEndpoint::OnConnect.
    void OnConnectFailed(StatusCode s) override {
        InterfaceObject::OnConnectFailed(s);
        Close();
    }

private:
    // The send result is dropped, so a failed reply shows only on the client's side, where the
    // wait for MT_Time does not succeed.
    void Reply(std::uint64_t value) {
        std::uint8_t payload[8];
        Sorn_Interfaces::PutU64(payload, value);
        General::TimeOutManager timeout(kFixedMs);
        SendAndClose(*this, MT_Time, payload, timeout);
    }
    static void OnGetTime(const IPCMessageHeader* h, IIPCStream* s, void* c) {
        std::uint8_t b = 0;
        const StatusCode st = ReadPayload(*h, s, MT_GetTime, &b);
        s->Close(false);
        if (st == StatusCode::Ok) static_cast<EchoPeer*>(c)->Reply(42);
    }
    static void OnScript(const IPCMessageHeader* h, IIPCStream* s, void* c) {
        std::uint8_t payload[9];
        StatusCode st = ReadPayload(*h, s, MT_Script, payload);
        std::vector<std::uint8_t> text;
        std::uint8_t buf[16384];
        // MoreDataAvailable means another round, Ok means the text is complete. Bytes are appended
        // before the status is tested, so the last piece is kept. Any other status ends the loop
        // and no reply is sent.
        while (st == StatusCode::Ok || st == StatusCode::MoreDataAvailable) {
            std::uint32_t got = 0;
            st = ReadExtra(s, buf, sizeof buf, got, kFixedMs);
            text.insert(text.end(), buf, buf + got);
            if (st == StatusCode::Ok) break;
        }
        s->Close(false);
        // The hash fills the high 32 bits and the length the low 32. An empty text gives
        // 0x811C9DC500000000: the FNV-1a start value over length 0.
        if (st == StatusCode::Ok)
            static_cast<EchoPeer*>(c)->Reply((static_cast<std::uint64_t>(Fnv1a(text)) << 32) | text.size());
    }
};

// Stays unconnected itself and only turns connect messages into peers, so delivery is switched on
// in the constructor, after the handler is registered.
class EchoEndpoint final : public InterfaceObject {
public:
    EchoEndpoint() {
        AttachClient();
        RegisterHandler(MT_Connect, &EchoEndpoint::OnConnect, this);
        EnableDispatch();
        EndConstruction();
    }
    std::uint16_t ModuleId() { return Client() ? Client()->GetModuleId() : 0; }

private:
    // Byte 0 is the connecting side's kind, bytes 1 and 2 its module id, which the new peer
    // connects back to. A malformed message or another kind is dropped without an answer.
    static void OnConnect(const IPCMessageHeader* h, IIPCStream* s, void*) {
        std::uint8_t payload[3];
        const StatusCode st = ReadPayload(*h, s, MT_Connect, payload);
        s->Close(false);
        if (st != StatusCode::Ok || payload[0] != CK_EngineClient) return;
        auto* peer = new EchoPeer(Sorn_Interfaces::GetU16(payload + 1));
        if (peer->GetStatus() != StatusCode::Ok) peer->Close();
    }
};

// The constructor connects and waits, each step running only while the status is Ok, so callers
// must check GetStatus afterwards. timeoutMs is passed whole to both connect steps, not shared
// between them.
class EchoClient final : public InterfaceObject {
public:
    EchoClient(std::uint16_t endpoint, std::uint32_t timeoutMs) {
        AttachClient();
        if (Info()) Info()->SetOwnIdentity("EchoClient", "test", "1.0");
        if (GetStatus() == StatusCode::Ok) ConnectInitiating(CK_EngineClient, CK_Client, endpoint, timeoutMs);
        if (GetStatus() == StatusCode::Ok) WaitConnected(timeoutMs);
        if (GetStatus() == StatusCode::Ok) EnableDispatch();
        EndConstruction();
    }

    // One request and its reply.
    StatusCode GetTime(std::uint64_t& value, std::uint32_t timeoutMs) {
        UseGuard use(*this);
        if (!use) return StatusCode(StatusCode::NotAvailable);
        General::TimeOutManager timeout(timeoutMs);
        // The waiter exists before the request goes out, so a quick reply cannot slip past.
        // Sending and waiting share one timeout, and value is written only on success.
        Waiter reply(*this, {MT_Time}, 8, timeout);
        const std::uint8_t none = 0;
        StatusCode st = SendAndClose(*this, MT_GetTime, &none, timeout);
        if (st == StatusCode::Ok) st = reply.Wait();
        if (st == StatusCode::Ok) value = Sorn_Interfaces::GetU64(reply.Payload());
        return st;
    }

    // A script of any length; the answer is {length, FNV-1a} as the peer read it.
    StatusCode SendScript(const std::vector<std::uint8_t>& text, std::uint64_t& answer, std::uint32_t timeoutMs) {
        UseGuard use(*this);
        if (!use) return StatusCode(StatusCode::NotAvailable);
        General::TimeOutManager timeout(timeoutMs);
        Waiter reply(*this, {MT_Time}, 8, timeout);
        std::uint8_t payload[9] = {};
        StatusCode st(StatusCode::Ok);
        IIPCStream* s = SendMessage(*this, st, MT_Script, payload, timeout);
        if (!s) return st;
        std::uint32_t written = 0;
        // The text follows the fixed payload on the same open stream, within whatever time is
        // left.
        st = WriteExtra(s, text.data(), static_cast<std::uint32_t>(text.size()), written, timeout.GetTimeLeft());
        // A failed write abandons the stream, so that a cut text is not passed off as complete.
        // Closing comes before the wait because the peer replies only after reading to the end.
        s->Close(st != StatusCode::Ok);
        if (st == StatusCode::Ok) st = reply.Wait();
        if (st == StatusCode::Ok) answer = Sorn_Interfaces::GetU64(reply.Payload());
        return st;
    }
};

}  // namespace interfaces_internal
