/*
 * Runs one end of a pipe from handshake to data exchange. The constructor starts the handshake as
 * initiator or acceptor; success leads through OnConnected to HandOver, which queues a job that
 * offers the pipe to its owner's host callback, while failure closes it. Incoming data is
 * dispatched only after Start. The owner is held as a table pointer under m_pointerMutex and
 * looked up at each use, so a pipe can outlive its list or server.
 */
#include "interfaces/ControlHostPipe.h"

#include "interfaces/ControlHostList.h"
#include "interfaces/ControlHostServer.h"
#include "interfaces/DeviceCommandStream.h"
#include "interfaces/Framing.h"
#include "interfaces/InfoObject.h"
#include "interfaces/Thunk.h"
#include "interfaces/internal/ClientCommon.h"
#include "interfaces/internal/Sleep.h"

namespace Sorn_Interfaces {

// The two factories pair the controller flag with the matching owner type, which the constructor's
// casts from void* rely on.
ControlHostPipe* ControlHostPipe::CreateController(std::uint16_t module, Sorn_IControlHostList1_1* list,
                                                   const std::string& name, const std::string& version) {
    return new ControlHostPipe(true, module, list, name, version);
}

ControlHostPipe* ControlHostPipe::CreateHost(std::uint16_t module, Sorn_IControlHostServer1_1* server,
                                             const std::string& name, const std::string& version) {
    return new ControlHostPipe(false, module, server, name, version);
}

ControlHostPipe::ControlHostPipe(bool controller, std::uint16_t module, void* owner, const std::string& name,
                                 const std::string& version)
    : InterfaceObject(StatusForm::V1_1), m_controller(controller), m_peer(module) {
    if (controller)
        m_list = static_cast<Sorn_IControlHostList1_1*>(owner);
    else
        m_server = static_cast<Sorn_IControlHostServer1_1*>(owner);
    AttachClient();
    if (Info()) Info()->SetOwnIdentity("ControlHost", name.c_str(), version.c_str());
    m_table.Release = Thunk<&ControlHostPipe::Release, Sorn_IControlHost1_1>;
    m_table.SetDataCallback = Thunk<&ControlHostPipe::SetDataCallback, Sorn_IControlHost1_1>;
    m_table.Info = Info() ? Info()->Table() : nullptr;
    m_table.Start = Thunk<&ControlHostPipe::Start, Sorn_IControlHost1_1>;
    m_table.Send = Thunk<&ControlHostPipe::Send, Sorn_IControlHost1_1>;
    m_table.Read = Thunk<&ControlHostPipe::Read, Sorn_IControlHost1_1>;
    PublishTable(&m_table);
    // The handler is registered before the handshake begins, but dispatch stays off here: Start
    // enables it, so the user can set a data callback first.
    if (GetStatus() == StatusCode::Ok) {
        RegisterHandler(MT_ControlHostData, &ControlHostPipe::OnData, this);
        if (controller)
            ConnectInitiating(CK_ControlHost, CK_ControlHost, module, kFixedMs);
        else
            ConnectAccepting(CK_ControlHost, module);
    }
    EndConstruction();
}

// Both pointers are taken and cleared in one locked step, so repeated or concurrent closes tell
// the owner at most once. After ForgetOwner there is nobody to tell.
void ControlHostPipe::LeaveOwner() {
    Sorn_IControlHostList1_1* list = nullptr;
    Sorn_IControlHostServer1_1* server = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_pointerMutex);
        list = m_list;
        server = m_server;
        m_list = nullptr;
        m_server = nullptr;
    }
    // Outside the pointer lock: the list takes its map lock first and then
    // the pipes' pointer locks.
    if (list) ControlHostList::Leave(list, this);
    // Frees the peer's id in the server, so that the same controller module can connect again.
    if (server) ControlHostServer::PipeGone(server, m_peer);
}

void ControlHostPipe::ForgetOwner() {
    std::lock_guard<std::mutex> lock(m_pointerMutex);
    m_list = nullptr;
    m_server = nullptr;
}

void ControlHostPipe::Close() {
    m_callbacks.Clear();
    LeaveOwner();
    InterfaceObject::Close();
}

// Close clears the callbacks again, which does no harm; it is also the path for internal failures,
// where ClearAndWait is not used.
void ControlHostPipe::Release() {
    m_callbacks.ClearAndWait();
    Close();
}

void ControlHostPipe::OnConnectFailed(StatusCode status) {
    InterfaceObject::OnConnectFailed(status);
    Close();  // a controller end leaves the map: a later announcement tries again
}

void ControlHostPipe::OnConnected() {
    HandOver();
    InterfaceObject::OnConnected();
}

// Both owner pointers are null if the owner let go during the handshake, for example when the list
// was released. The pipe then has no callback to go to and is closed.
void ControlHostPipe::HandOver() {
    Sorn_IControlHostList1_1* list = nullptr;
    Sorn_IControlHostServer1_1* server = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_pointerMutex);
        list = m_list;
        server = m_server;
    }
    if (!list && !server) {
        Close();  // its list or server is gone
        return;
    }
    Sorn_IControlHost1_1* table = &m_table;
    // The job carries the owner's table, not a pinned object. If the owner goes away before the
    // job runs, the lookup in HandPipeTo fails and the pipe is released.
    PostJob(MakeJob(
        this,
        [list, server, this] {
            if (list)
                HandPipeTo<ControlHostList>(list, this);
            else
                HandPipeTo<ControlHostServer>(server, this);
        },
        [table] { table->Release(table); }));
}

void ControlHostPipe::SetDataCallback(Sorn_TControlHostDataCallback1_1 fn, void* context) {
    UseGuard use(*this);
    if (!use) return;
    m_callbacks.Set(Callbacks{fn, context});
}

Sorn_TStatus1 ControlHostPipe::Start(std::uint32_t) {
    UseGuard use(*this);
    if (!use) return Sorn_Status_NotAvailable;
    // A controller end must still have its entry in the list, so it cannot start once the list has
    // let go of it. A host end has no such check.
    if (m_controller) {
        Sorn_IControlHostList1_1* list = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_pointerMutex);
            list = m_list;
        }
        if (!list || !ControlHostList::Enter(list, this)) return Sorn_Status_NotAvailable;
    }
    // Comes after Enter, so no data is delivered to a controller end that its list has refused.
    EnableDispatch();
    return ToPublic(GetStatus());
}

Sorn_TStatus1 ControlHostPipe::Send(const void* data, std::uint32_t size, std::uint32_t timeoutMs) {
    // An empty message succeeds without being sent or paused for, even with a null data pointer.
    if (size == 0) return Sorn_Status_OK;
    if (!data) return Sorn_Status_InvalidParameters;
    UseGuard use(*this);
    if (!use) return Sorn_Status_NotAvailable;
    General::TimeOutManager timeout(timeoutMs);
    const std::uint8_t payload = 0;
    StatusCode st(StatusCode::Ok);
    IIPCStream* writer = SendMessage(*this, st, MT_ControlHostData, &payload, 1, timeout);
    if (!writer) return ToPublic(st);  // nothing opened: no pause
    // The destructor pauses on every return from here on, failed sends included, and the pause
    // comes on top of timeoutMs. Being declared after the use guard, it is destroyed first, so the
    // pipe stays in use while it sleeps.
    struct Pause {
        ~Pause() { SleepMs(kPauseMs); }
    } pause;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::uint32_t done = 0;
    // Writes may be partial: if 6 of 10 bytes are taken, the next round offers the last 4. All
    // rounds share the one time budget.
    while (done < size) {
        std::uint32_t written = 0;
        st = WriteExtra(writer, bytes + done, size - done, written, timeout.GetTimeLeft());
        done += written;
        if (st != StatusCode::Ok) break;
        // An Ok that moved no bytes counts as a timeout; otherwise the loop could run forever.
        if (written == 0) {
            st = StatusCode::TimeOut;
            break;
        }
    }
    // A message cut short is abandoned: the peer never reads it as whole.
    writer->Close(st != StatusCode::Ok);
    return ToPublic(st);
}

Sorn_TStatus1 ControlHostPipe::Read(Sorn_IStreamIn1_1* stream, void* buffer, std::uint32_t size,
                                    std::uint32_t* read, std::uint32_t timeoutMs) {
    // Cleared before the checks, so an early return never leaves an old count behind.
    if (read) *read = 0;
    if (!stream || !buffer) return Sorn_Status_InvalidParameters;
    UseGuard use(*this);
    if (!use) return Sorn_Status_NotAvailable;
    return ToPublic(ReadFromStream(stream, buffer, size, read, timeoutMs));
}

void ControlHostPipe::OnData(const IPCMessageHeader* header, IIPCStream* stream, void* context) {
    auto* self = static_cast<ControlHostPipe*>(context);
    std::uint8_t payload[1] = {};
    Sorn_IStreamIn1_1* message = TakeBody(*self, *header, stream, MT_ControlHostData, sizeof payload, payload);
    if (!message) return;
    // The callback runs later from the posted job, not here. The inner function returns false when
    // no data callback is set, which reports that nobody took the stream.
    PostBody(*self, message, [self](Sorn_IStreamIn1_1* s) {
        return self->m_callbacks.Run([s](const Callbacks& c) {
            if (!c.data) return false;
            c.data(s, c.dataContext);
            return true;
        });
    });
}

}  // namespace Sorn_Interfaces
