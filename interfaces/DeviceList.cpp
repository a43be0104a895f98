/*
 * Finds the engine that serves a space by asking the router, and opens devices connected to it.
 * OpenDevice calls FindEngine, which records the asked space, sends the request and waits on
 * m_answered; the message handlers offer each reply to that search through TakeAnswer. An
 * available message the search does not take is posted as a job, and DeliverSpace hands its space
 * to the callback or keeps it until one is set. Two separate mutexes guard the search state and
 * the callback state, and m_openMutex admits one search at a time.
 */
#include "interfaces/DeviceList.h"

#include "general/TimeOutManager.h"
#include "interfaces/Device.h"
#include "interfaces/Framing.h"
#include "interfaces/InfoObject.h"
#include "interfaces/Openers.h"
#include "interfaces/Thunk.h"

#include <chrono>

namespace Sorn_Interfaces {

SORN_REGISTER_OPENER(OpenKind::DeviceList, (&OpenObject<DeviceList, Sorn_IDeviceList1_1>));

DeviceList::DeviceList(const char* name, const char* version, General::TimeOutManager& timeout)
    : InterfaceObject(StatusForm::V1_0), m_name(name ? name : ""), m_version(version ? version : "") {
    AttachClient();
    m_table.Release = Thunk<&DeviceList::Release, Sorn_IDeviceList1_1>;
    m_table.Info = Info() ? Info()->Table() : nullptr;
    m_table.SetSpaceCallback = Thunk<&DeviceList::SetSpaceCallback, Sorn_IDeviceList1_1>;
    m_table.OpenDevice = Thunk<&DeviceList::OpenDevice, Sorn_IDeviceList1_1>;
    PublishTable(&m_table);
    if (GetStatus() == StatusCode::Ok) {
        // Both handlers are registered before connecting and dispatch is enabled only after it
        // succeeds, so no message is dispatched without its handler.
        RegisterHandler(MT_EngineAvailable, &DeviceList::OnEngineAvailable, this);
        RegisterHandler(MT_EngineUnavailable, &DeviceList::OnEngineUnavailable, this);
        if (ConnectToRouter(CT_DeviceList, timeout) == StatusCode::Ok) EnableDispatch();
    }
    EndConstruction();
}

void DeviceList::Close() {
    // The base's close may drop the last use (a failed open holds none), after
    // which the manager deletes this object: hold one until the search is told.
    UseGuard use(*this);
    InterfaceObject::Close();
    if (!use) return;
    { std::lock_guard<std::mutex> lock(m_answerMutex); }
    m_answered.notify_all();
}

void DeviceList::Release() {
    // Removes the callback first, so a job still queued finds no function to call.
    SetSpaceCallback(nullptr, nullptr);
    Close();
}

void DeviceList::SetSpaceCallback(Sorn_TSpaceCallback1_1 fn, void* context) {
    UseGuard use(*this);
    if (!use) return;
    std::int32_t pending = -1;
    {
        std::lock_guard<std::mutex> lock(m_callbackMutex);
        m_spaceCallback = fn;
        m_spaceContext = context;
        // Spaces start at 0, so -1 marks none pending. If 5 and then 7 were announced without a
        // callback, only 7 is kept, and it is posted here once.
        if (fn && m_pendingSpace >= 0) {
            pending = m_pendingSpace;
            m_pendingSpace = -1;
        }
    }
    if (pending >= 0) PostSpace(static_cast<std::uint16_t>(pending));
}

void DeviceList::PostSpace(std::uint16_t space) {
    PostJob(MakeJob(this, [this, space] { DeliverSpace(space); }));
}

void DeviceList::DeliverSpace(std::uint16_t space) {
    UseGuard use(*this);
    if (!use) return;
    Sorn_TSpaceCallback1_1 fn = nullptr;
    void* context = nullptr;
    {
        // The pair is copied under the lock and called outside it, so the callback may itself call
        // SetSpaceCallback without deadlock.
        std::lock_guard<std::mutex> lock(m_callbackMutex);
        fn = m_spaceCallback;
        context = m_spaceContext;
        if (!fn) {
            m_pendingSpace = space;  // an older one is overwritten
            return;
        }
    }
    try {
        fn(space, context);
    } catch (...) {
    }
}

bool DeviceList::TakeAnswer(std::uint32_t type, std::uint16_t space, std::uint16_t engine) {
    {
        std::lock_guard<std::mutex> lock(m_answerMutex);
        // m_askedSpace is wider than a space, so its idle value -1 matches none of 0 to 65535. The
        // first answer wins; a second for the same space is refused.
        if (m_askedSpace != space || m_hasAnswer) return false;
        m_hasAnswer = true;
        m_answerType = type;
        m_answerEngine = engine;
    }
    m_answered.notify_all();
    return true;
}

void DeviceList::OnEngineAvailable(const IPCMessageHeader* header, IIPCStream* stream, void* context) {
    auto* self = static_cast<DeviceList*>(context);
    std::uint8_t payload[2] = {};
    const StatusCode st = ReadPayload(*header, stream, MT_EngineAvailable, payload);
    stream->Close(false);
    if (st != StatusCode::Ok) return;
    const std::uint16_t space = GetU16(payload);
    // The sender of the message is the engine, so its Src becomes the module to connect to.
    if (!self->TakeAnswer(MT_EngineAvailable, space, header->Src)) self->PostSpace(space);
}

void DeviceList::OnEngineUnavailable(const IPCMessageHeader* header, IIPCStream* stream, void* context) {
    auto* self = static_cast<DeviceList*>(context);
    std::uint8_t payload[2] = {};
    const StatusCode st = ReadPayload(*header, stream, MT_EngineUnavailable, payload);
    stream->Close(false);
    // Without a search waiting for it, this message is dropped; the callback hears only of
    // available spaces.
    if (st == StatusCode::Ok) self->TakeAnswer(MT_EngineUnavailable, GetU16(payload), 0);
}

std::uint16_t DeviceList::FindEngine(std::uint16_t space, General::TimeOutManager& timeout, StatusCode& status) {
    {
        std::lock_guard<std::mutex> lock(m_answerMutex);
        // Set before the request goes out, since the answer may arrive before SendAndClose returns
        // and would then be taken for a plain announcement.
        m_askedSpace = space;
        m_hasAnswer = false;
    }
    std::uint8_t request[2];
    PutU16(request, space);
    status = SendAndClose(*this, MT_FindEngine, request, timeout);
    std::unique_lock<std::mutex> lock(m_answerMutex);
    if (status == StatusCode::Ok) {
        // The router answers each search once; broadcasts about other spaces
        // go to the space callback meanwhile and do not end the wait.
        for (;;) {
            if (m_hasAnswer) break;
            // Recomputed on every round, so early wake-ups do not extend the wait: woken after
            // 2000 of 5000 ms, it waits 3000 more.
            const std::uint32_t left = timeout.GetTimeLeft();
            if (left == 0) break;
            if (left == General::TimeOutManager::kNever)
                m_answered.wait(lock);
            else
                m_answered.wait_for(lock, std::chrono::milliseconds(left));
            if (IsClosed()) break;
        }
        if (!m_hasAnswer) status = IsClosed() ? GetStatus() : StatusCode(StatusCode::TimeOut);
        else if (m_answerType == MT_EngineUnavailable) status = StatusCode::NotAvailable;
    }
    // From here on, a late reply for this space is treated as an announcement.
    m_askedSpace = -1;
    return status == StatusCode::Ok ? m_answerEngine : 0;
}

Sorn_TStatus1 DeviceList::OpenDevice(std::uint16_t space, Sorn_IDevice1_1** device, std::uint32_t timeoutMs) {
    // One budget covers the wait for the mutex, the search and the connection: if another search
    // takes 1000 of 5000 ms, 4000 remain.
    General::TimeOutManager timeout(timeoutMs);
    if (!device) return Sorn_Status_InvalidParameters;
    *device = nullptr;
    UseGuard use(*this);
    if (!use) return Sorn_Status_NotAvailable;

    StatusCode status(StatusCode::TimeOut);
    std::uint16_t engine = 0;
    if (!m_openMutex.Wait(timeout.GetTimeLeft())) return Sorn_Status_TimeOut;
    engine = FindEngine(space, timeout, status);
    // Released before the device connects, so a slow engine does not hold up other searches.
    m_openMutex.Release();
    if (status != StatusCode::Ok) return ToPublic(status);

    Device* made = Device::Create(engine, space, m_name, m_version, timeout);
    status = made->GetStatus();
    if (status != StatusCode::Ok) {
        // The caller gets no pointer to a failed device, so it must be closed here.
        made->Close();
        return ToPublic(status);
    }
    *device = made->Table();
    return Sorn_Status_OK;
}

}  // namespace Sorn_Interfaces
