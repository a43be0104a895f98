#include "interfaces/EngineClient.h"

#include "general/TimeOutManager.h"
#include "interfaces/DeviceCommandStream.h"
#include "interfaces/Framing.h"
#include "interfaces/InfoObject.h"
#include "interfaces/Thunk.h"

namespace Sorn_Interfaces {

EngineClient* EngineClient::Create(std::uint16_t engine, std::uint16_t space, std::uint64_t epoch,
                                   const std::string& listName, const std::string& listVersion,
                                   General::TimeOutManager& timeout) {
    return new EngineClient(engine, space, epoch, listName, listVersion, timeout);
}

EngineClient::EngineClient(std::uint16_t engine, std::uint16_t space, std::uint64_t epoch,
                           const std::string& listName, const std::string& listVersion,
                           General::TimeOutManager& timeout)
    : InterfaceObject(StatusForm::V1_0) {
    AttachClient();
    if (Info()) Info()->SetOwnIdentity("EngineClient", listName.c_str(), listVersion.c_str());
    m_table.Release = Thunk<&EngineClient::Release, Sorn_IEngineClient1_1>;
    // Info() can be null, and the table then carries a null Info entry.
    m_table.Info = Info() ? Info()->Table() : nullptr;
    m_table.SendScript = Thunk<&EngineClient::SendScript, Sorn_IEngineClient1_1>;
    m_table.BeginScript = Thunk<&EngineClient::BeginScript, Sorn_IEngineClient1_1>;
    m_table.Write = Thunk<&EngineClient::Write, Sorn_IEngineClient1_1>;
    m_table.SetTime = Thunk<&EngineClient::SetTime, Sorn_IEngineClient1_1>;
    m_table.GetTime = Thunk<&EngineClient::GetTime, Sorn_IEngineClient1_1>;
    m_table.GetEndOfTime = Thunk<&EngineClient::GetEndOfTime, Sorn_IEngineClient1_1>;
    m_table.Freeze = Thunk<&EngineClient::Freeze, Sorn_IEngineClient1_1>;
    m_table.Unfreeze = Thunk<&EngineClient::Unfreeze, Sorn_IEngineClient1_1>;
    m_table.Suspend = Thunk<&EngineClient::Suspend, Sorn_IEngineClient1_1>;
    m_table.Resume = Thunk<&EngineClient::Resume, Sorn_IEngineClient1_1>;
    m_table.Reserved12 = Thunk<&EngineClient::Reserved12, Sorn_IEngineClient1_1>;
    PublishTable(&m_table);

    if (GetStatus() == StatusCode::Ok) ConnectInitiating(CK_EngineClient, CK_Client, engine, timeout.GetTimeLeft());
    // The time left is read anew for each step, so all of them share one budget: of 1000 ms, a
    // connect that takes 300 leaves 700 for this wait and the hello.
    if (GetStatus() == StatusCode::Ok) WaitConnected(timeout.GetTimeLeft());
    if (GetStatus() == StatusCode::Ok) {
        // The hello: the application client's Accept learns space and epoch from it.
        std::uint8_t hello[10];
        // Space fills bytes 0 and 1, epoch bytes 2 to 9. EngineList packs its request to the
        // router the same way under the same message type.
        PutU16(hello, space);
        PutU64(hello + 2, epoch);
        const StatusCode st = SendAndClose(*this, MT_EngineRequest, hello, timeout);
        // SendAndClose reports by return value, so its failure must be copied into the object.
        // Otherwise dispatch would be enabled below and the creator would see Ok.
        if (st != StatusCode::Ok) SetStatus(st);
    }
    if (GetStatus() == StatusCode::Ok) EnableDispatch();
    EndConstruction();
}

void EngineClient::Release() { Close(); }

Sorn_TStatus1 EngineClient::SendScript(const char* text, std::uint32_t length, std::uint64_t time,
                                       Sorn_TBool absolute, std::uint32_t timeoutMs) {
    // The budget starts before the guard, so time spent there counts against the caller's limit.
    General::TimeOutManager timeout(timeoutMs);
    UseGuard use(*this);
    if (!use) return Sorn_Status_NotAvailable;
    // Checked before the pointer: an empty script succeeds without sending anything, even when
    // text is null.
    if (length == 0) return Sorn_Status_OK;
    if (!text) return Sorn_Status_InvalidParameters;
    std::uint8_t payload[9];
    PutU64(payload, time);
    // The flag follows the eight time bytes and is reduced to 0 or 1, whatever nonzero value the
    // caller passes.
    payload[8] = absolute ? 1 : 0;
    StatusCode st(StatusCode::Ok);
    // The stream stays open after the nine payload bytes because the script text follows them in
    // the same message.
    IIPCStream* writer = SendMessage(*this, st, MT_Script, payload, timeout);
    if (!writer) return ToPublic(st);
    std::uint32_t written = 0;
    st = WriteExtra(writer, text, length, written, timeout.GetTimeLeft());
    // A short write can come back as Ok. With 60 of 100 bytes written the status becomes
    // DataFault, which also selects the failing form of Close below.
    if (st == StatusCode::Ok && written != length) st = StatusCode::DataFault;
    // A script cut short must not reach the engine looking whole.
    writer->Close(st != StatusCode::Ok);
    return ToPublic(st);
}

Sorn_TStatus1 EngineClient::BeginScript(Sorn_IStreamOut1_1** stream, std::uint64_t time, Sorn_TBool absolute) {
    UseGuard use(*this);
    if (!use) return Sorn_Status_NotAvailable;
    if (!stream) return Sorn_Status_InvalidParameters;
    *stream = nullptr;
    // This entry has no time-out parameter, so a fixed budget applies.
    General::TimeOutManager timeout(kFixedMs);
    std::uint8_t payload[9];
    PutU64(payload, time);
    payload[8] = absolute ? 1 : 0;
    StatusCode st(StatusCode::Ok);
    // The same message as in SendScript, but without its text: the caller adds that through Write
    // on the returned stream. On failure the caller's pointer is already null.
    IIPCStream* writer = SendMessage(*this, st, MT_Script, payload, timeout);
    if (!writer) return ToPublic(st);
    *stream = OutStream::Create(writer, Form(), st);
    return ToPublic(st);
}

Sorn_TStatus1 EngineClient::Write(Sorn_IStreamOut1_1* stream, const void* data, std::uint32_t length,
                                  std::uint32_t* written, std::uint32_t timeoutMs) {
    // Cleared before the guard, so that a refused call also reports zero bytes.
    if (written) *written = 0;
    UseGuard use(*this);
    if (!use) return Sorn_Status_NotAvailable;
    return ToPublic(WriteToStream(stream, data, length, written, timeoutMs));
}

Sorn_TStatus1 EngineClient::SetTime(std::uint64_t time, std::uint32_t timeoutMs) {
    General::TimeOutManager timeout(timeoutMs);
    UseGuard use(*this);
    if (!use) return Sorn_Status_NotAvailable;
    std::uint8_t payload[8];
    PutU64(payload, time);
    return ToPublic(SendAndClose(*this, MT_SetTime, payload, timeout));
}

Sorn_TStatus1 EngineClient::AskTime(std::uint32_t request, std::uint32_t answer, std::uint64_t* time,
                                    std::uint32_t timeoutMs) {
    General::TimeOutManager timeout(timeoutMs);
    UseGuard use(*this);
    if (!use) return Sorn_Status_NotAvailable;
    if (!time) return Sorn_Status_InvalidParameters;
    *time = 0;
    Waiter reply(*this, {answer}, 8, timeout);
    const std::uint8_t ask = 0;
    StatusCode st = reply.Ready();
    if (st == StatusCode::Ok) st = SendAndClose(*this, request, &ask, timeout);
    if (st != StatusCode::Ok) return ToPublic(st);
    st = reply.Wait();
    if (st != StatusCode::Ok) return ToPublic(st);
    *time = GetU64(reply.Payload());
    return Sorn_Status_OK;
}

Sorn_TStatus1 EngineClient::GetTime(std::uint64_t* time, std::uint32_t timeoutMs) {
    return AskTime(MT_GetTime, MT_Time, time, timeoutMs);
}

Sorn_TStatus1 EngineClient::GetEndOfTime(std::uint64_t* time, std::uint32_t timeoutMs) {
    return AskTime(MT_GetEndOfTime, MT_EndOfTime, time, timeoutMs);
}

// Each pair of opposite calls shares one message type and differs in this byte: Freeze sends
// MT_Freeze with 1, Unfreeze sends it with 0. No answer is awaited, so success tells only that the
// message was sent.
Sorn_TStatus1 EngineClient::SendSwitch(std::uint32_t type, std::uint8_t on, std::uint32_t timeoutMs) {
    General::TimeOutManager timeout(timeoutMs);
    UseGuard use(*this);
    if (!use) return Sorn_Status_NotAvailable;
    return ToPublic(SendAndClose(*this, type, &on, timeout));
}

}  // namespace Sorn_Interfaces
