#include "interfaces/EngineList.h"

#include "general/TimeOutManager.h"
#include "interfaces/EngineClient.h"
#include "interfaces/Framing.h"
#include "interfaces/InfoObject.h"
#include "interfaces/Openers.h"
#include "interfaces/Thunk.h"
#include "interfaces/internal/Sleep.h"

#include "platform/Jobs.h"

#include <algorithm>
#include <atomic>
#include <new>

namespace Sorn_Interfaces {

namespace {

// Below this much time left an "unavailable" answer is final.
constexpr std::uint32_t kLastAskMs = 50;
// The longest pause between two requests for a space no engine serves yet.
constexpr std::uint32_t kAskAgainMs = 250;

// Holds a WaitMutex taken with a time-out for one scope.
class TimedHold {
public:
    TimedHold(Sorn_Sys::WaitMutex& m, std::uint32_t ms) : m_mutex(m), m_held(m.Wait(ms)) {}
    ~TimedHold() {
        // After a timed-out wait the mutex belongs to someone else and must not be released here.
        if (m_held) m_mutex.Release();
    }
    TimedHold(const TimedHold&) = delete;
    TimedHold& operator=(const TimedHold&) = delete;
    explicit operator bool() const { return m_held; }

private:
    Sorn_Sys::WaitMutex& m_mutex;
    bool m_held;
};

std::atomic<SleepFunction> g_sleep{nullptr};

}  // namespace

void SleepMs(std::uint32_t ms) {
    // Loaded once, so the null test and the call use the same pointer even if another thread
    // replaces it in between.
    if (SleepFunction fn = g_sleep.load()) return fn(ms);
    Sorn_Sys::Wait(ms);
}

// Returns the previous function so that the caller can put it back; null restores the platform
// wait.
SleepFunction SetSleepFunction(SleepFunction fn) { return g_sleep.exchange(fn); }

SORN_REGISTER_OPENER(OpenKind::EngineList, (&OpenObject<EngineList, Sorn_IEngineList1_1>));

EngineList::EngineList(const char* name, const char* version, General::TimeOutManager& timeout)
    : InterfaceObject(StatusForm::V1_0), m_name(name ? name : ""), m_version(version ? version : "") {
    AttachClient();
    m_table.Release = Thunk<&EngineList::Release, Sorn_IEngineList1_1>;
    m_table.Info = Info() ? Info()->Table() : nullptr;
    m_table.ConnectEngine = Thunk<&EngineList::ConnectEngine, Sorn_IEngineList1_1>;
    PublishTable(&m_table);
    // No handlers of its own: router messages outside ConnectEngine are closed unread.
    if (GetStatus() == StatusCode::Ok && ConnectToRouter(CT_EngineList, timeout) == StatusCode::Ok)
        EnableDispatch();
    EndConstruction();
}

void EngineList::Release() { Close(); }

std::uint16_t EngineList::FindEngine(std::uint16_t space, std::uint64_t epoch, General::TimeOutManager& timeout,
                                     StatusCode& status) {
    status = StatusCode::TimeOut;
    std::uint8_t request[10];
    PutU16(request, space);
    PutU64(request + 2, epoch);
    while (timeout.GetTimeLeft() != 0) {
        Waiter reply(*this, {MT_EngineAvailable, MT_EngineUnavailable}, 2, timeout);
        status = reply.Ready();
        if (status == StatusCode::Ok) status = SendAndClose(*this, MT_EngineRequest, request, timeout);
        if (status != StatusCode::Ok) return 0;
        status = reply.Wait();
        if (status != StatusCode::Ok) return 0;
        status = StatusCode::TimeOut;
        if (GetU16(reply.Payload()) != space) continue;  // an answer about another space: ask again
        if (reply.Reply().MsgType == MT_EngineAvailable) {
            status = StatusCode::Ok;
            return reply.Reply().Src;
        }
        const std::uint32_t left = timeout.GetTimeLeft();
        if (left < kLastAskMs) {
            status = StatusCode::NotAvailable;
            return 0;
        }
        SleepMs(std::min(left - kLastAskMs, kAskAgainMs));
    }
    return 0;
}

Sorn_TStatus1 EngineList::ConnectEngine(std::uint16_t space, std::uint64_t epoch, Sorn_IEngineClient1_1** client,
                                        std::uint32_t timeoutMs) {
    General::TimeOutManager timeout(timeoutMs);
    if (!client) return Sorn_Status_InvalidParameters;
    *client = nullptr;
    UseGuard use(*this);
    if (!use) return Sorn_Status_NotAvailable;

    StatusCode status(StatusCode::TimeOut);
    std::uint16_t engine = 0;
    {
        // The waiter selects replies by message type, so two searches at once on this connection
        // could take each other's answers.
        TimedHold hold(m_connectMutex, timeout.GetTimeLeft());
        if (!hold) return Sorn_Status_TimeOut;
        engine = FindEngine(space, epoch, timeout, status);
    }
    if (status != StatusCode::Ok) return ToPublic(status);

    EngineClient* made = EngineClient::Create(engine, space, epoch, m_name, m_version, timeout);
    status = made->GetStatus();
    if (status != StatusCode::Ok) {
        // Create reports failure through the status, not by a null pointer. The caller gets no
        // table in this case, so the object has to be closed here.
        made->Close();
        return ToPublic(status);
    }
    *client = made->Table();
    return Sorn_Status_OK;
}

}  // namespace Sorn_Interfaces
