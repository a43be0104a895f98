/*
 * Holds the identity texts and turns a lost peer into one callback. Registering a callback starts
 * a watch for MT_Disconnected on the owner; the message, or a loss the owner already knows of,
 * goes through Check, which posts a job that runs RunLostCallback. The callback, its flags and the
 * owner pointer are shared between threads under m_infoMutex, which is released before handlers
 * are removed or the callback is called.
 */
#include "interfaces/InfoObject.h"

#include "interfaces/Thunk.h"

namespace Sorn_Interfaces {

InfoObject::InfoObject(InterfaceObject* owner) : m_owner(owner) {
    SetOwnIdentity("System", "Sorn System", SORN_INTERFACES_VERSION_TEXT);
    m_table.SetConnectionLostCallback = Thunk<&InfoObject::SetConnectionLostCallback, Sorn_IInfo1_1>;
    m_table.GetName = Thunk<&InfoObject::GetName, Sorn_IInfo1_1>;
    m_table.GetDescription = Thunk<&InfoObject::GetDescription, Sorn_IInfo1_1>;
    m_table.GetVersion = Thunk<&InfoObject::GetVersion, Sorn_IInfo1_1>;
    // Published last, because from here on a caller can find the object by its table and use the
    // entries.
    PublishTable(&m_table);
    // The constructor's use stays: the owner drops it in OwnerGone.
}

// CopyText zeroes the whole field first, so no remains of a longer earlier text go out when the
// record is sent whole to a peer.
void InfoObject::SetOwnIdentity(const char* name, const char* description, const char* version) {
    std::lock_guard<std::mutex> lock(m_infoMutex);
    CopyText(m_identity.name, sizeof m_identity.name, name);
    CopyText(m_identity.description, sizeof m_identity.description, description);
    CopyText(m_identity.version, sizeof m_identity.version, version);
}

// Overwrites the object's own texts, so the handshake must send Identity() before it calls this.
// The copy is built first and assigned under the lock in one step.
void InfoObject::SetPeerIdentity(const IdentityRecord& record) {
    IdentityRecord cut{};
    // A peer's texts are not trusted to be terminated.
    for (std::size_t i = 0; i + 1 < sizeof cut.name && record.name[i]; ++i) cut.name[i] = record.name[i];
    for (std::size_t i = 0; i + 1 < sizeof cut.description && record.description[i]; ++i)
        cut.description[i] = record.description[i];
    for (std::size_t i = 0; i + 1 < sizeof cut.version && record.version[i]; ++i)
        cut.version[i] = record.version[i];
    std::lock_guard<std::mutex> lock(m_infoMutex);
    m_identity = cut;
}

IdentityRecord InfoObject::Identity() {
    std::lock_guard<std::mutex> lock(m_infoMutex);
    return m_identity;
}

const char* InfoObject::GetName() { return m_identity.name; }
const char* InfoObject::GetDescription() { return m_identity.description; }
const char* InfoObject::GetVersion() { return m_identity.version; }

void InfoObject::SetConnectionLostCallback(Sorn_TConnectionLostCallback1_1 fn, void* context) {
    InterfaceObject* owner;
    {
        std::lock_guard<std::mutex> lock(m_infoMutex);
        owner = m_owner;
    }
    if (!owner) return;
    UseGuard use(*owner);
    if (!use) return;
    bool check = false;
    bool stop = false;
    {
        std::lock_guard<std::mutex> lock(m_infoMutex);
        m_lost = fn;
        m_lostContext = context;
        if (!fn) {
            stop = m_watching;
            m_watching = false;
        } else {
            if (!m_watching) StartWatchingLocked();
            check = true;
        }
    }
    // Outside the info mutex: removal waits for a handler call in progress,
    // which takes that mutex.
    if (stop) owner->RemoveHandler(MT_Disconnected, this);
    // Check takes the info mutex itself, so it can only be called once the block above has
    // released it.
    if (check) Check(false);
}

// The caller holds m_infoMutex. That works here because RegisterHandler does not wait for running
// handlers. It returns false on a closed owner, and m_watching then stays false.
void InfoObject::StartWatchingLocked() {
    if (!m_owner) return;
    m_watching = m_owner->RegisterHandler(MT_Disconnected, &InfoObject::OnDisconnected, this);
}

void InfoObject::StopWatching() {
    InterfaceObject* owner = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_infoMutex);
        if (!m_watching) return;
        m_watching = false;
        owner = m_owner;
    }
    if (owner) owner->RemoveHandler(MT_Disconnected, this);
}

void InfoObject::OnDisconnected(const IPCMessageHeader*, IIPCStream* stream, void* context) {
    stream->Close(false);
    static_cast<InfoObject*>(context)->Check(true);
}

void InfoObject::Check(bool realMessage) {
    InterfaceObject* owner;
    {
        std::lock_guard<std::mutex> lock(m_infoMutex);
        owner = m_owner;
    }
    if (!owner) return;
    UseGuard use(*owner);
    if (!use) return;
    // A loss that happened before anyone watched is seen from the owner's
    // own state, so registering late still reports it.
    const bool lostNow = realMessage || owner->IsPeerLost();
    bool post;
    {
        std::lock_guard<std::mutex> lock(m_infoMutex);
        // A loss is remembered even when no callback is set. Deciding and setting m_notified under
        // one lock lets just one of two concurrent calls post: the first finds it false and posts,
        // the second finds it true.
        m_lostSeen = m_lostSeen || lostNow;
        post = m_watching && m_lostSeen && !m_notified && m_lost != nullptr;
        m_notified = m_notified || post;
    }
    if (post) PostJob(MakeJob(this, [this] { RunLostCallback(); }));
}

void InfoObject::RunLostCallback() {
    Sorn_TConnectionLostCallback1_1 fn = nullptr;
    void* context = nullptr;
    InterfaceObject* owner;
    {
        std::lock_guard<std::mutex> lock(m_infoMutex);
        owner = m_owner;
        // The watch may have been stopped between posting and running, so it is checked again. The
        // callback is read only now, so a replacement set meanwhile is the one called.
        if (!owner || !m_watching) return;
        fn = m_lost;
        context = m_lostContext;
    }
    UseGuard use(*owner);
    if (!use || !fn) return;
    try {
        // Called without the info mutex, so the callback may itself call
        // SetConnectionLostCallback. What it throws is swallowed here.
        fn(0, context);
    } catch (...) {
    }
}

void InfoObject::Close() {
    // Needs m_owner to remove the handler, so it runs before the pointer is cleared.
    StopWatching();
    {
        std::lock_guard<std::mutex> lock(m_infoMutex);
        m_owner = nullptr;
    }
    InterfaceObject::Close();
}

void InfoObject::OwnerGone() {
    {
        std::lock_guard<std::mutex> lock(m_infoMutex);
        m_owner = nullptr;
    }
    // Comes last and outside the lock, because the worker may delete this object once the use is
    // gone.
    ReleaseUse();
}

}  // namespace Sorn_Interfaces
