// A program's tree of named debug items that debug clients pull through the
// client interface library: items are registered by address with a name, a
// kind and a pull callback that renders their data as text, linked to
// parents, and marked as changed. The debug server reaches the library only
// through the debug-server endpoint's C table.
#pragma once

#include "general/Export.h"
#include "interfaces/Sorn_Interfaces.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace Sorn_DebugLibrary {

class SORN_GENERAL_API DebugServer {
public:
    using PullFunction = void (*)(void*& item, std::string& text);

    // The name of the process-wide lock every operation runs under.
    static const char* const vs_cLock;
    // The time-out the debug server passes on endpoint calls: no time-out.
    // The endpoint bounds every wait of its own (1000 ms).
    static const std::uint32_t vs_uTIMEOUT;

    explicit DebugServer(Sorn_ICore1_1* core);
    DebugServer(Sorn_ICore1_1* core, std::string name, std::string version);
    // A copy has the items but no endpoint of its own: it publishes nothing.
    DebugServer(const DebugServer& other);
    // Takes the other's items and counter; keeps its own endpoint.
    DebugServer& operator=(const DebugServer& other);
    // Closes the endpoint once no pull callback runs any more.
    ~DebugServer();

    bool AddDebugData(void* const item, Sorn_TDebugItem1_1 kind, std::string name, PullFunction pull = nullptr);
    bool RemoveDebugData(void* const item, unsigned count);
    bool RemoveDebugData(void* const item) { return RemoveDebugData(item, 0); }
    bool AddDebugParent(void* const parent, void* const child, unsigned count);
    bool AddDebugParent(void* const parent, void* const child) { return AddDebugParent(parent, child, 0); }
    bool RemoveDebugParent(void* const parent, void* const child, unsigned count);
    bool RemoveDebugParent(void* const parent, void* const child) { return RemoveDebugParent(parent, child, 0); }
    bool DebugDataChanged(void* const item, unsigned count);
    bool DebugDataChanged(void* const item) { return DebugDataChanged(item, 0); }
    bool DebugDataChanged(const unsigned& uid);

    // The endpoint's pull callbacks (run on the library's worker).
    static void OnPullItemList(Sorn_IStreamOut1_1* out, void* context);
    static void OnPullItemData(std::uint32_t uid, Sorn_IStreamOut1_1* out, void* context);

    // Whether an endpoint is open (for tests and tools).
    bool HasEndpoint() const { return m_endpoint != nullptr; }
    // Test seam: the next UID handed out is `last` + 1.
    void SetUIDCounterForTest(std::uint32_t last);
    // Test seam: called by the destructor, on its thread, when it begins to
    // wait for endpoint calls still in progress on other threads.
    void SetCloseWaitObserverForTest(std::function<void()> observer);

private:
    struct Item {
        std::string name;
        Sorn_TDebugItem1_1 kind = 0;
        std::uint32_t uid = 0;
        PullFunction pull = nullptr;
        std::string data;
        bool dirty = true;
        std::set<std::uintptr_t> parents;
        std::set<std::uintptr_t> children;
    };

    void Open(std::string name, std::string version);
    void SendItemList(Sorn_IStreamOut1_1* out);
    void GetItemData(std::uint32_t uid, Sorn_IStreamOut1_1* out);
    std::uint32_t findUID(std::uintptr_t address) const;
    bool findDebugComponent(std::uint32_t uid, std::uintptr_t& address) const;
    std::uint32_t generateNewUID();
    // A use of the endpoint for calls made outside the lock: taken under the
    // lock (none once closing), it keeps the destructor from releasing the
    // endpoint until the calls are over.
    class EndpointUse {
    public:
        explicit EndpointUse(DebugServer& server);  // the caller holds the lock
        ~EndpointUse();
        EndpointUse(const EndpointUse&) = delete;
        EndpointUse& operator=(const EndpointUse&) = delete;
        Sorn_IDebugServer1_1* Get() const { return m_endpoint; }

    private:
        DebugServer& m_server;
        Sorn_IDebugServer1_1* m_endpoint = nullptr;
    };
    static void NotifyListChanged(const EndpointUse& use);
    // Items whose address lies from `item` to `item + count` (saturating).
    static std::uintptr_t RangeEnd(std::uintptr_t item, unsigned count);

    std::map<std::uintptr_t, Item> m_items;
    std::uint32_t m_counter = 0;
    bool m_wrapped = false;
    Sorn_ICore1_1* m_core = nullptr;
    Sorn_IDebugServer1_1* m_endpoint = nullptr;
    bool m_closing = false;
    // Endpoint uses in progress; the destructor waits for them to end.
    std::mutex m_usesLock;
    std::condition_variable m_usesEnded;
    unsigned m_uses = 0;
    std::function<void()> m_closeWaitObserver;
};

}  // namespace Sorn_DebugLibrary
