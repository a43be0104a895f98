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
// A waiting request looks at the object's state this often, so that a close
// or a lost router ends it soon.
constexpr std::uint32_t kPollMs = 50;
}  // namespace

ServiceControl::ServiceControl(const char* name, const char* version, General::TimeOutManager& timeout)
    : InterfaceObject(StatusForm::V1_1), m_name(name ? name : ""), m_version(version ? version : "") {
    AttachClient();
    m_table.Release = Thunk<&ServiceControl::Release, Sorn_IServiceControl1_1>;
    m_table.AddDeviceDriver = Thunk<&ServiceControl::AddDeviceDriver, Sorn_IServiceControl1_1>;
    m_table.RemoveDeviceDriver = Thunk<&ServiceControl::RemoveDeviceDriver, Sorn_IServiceControl1_1>;
    PublishTable(&m_table);
    if (GetStatus() == StatusCode::Ok) {
        RegisterHandler(MT_AddService, &ServiceControl::OnAnswer, this);
        RegisterHandler(MT_RemoveService, &ServiceControl::OnAnswer, this);
        // The connection carries the kernel-checked proof of the role; the
        // router refuses it (NotAvailable) for any other account.
        if (ConnectToRouter(CT_ServiceControl, timeout) == StatusCode::Ok) EnableDispatch();
    }
    EndConstruction();
}

void ServiceControl::Close() {
    // The base's close may drop the last use, after which the manager deletes
    // this object: hold one until the waiters have been told.
    UseGuard use(*this);
    InterfaceObject::Close();
    if (!use) return;
    {
        std::lock_guard<std::mutex> lock(m_answerMutex);
    }
    m_answered.notify_all();
}

void ServiceControl::Release() { Close(); }

Sorn_TStatus1 ServiceControl::AddDeviceDriver(const char* name, std::uint32_t timeoutMs) {
    return Request(MT_AddService, name, timeoutMs);
}

Sorn_TStatus1 ServiceControl::RemoveDeviceDriver(const char* name, std::uint32_t timeoutMs) {
    return Request(MT_RemoveService, name, timeoutMs);
}

void ServiceControl::OnAnswer(const IPCMessageHeader* header, IIPCStream* stream, void* context) {
    auto* self = static_cast<ServiceControl*>(context);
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
        std::uint32_t& abandoned =
            header->MsgType == MT_AddService ? self->m_abandonedAdd : self->m_abandonedRemove;
        if (abandoned > 0) {
            --abandoned;  // the answer of a request that already gave up
            return;
        }
        if (self->m_waitingType != header->MsgType || self->m_hasAnswer) return;  // nobody asked
        self->m_hasAnswer = true;
        self->m_answerStatus = st;
        self->m_answer = byte;
    }
    self->m_answered.notify_all();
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
    {
        std::lock_guard<std::mutex> lock(m_answerMutex);
        m_waitingType = type;
        m_hasAnswer = false;
    }
    struct EndWait {
        ServiceControl* self;
        ~EndWait() {
            std::lock_guard<std::mutex> lock(self->m_answerMutex);
            self->m_waitingType = 0;
        }
    } endWait{this};

    std::uint8_t buffer[kNameField] = {};
    std::memcpy(buffer, name, std::strlen(name));  // shorter than the field: the last byte stays 0
    const StatusCode sent = SendAndClose(*this, type, buffer, static_cast<std::uint16_t>(kNameField), timeout);
    if (sent != StatusCode::Ok) return ToPublic(sent);

    std::unique_lock<std::mutex> lock(m_answerMutex);
    for (;;) {
        if (m_hasAnswer) break;
        if (IsClosed() || GetStatus() != StatusCode::Ok) {
            const StatusCode why = GetStatus();
            return ToPublic(why == StatusCode::Ok ? StatusCode(StatusCode::NotAvailable) : why);
        }
        const std::uint32_t left = timeout.GetTimeLeft();
        if (left == 0) {
            // The answer may still come: the next request must not take it.
            ++(type == MT_AddService ? m_abandonedAdd : m_abandonedRemove);
            return Sorn_Status_TimeOut;
        }
        m_answered.wait_for(lock, std::chrono::milliseconds(left < kPollMs ? left : kPollMs));
    }
    if (m_answerStatus != StatusCode::Ok) return ToPublic(m_answerStatus);
    switch (m_answer) {
        case 0: return Sorn_Status_OK;
        case 2: return Sorn_Status_InvalidParameters;
        case 3: return type == MT_AddService ? Sorn_Status_OK : Sorn_Status_NotInstalled;
        default: return Sorn_Status_NotInstalled;
    }
}

}  // namespace Sorn_Interfaces
