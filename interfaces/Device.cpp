/*
 * Connects a device to one engine module, passes incoming command streams to a callback and opens
 * script streams in the other direction. The constructor fills the table, connects, sends the
 * space and then enables dispatch; a step that fails leaves its status and the later ones are
 * skipped. A command goes from OnCommand through PostCommand to DeliverCommand, which calls the
 * callback or parks the stream in a single pending slot until SetDataCallback posts it again.
 * Callback, context and slot share one mutex, which is not held while the callback runs.
 */
#include "interfaces/Device.h"

#include "general/TimeOutManager.h"
#include "interfaces/DeviceCommandStream.h"
#include "interfaces/Framing.h"
#include "interfaces/InfoObject.h"
#include "interfaces/Thunk.h"
#include "interfaces/internal/ClientCommon.h"

namespace Sorn_Interfaces {

Device* Device::Create(std::uint16_t engine, std::uint16_t space, const std::string& listName,
                       const std::string& listVersion, General::TimeOutManager& timeout) {
    return new Device(engine, space, listName, listVersion, timeout);
}

Device::Device(std::uint16_t engine, std::uint16_t space, const std::string& listName,
               const std::string& listVersion, General::TimeOutManager& timeout)
    : InterfaceObject(StatusForm::V1_0) {
    AttachClient();
    if (Info()) Info()->SetOwnIdentity("Device", listName.c_str(), listVersion.c_str());
    m_table.Release = Thunk<&Device::Release, Sorn_IDevice1_1>;
    m_table.Info = Info() ? Info()->Table() : nullptr;
    m_table.SetDataCallback = Thunk<&Device::SetDataCallback, Sorn_IDevice1_1>;
    m_table.BeginScript = Thunk<&Device::BeginScript, Sorn_IDevice1_1>;
    m_table.Write = Thunk<&Device::Write, Sorn_IDevice1_1>;
    m_table.Read = Thunk<&Device::Read, Sorn_IDevice1_1>;
    PublishTable(&m_table);
    if (GetStatus() == StatusCode::Ok) {
        // Registered before connecting, so the handler is in place before any command can be
        // dispatched.
        RegisterHandler(MT_DeviceCommand, &Device::OnCommand, this);
        ConnectInitiating(CK_Device, CK_Client, engine, timeout.GetTimeLeft());
    }
    // Connecting, waiting and the hello draw on the same timeout, each getting what the earlier
    // steps left.
    if (GetStatus() == StatusCode::Ok) WaitConnected(timeout.GetTimeLeft());
    if (GetStatus() == StatusCode::Ok) {
        // The hello: the device client's Accept learns the space from it.
        std::uint8_t hello[2];
        PutU16(hello, space);
        const StatusCode st = SendAndClose(*this, MT_FindEngine, hello, timeout);
        if (st != StatusCode::Ok) SetStatus(st);
    }
    if (GetStatus() == StatusCode::Ok) EnableDispatch();
    EndConstruction();
}

void Device::Close() {
    Sorn_IStreamIn1_1* pending = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_dataMutex);
        m_dataCallback = nullptr;
        m_dataContext = nullptr;
        // Taken out of the slot under the lock and released after it, so the stream has one owner
        // at any time.
        pending = m_pending;
        m_pending = nullptr;
    }
    ReleaseStream(pending);
    InterfaceObject::Close();
}

void Device::Release() {
    // Passing null leaves a pending stream in its slot; Close releases it.
    SetDataCallback(nullptr, nullptr);
    Close();
}

void Device::SetDataCallback(Sorn_TDeviceDataCallback1_1 fn, void* context) {
    UseGuard use(*this);
    if (!use) return;
    Sorn_IStreamIn1_1* pending = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_dataMutex);
        m_dataCallback = fn;
        m_dataContext = context;
        if (fn) {
            pending = m_pending;
            m_pending = nullptr;
        }
    }
    // Posted after the lock is dropped, because DeliverCommand takes the same mutex.
    if (pending) PostCommand(pending);
}

void Device::PostCommand(Sorn_IStreamIn1_1* stream) {
    PostBody(*this, stream, [this](Sorn_IStreamIn1_1* s) {
        DeliverCommand(s);
        return true;  // delivered or kept
    });
}

void Device::DeliverCommand(Sorn_IStreamIn1_1* stream) {
    Sorn_TDeviceDataCallback1_1 fn = nullptr;
    void* context = nullptr;
    Sorn_IStreamIn1_1* older = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_dataMutex);
        fn = m_dataCallback;
        context = m_dataContext;
        // Checking the callback and filling the slot under one lock means a callback set at the
        // same moment is either seen here or finds the stream in the slot.
        if (!fn) {
            older = m_pending;  // a newer one replaces it
            m_pending = stream;
        }
    }
    ReleaseStream(older);
    if (!fn) return;
    try {
        fn(stream, context);  // the callback owns the stream now
    } catch (...) {
    }
}

void Device::OnCommand(const IPCMessageHeader* header, IIPCStream* stream, void* context) {
    auto* self = static_cast<Device*>(context);
    std::uint8_t payload[1] = {};
    Sorn_IStreamIn1_1* command = TakeBody(*self, *header, stream, MT_DeviceCommand, sizeof payload, payload);
    if (command) self->PostCommand(command);
}

Sorn_TStatus1 Device::BeginScript(Sorn_IStreamOut1_1** stream) {
    if (!stream) return Sorn_Status_InvalidParameters;
    *stream = nullptr;
    UseGuard use(*this);
    if (!use) return Sorn_Status_NotAvailable;
    General::TimeOutManager timeout(kFixedMs);  // not the caller's
    const std::uint8_t payload[9] = {};        // time 0, not absolute
    StatusCode st(StatusCode::Ok);
    IIPCStream* writer = SendMessage(*this, st, MT_Script, payload, timeout);
    if (!writer) return ToPublic(st);
    *stream = OutStream::Create(writer, Form(), st);
    return ToPublic(st);
}

Sorn_TStatus1 Device::Write(Sorn_IStreamOut1_1* stream, const void* data, std::uint32_t size,
                            std::uint32_t* written, std::uint32_t timeoutMs) {
    // Zeroed before any check, so an early return reports no bytes written.
    if (written) *written = 0;
    if (!stream) return Sorn_Status_InvalidParameters;
    UseGuard use(*this);
    if (!use) return Sorn_Status_NotAvailable;
    return ToPublic(WriteToStream(stream, data, size, written, timeoutMs));
}

Sorn_TStatus1 Device::Read(Sorn_IStreamIn1_1* stream, void* buffer, std::uint32_t size, std::uint32_t* read,
                           std::uint32_t timeoutMs) {
    if (read) *read = 0;
    // A null buffer is accepted when size is 0.
    if (!stream || (!buffer && size)) return Sorn_Status_InvalidParameters;
    UseGuard use(*this);
    if (!use) return Sorn_Status_NotAvailable;
    return ToPublic(ReadFromStream(stream, buffer, size, read, timeoutMs));
}

}  // namespace Sorn_Interfaces
