// The info object of every object that has an IPC client: an identity record
// (own, then after a peer handshake the peer's) and a connection-lost report
// made at most once, on the worker thread.
#pragma once

#include "interfaces/Framing.h"
#include "interfaces/InterfaceObject.h"
#include "interfaces/Sorn_Interfaces.h"

#include <mutex>

namespace Sorn_Interfaces {

class InfoObject final : public InterfaceObject {
public:
    // Made by the owner's AttachClient; the owner holds the constructor's use
    // until it is deleted itself, so the info object never goes first.
    explicit InfoObject(InterfaceObject* owner);

    Sorn_IInfo1_1* Table() { return &m_table; }

    // The owner's own texts, each cut to 255 characters (null counts as "").
    void SetOwnIdentity(const char* name, const char* description, const char* version);
    // A peer's record: each field cut and NUL-terminated within its 256 bytes.
    void SetPeerIdentity(const IdentityRecord& record);
    IdentityRecord Identity();

    void StopWatching();
    void Close() override;
    void OwnerGone();  // the owner's destructor

    // Table entries.
    void SetConnectionLostCallback(Sorn_TConnectionLostCallback1_1 fn, void* context);
    const char* GetName();
    const char* GetDescription();
    const char* GetVersion();

private:
    static void OnDisconnected(const IPCMessageHeader* header, IIPCStream* stream, void* context);
    void StartWatchingLocked();
    void Check(bool realMessage);
    void RunLostCallback();

    Sorn_IInfo1_1 m_table{};
    std::mutex m_infoMutex;
    IdentityRecord m_identity{};
    Sorn_TConnectionLostCallback1_1 m_lost = nullptr;
    void* m_lostContext = nullptr;
    InterfaceObject* m_owner;
    bool m_lostSeen = false;
    bool m_notified = false;
    bool m_watching = false;
};

}  // namespace Sorn_Interfaces
