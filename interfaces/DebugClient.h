// A debugging tool's side: the client list asks the router for the debug
// servers and makes a debug client for each one announced; a debug client
// connects straight to its server's endpoint and reads the item list, the
// watch list and item data; a result list keeps the item names read.
#pragma once

#include "interfaces/InterfaceObject.h"
#include "interfaces/Sorn_Interfaces.h"
#include "interfaces/internal/CallbackGate.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace General {
class TimeOutManager;
}

namespace Sorn_Interfaces {

// A handshake with an announced server not done in this time is given up, so
// that the next announcement tries again.
inline constexpr std::uint64_t kDebugHandshakeMs = 5000;

class DebugClient;

class DebugClientList final : public InterfaceObject {
public:
    DebugClientList(const char* name, const char* version, General::TimeOutManager& timeout);

    Sorn_IDebugClientList1_1* Table() { return &m_table; }
    const std::string& Name() const { return m_name; }
    const std::string& Version() const { return m_version; }

    void Close() override;

    // Called by clients: a client is in the map from its making (false once
    // the list let go) until it closes.
    bool Join(std::uint16_t module, DebugClient* client);
    void Leave(std::uint16_t module, DebugClient* client);
    // A client's handshake ended: hand it to the client callback on the worker.
    void Deliver(DebugClient* client);

    // Test seam: the clock that ages handshakes (null: the system's).
    static void SetClock(std::uint64_t (*now)());
    static std::uint64_t Now();

private:
    struct Callbacks {
        Sorn_TDebugClientCallback1_1 client = nullptr;
        void* context = nullptr;
    };

    // Table entries.
    void Release();
    void SetClientCallback(Sorn_TDebugClientCallback1_1 fn, void* context);
    Sorn_TStatus1 QueryDebugServers(std::uint32_t value, std::uint32_t timeoutMs);

    static void OnDebugServers(const IPCMessageHeader* header, IIPCStream* stream, void* context);
    void MakeClient(std::uint16_t server);

    Sorn_IDebugClientList1_1 m_table{};
    std::string m_name;
    std::string m_version;
    CallbackGate<Callbacks> m_callbacks;

    std::mutex m_mapMutex;
    std::map<std::uint16_t, DebugClient*> m_clients;  // by each client's own module
    bool m_mapClosed = false;
};

class DebugClient final : public InterfaceObject {
public:
    static DebugClient* Create(std::uint16_t server, DebugClientList* list);

    Sorn_IDebugClient1_1* Table() { return &m_table; }
    std::uint16_t Server() const { return m_server; }
    std::uint64_t Started() const { return m_started; }
    bool Connected() const { return m_handshakeDone; }

    void Close() override;
    void OnConnected() override;
    void OnConnectFailed(StatusCode status) override;
    // The list lets go: forget it.
    void DetachList();

private:
    DebugClient(std::uint16_t server, DebugClientList* list);
    friend class DebugClientList;

    struct Callbacks {
        Sorn_TItemDataCallback1_1 data = nullptr;
        void* dataContext = nullptr;
        Sorn_TItemListChangedCallback1_1 listChanged = nullptr;
        void* listChangedContext = nullptr;
    };

    DebugClientList* TakeListUse();

    // Table entries.
    void Release();
    Sorn_TStatus1 Start(std::uint32_t timeoutMs);
    void SetCallbacks(Sorn_TItemDataCallback1_1 data, void* dataContext, Sorn_TItemListChangedCallback1_1 listChanged,
                      void* listChangedContext);
    Sorn_TStatus1 GetItemList(Sorn_IStreamIn1_1** stream, Sorn_IResultList1_1** names, std::uint32_t timeoutMs);
    Sorn_TStatus1 ReadItemList(Sorn_IStreamIn1_1* stream, Sorn_IResultList1_1* names,
                               Sorn_TDebugItemInfo1_1* records, std::uint32_t capacity, std::uint32_t* count,
                               std::uint32_t timeoutMs);
    Sorn_TStatus1 RequestItemData(std::uint32_t uid, std::uint32_t timeoutMs);
    Sorn_TStatus1 Read(Sorn_IStreamIn1_1* stream, void* buffer, std::uint32_t size, std::uint32_t* read,
                       std::uint32_t timeoutMs);
    Sorn_TStatus1 GetWatchList(Sorn_IStreamIn1_1** stream, std::uint32_t timeoutMs);
    Sorn_TStatus1 ReadUIDs(Sorn_IStreamIn1_1* stream, std::uint32_t* uids, std::uint32_t capacity,
                           std::uint32_t* count, std::uint32_t timeoutMs);
    Sorn_TStatus1 BeginWatchList(Sorn_IStreamOut1_1** stream);
    Sorn_TStatus1 WriteUIDs(Sorn_IStreamOut1_1* stream, const std::uint32_t* uids, std::uint32_t count,
                            std::uint32_t* written, std::uint32_t timeoutMs);
    Sorn_TStatus1 EnableDataPush(std::uint32_t timeoutMs);
    Sorn_TStatus1 DisableDataPush(std::uint32_t timeoutMs);

    // Sends `type` (no extra data) and waits for `replyType`, whose stream is
    // handed out as an input stream.
    Sorn_TStatus1 AskForStream(std::uint32_t type, std::uint32_t replyType, Sorn_IStreamIn1_1** stream,
                               General::TimeOutManager& timeout);
    Sorn_TStatus1 SetPush(std::uint8_t on, std::uint32_t timeoutMs);

    static void OnItemData(const IPCMessageHeader* header, IIPCStream* stream, void* context);
    static void OnItemListChanged(const IPCMessageHeader* header, IIPCStream* stream, void* context);

    Sorn_IDebugClient1_1 m_table{};
    std::uint16_t m_server;
    std::uint64_t m_started;
    std::atomic<bool> m_handshakeDone{false};
    std::mutex m_listMutex;
    DebugClientList* m_list;
    CallbackGate<Callbacks> m_callbacks;
};

class ResultList final : public InterfaceObject {
public:
    static ResultList* Create();
    // The list behind a table a caller handed back, pinned; null otherwise.
    static ResultList* Pin(const Sorn_IResultList1_1* table);

    Sorn_IResultList1_1* Table() { return &m_table; }
    // Stores a copy of a 30-character name field; the pointer stays valid
    // until Clear or Release. Null when the list is closed.
    const char* Store(const char* field);

private:
    ResultList();

    // Table entries.
    void Release();
    void Clear();

    Sorn_IResultList1_1 m_table{};
    std::mutex m_mutex;
    std::deque<std::array<char, 31>> m_names;  // a deque never moves what it holds
};

}  // namespace Sorn_Interfaces
