#include "interfaces/ServiceControl.h"

#include "general/TimeOutManager.h"
#include "interfaces/Framing.h"
#include "interfaces/Openers.h"
#include "interfaces/Thunk.h"

#include <chrono>
#include <cstring>

namespace Sorn_Interfaces {

SORN_REGISTER_OPENER(OpenKind::ServiceControl, (&OpenObject<ServiceControl, Sorn_IServiceControl1_1>));

namespace {
constexpr std::size_t kNameField = 256;
// A waiting request looks at the channel's state this often, so that a close
// or a lost router ends it soon.
constexpr std::uint32_t kPollMs = 50;
}  // namespace

// --- the channel ---------------------------------------------------------------------

ServiceChannel::ServiceChannel(General::TimeOutManager& timeout) : InterfaceObject(StatusForm::V1_1) {
    AttachClient();
    if (GetStatus() == StatusCode::Ok) {
        RegisterHandler(MT_AddService, &ServiceChannel::OnAnswer, this);
        RegisterHandler(MT_RemoveService, &ServiceChannel::OnAnswer, this);
        // The router refuses the role (NotAvailable) for an account that
        // cannot prove it.
        if (ConnectToRouter(CT_ServiceControl, timeout) == StatusCode::Ok) EnableDispatch();
    }
    EndConstruction();
}

void ServiceChannel::Close() {
    // The base's close may drop the last use, after which the manager deletes
    // this object: hold one until the waiter has been told.
    UseGuard use(*this);
    InterfaceObject::Close();
    if (!use) return;
    {
        std::lock_guard<std::mutex> lock(m_answerMutex);
        m_spent = true;
    }
    m_answered.notify_all();
}

bool ServiceChannel::Usable() {
    {
        std::lock_guard<std::mutex> lock(m_answerMutex);
        if (m_spent) return false;
    }
    return !IsClosed() && GetStatus() == StatusCode::Ok && !IsPeerLost();
}

void ServiceChannel::OnAnswer(const IPCMessageHeader* header, IIPCStream* stream, void* context) {
    auto* self = static_cast<ServiceChannel*>(context);
    // Answers come from the router only.
    if (header->Src != kRouterModuleId || stream->GetWriterModule() != kRouterModuleId) {
        stream->Close(true);
        return;
    }
    std::uint8_t byte = 0;
    const StatusCode st = ReadPayload(*header, stream, header->MsgType, 1, &byte);
    stream->Close(false);
    {
        std::lock_guard<std::mutex> lock(self->m_answerMutex);
        // Nobody asked, or asked something else: not ours to take.
        if (self->m_waitingType != header->MsgType || self->m_hasAnswer) return;
        self->m_hasAnswer = true;
        self->m_answerStatus = st;
        self->m_answer = byte;
    }
    self->m_answered.notify_all();
}

StatusCode ServiceChannel::Ask(std::uint32_t type, const std::uint8_t* name, General::TimeOutManager& timeout,
                               std::uint8_t& answer) {
    {
        std::lock_guard<std::mutex> lock(m_answerMutex);
        if (m_spent) return StatusCode(StatusCode::NotConnected);
        m_waitingType = type;
        m_hasAnswer = false;
    }
    // Any way out but a good answer leaves the channel spent: an answer that
    // may still come must not meet a later request here.
    struct EndWait {
        ServiceChannel* self;
        bool good = false;
        ~EndWait() {
            std::lock_guard<std::mutex> lock(self->m_answerMutex);
            self->m_waitingType = 0;
            if (!good) self->m_spent = true;
        }
    } endWait{this};

    const StatusCode sent = SendAndClose(*this, type, name, static_cast<std::uint16_t>(kNameField), timeout);
    if (sent != StatusCode::Ok) return sent;

    std::unique_lock<std::mutex> lock(m_answerMutex);
    for (;;) {
        if (m_hasAnswer) break;
        if (IsClosed() || GetStatus() != StatusCode::Ok) {
            const StatusCode why = GetStatus();
            return why == StatusCode::Ok ? StatusCode(StatusCode::NotAvailable) : why;
        }
        const std::uint32_t left = timeout.GetTimeLeft();
        if (left == 0) return StatusCode(StatusCode::TimeOut);
        m_answered.wait_for(lock, std::chrono::milliseconds(left < kPollMs ? left : kPollMs));
    }
    answer = m_answer;
    const StatusCode st = m_answerStatus;
    lock.unlock();
    endWait.good = st == StatusCode::Ok;
    return st;
}

// --- the object the tool holds ----------------------------------------------------------

ServiceControl::ServiceControl(const char* name, const char* version, General::TimeOutManager& timeout)
    : InterfaceObject(StatusForm::V1_1), m_name(name ? name : ""), m_version(version ? version : "") {
    m_table.Release = Thunk<&ServiceControl::Release, Sorn_IServiceControl1_1>;
    m_table.AddDeviceDriver = Thunk<&ServiceControl::AddDeviceDriver, Sorn_IServiceControl1_1>;
    m_table.RemoveDeviceDriver = Thunk<&ServiceControl::RemoveDeviceDriver, Sorn_IServiceControl1_1>;
    PublishTable(&m_table);
    if (GetStatus() == StatusCode::Ok) {
        // The first channel now, so that an account without the role is
        // refused at the open.
        StatusCode st(StatusCode::Ok);
        ServiceChannel* channel = TakeChannel(timeout, st);
        if (channel)
            channel->ReleaseUse();
        else
            SetStatus(st);
    }
    EndConstruction();
}

void ServiceControl::Close() {
    {
        std::lock_guard<std::mutex> lock(m_channelMutex);
        m_channelsEnded = true;
    }
    DropChannel();  // a request waiting on it ends at once
    InterfaceObject::Close();
}

void ServiceControl::Release() { Close(); }

void ServiceControl::DropChannel() {
    ServiceChannel* channel = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_channelMutex);
        channel = m_channel;
        m_channel = nullptr;
    }
    if (!channel) return;
    channel->Close();
    channel->ReleaseUse();
}

ServiceChannel* ServiceControl::TakeChannel(General::TimeOutManager& timeout, StatusCode& status) {
    {
        std::lock_guard<std::mutex> lock(m_channelMutex);
        if (m_channel && m_channel->Usable() && m_channel->AddUse()) return m_channel;
    }
    DropChannel();
    ServiceChannel* fresh = new ServiceChannel(timeout);  // std::bad_alloc and StatusCode reach the thunk
    status = fresh->GetStatus();
    if (status != StatusCode::Ok || !fresh->AddUse()) {
        if (status == StatusCode::Ok) status = StatusCode(StatusCode::NotConnected);
        fresh->Close();  // the connection manager deletes it
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(m_channelMutex);
        if (!m_channelsEnded && fresh->AddUse()) {  // the object's own hold
            m_channel = fresh;
            return fresh;
        }
    }
    // Closed meanwhile.
    fresh->Close();
    fresh->ReleaseUse();
    status = StatusCode(StatusCode::NotConnected);
    return nullptr;
}

Sorn_TStatus1 ServiceControl::AddDeviceDriver(const char* name, std::uint32_t timeoutMs) {
    return Request(MT_AddService, name, timeoutMs);
}

Sorn_TStatus1 ServiceControl::RemoveDeviceDriver(const char* name, std::uint32_t timeoutMs) {
    return Request(MT_RemoveService, name, timeoutMs);
}

Sorn_TStatus1 ServiceControl::Request(std::uint32_t type, const char* name, std::uint32_t timeoutMs) {
    General::TimeOutManager timeout(timeoutMs);
    if (!name || std::strlen(name) >= kNameField) return Sorn_Status_InvalidParameters;
    UseGuard use(*this);
    if (!use || IsClosed()) return Sorn_Status_NotAvailable;

    // Answers are told apart only by their type: requests on one object are
    // made one after the other.
    std::unique_lock<std::mutex> serial(m_requestMutex);
    if (IsClosed()) return Sorn_Status_NotAvailable;
    StatusCode st(StatusCode::Ok);
    ServiceChannel* channel = TakeChannel(timeout, st);
    if (!channel) return ToPublic(st);

    std::uint8_t buffer[kNameField] = {};
    std::memcpy(buffer, name, std::strlen(name));  // shorter than the field: the last byte stays 0
    std::uint8_t answer = 0;
    st = channel->Ask(type, buffer, timeout, answer);
    channel->ReleaseUse();
    if (st != StatusCode::Ok) return ToPublic(st);
    switch (answer) {
        case 0: return Sorn_Status_OK;
        case 2: return Sorn_Status_InvalidParameters;
        case 3: return type == MT_AddService ? Sorn_Status_OK : Sorn_Status_NotInstalled;
        default: return Sorn_Status_NotInstalled;
    }
}

}  // namespace Sorn_Interfaces
