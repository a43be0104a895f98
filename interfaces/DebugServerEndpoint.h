// A publisher's debug-server endpoint: registered with the router as a debug
// server, it accepts the connections of debug clients, answers their requests
// for the item list, the watch list and item data, and pushes the data of
// watched items when the publisher reports a change. The items live in the
// publisher: the endpoint pulls them through two callbacks and caches the list.
#pragma once

#include "interfaces/InterfaceObject.h"
#include "interfaces/Sorn_Interfaces.h"
#include "interfaces/internal/CallbackGate.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace General {
class TimeOutManager;
}

namespace Sorn_Interfaces {

// One item as it travels in MT_DebugItemList (40 bytes, little-endian).
struct DebugItemEntry {
    std::uint8_t uid[4];
    std::uint8_t parent[4];
    char name[30];  // cut at 30 characters, not terminated when full
    std::uint8_t zero;
    std::uint8_t type;  // the low byte of the item kind
};
static_assert(sizeof(DebugItemEntry) == 40, "a debug item entry is 40 bytes on the wire");

// The longest any endpoint call waits, whatever time-out its caller gives: a
// publisher's threads and the library's worker never wait longer on one
// stuck client.
inline constexpr std::uint32_t kDebugWaitBoundMs = 1000;
// Most UIDs one watch list keeps; the rest of a longer list is discarded.
inline constexpr std::uint32_t kMaxWatchedUIDs = 65536;

// Little-endian u32 fields of the debug messages.
inline void PutU32(std::uint8_t* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint32_t GetU32(const std::uint8_t* at) {
    return std::uint32_t(at[0]) | std::uint32_t(at[1]) << 8 | std::uint32_t(at[2]) << 16 | std::uint32_t(at[3]) << 24;
}

class DebugServerConnection;

class DebugServerEndpoint final : public InterfaceObject {
public:
    DebugServerEndpoint(const char* name, const char* version, General::TimeOutManager& timeout);

    Sorn_IDebugServer1_1* Table() { return &m_table; }
    const std::string& Name() const { return m_name; }
    const std::string& Version() const { return m_version; }

    void Close() override;

    // Called by connections: a connection is in the map from its making
    // (false once the endpoint closed) until it closes.
    bool Join(std::uint16_t module, DebugServerConnection* connection);
    void Leave(std::uint16_t module, DebugServerConnection* connection);
    // Takes the reply stream (an OutStream table) of one list request.
    void PullItemList(Sorn_IStreamOut1_1* reply);
    // Posts the data callback for `uid` with `reply`; `done` runs on the
    // worker once the callback returned or the job was dropped, told whether
    // a write into the reply ran out of time (the client stopped reading).
    void PullItemData(std::uint32_t uid, Sorn_IStreamOut1_1* reply, std::function<void(bool)> done = {});

    // Test hook: runs on the worker between the list callback's return and
    // the collector's release (the pull window).
    static void SetPullWindowHook(void (*hook)());

private:
    struct Callbacks {
        Sorn_TPullItemListCallback1_1 list = nullptr;
        void* listContext = nullptr;
        Sorn_TPullItemDataCallback1_1 data = nullptr;
        void* dataContext = nullptr;
    };

    // Table entries.
    void Release();
    void SetPullCallbacks(Sorn_TPullItemListCallback1_1 list, void* listContext, Sorn_TPullItemDataCallback1_1 data,
                          void* dataContext);
    Sorn_TStatus1 ItemDataChanged(std::uint32_t uid);
    Sorn_TStatus1 WriteItemList(Sorn_IStreamOut1_1* stream, const Sorn_TDebugItemInfo1_1* records,
                                std::uint32_t count, std::uint32_t* written, std::uint32_t timeoutMs);
    Sorn_TStatus1 Write(Sorn_IStreamOut1_1* stream, const void* data, std::uint32_t size, std::uint32_t* written,
                        std::uint32_t timeoutMs);
    Sorn_TStatus1 ItemListChanged(std::uint32_t timeoutMs);

    // The collector's entries.
    void CollectorRelease();
    Sorn_TStatus1 CollectorSend(std::uint32_t timeoutMs);
    Sorn_TStatus1 CollectorCancel(std::uint32_t timeoutMs);
    bool CollectorIsLocal() { return true; }

    static void OnClientConnect(const IPCMessageHeader* header, IIPCStream* stream, void* context);

    // Runs the list callback on the worker (or flushes at once without one).
    void RunListPull();
    // Answers every queued request with `entries` (empty: an empty list), on the worker.
    void AnswerQueued(std::vector<DebugItemEntry> entries, std::deque<Sorn_IStreamOut1_1*> replies);
    // The connections, each with a use held; drop them with ReleaseAll.
    std::vector<DebugServerConnection*> UsedConnections();
    void NotifyListChanged(std::uint32_t timeoutMs);

    Sorn_IDebugServer1_1 m_table{};
    Sorn_IStreamOut1_1 m_collector{};
    std::string m_name;
    std::string m_version;

    std::mutex m_listMutex;
    std::vector<DebugItemEntry> m_cache;
    bool m_stale = false;
    bool m_pullPending = false;
    bool m_changedDuringPull = false;
    std::deque<Sorn_IStreamOut1_1*> m_queue;

    CallbackGate<Callbacks> m_callbacks;

    std::mutex m_mapMutex;
    std::map<std::uint16_t, DebugServerConnection*> m_connections;
    bool m_mapClosed = false;

    std::mutex m_stuckMutex;
    std::set<const Sorn_IStreamOut1_1*> m_stuck;  // replies whose write timed out
};

// One debug client's connection to the endpoint (no C table).
class DebugServerConnection final : public InterfaceObject {
public:
    static DebugServerConnection* Create(DebugServerEndpoint* endpoint, std::uint16_t module);

    void Close() override;
    void OnConnected() override;
    void OnConnectFailed(StatusCode status) override;
    // The endpoint is closing: forget it.
    void DetachEndpoint();

    // Queues a push of `uid` when it is watched with push on; at most one push
    // per connection is in flight, a newer request for a UID not yet sent is
    // merged with it.
    void PushItemData(std::uint32_t uid);
    // Sends MT_DebugItemListChanged within `timeoutMs`.
    void SendListChanged(std::uint32_t timeoutMs);
    std::uint16_t Module() const { return m_module; }

private:
    DebugServerConnection(DebugServerEndpoint* endpoint, std::uint16_t module);

    DebugServerEndpoint* TakeEndpointUse();  // with a use held, or null
    void PostNextPush();
    void StartNextPush();
    void PushDone(bool stuck);

    static void OnDisconnected(const IPCMessageHeader* header, IIPCStream* stream, void* context);
    static void OnItemListRequest(const IPCMessageHeader* header, IIPCStream* stream, void* context);
    static void OnGetWatchList(const IPCMessageHeader* header, IIPCStream* stream, void* context);
    static void OnSetDataPush(const IPCMessageHeader* header, IIPCStream* stream, void* context);
    static void OnItemDataRequest(const IPCMessageHeader* header, IIPCStream* stream, void* context);
    static void OnSetWatchList(const IPCMessageHeader* header, IIPCStream* stream, void* context);

    std::uint16_t m_module;

    std::mutex m_endpointMutex;
    DebugServerEndpoint* m_endpoint;
    bool m_joined = false;

    std::mutex m_watchMutex;
    std::set<std::uint32_t> m_watched;
    bool m_push = false;
    bool m_pushInFlight = false;
    std::set<std::uint32_t> m_pushPending;  // UIDs changed while a push was in flight
    std::uint64_t m_stalledUntil = 0;       // after a push ran out of time: no new push before
};

}  // namespace Sorn_Interfaces
