// Base of every object that the client interface library hands out: its own
// IPC client and info object (list, server and peer objects), a use count that
// keeps it alive while a call or a callback runs, a closed state, a
// first-error-wins status, a map from message type to handler, a queue of
// received messages with on/off delivery, and the C table(s) through which
// callers reach it. See doc/design/Interfaces.md for how to build on it.
#pragma once

#include "interfaces/Job.h"
#include "ipcclient/IPComms.h"
#include "ipcserver/IPCMessage.h"  // message types and the header record (fields only)
#include "platform/StatusCode.h"
#include "platform/WaitEvent.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace General {
class TimeOutManager;
}

namespace Sorn_Interfaces {

class ConnectionManager;
class InfoObject;
class Waiter;

// A message handler owns the stream: it reads what it needs and closes it
// (or hands it on). `header` stays valid for the call only.
using MessageHandler = void (*)(const IPCMessageHeader* header, IIPCStream* stream, void* context);

class InterfaceObject {
public:
    InterfaceObject(const InterfaceObject&) = delete;
    InterfaceObject& operator=(const InterfaceObject&) = delete;

    // --- virtual operations, in slot order -----------------------------------
    // Only the connection manager deletes objects.
    virtual ~InterfaceObject();
    // Ends the object: status at least 7, handlers gone, client disconnected,
    // info object closed. Never frees memory. Derived classes clear their
    // callbacks first and then call the base.
    virtual void Close();
    // Queues a job on the worker; false (and the job is dropped) on failure.
    virtual bool PostJob(std::unique_ptr<Job> job);
    // Delivers one message to its handler (no handler: closed unread).
    virtual void OnMessage(const IPCMessageHeader& header, IIPCStream* stream);
    // A peer handshake ended well / failed. The base signals the event.
    virtual void OnConnected();
    virtual void OnConnectFailed(StatusCode status);

    // --- state ---------------------------------------------------------------
    bool IsAlive();  // not closed, or a use still held
    bool IsClosed();
    // False when closed; else one more use. Pair with ReleaseUse (UseGuard).
    bool AddUse();
    void ReleaseUse();
    // First non-zero status wins; a non-zero one drops every handler and wakes
    // every waiter. Returns whether the status was 0 before.
    bool SetStatus(StatusCode status);
    StatusCode GetStatus();
    // Which form public numbers of this object take (with or without 2015).
    StatusForm Form() const { return m_form; }
    std::uint32_t ToPublic(StatusCode status) const { return status.ToPublic(m_form); }

    // --- connection ------------------------------------------------------------
    // Gives the object its own IPC client and info object and tells the
    // connection manager to listen for it. Failure: status 5.
    void AttachClient();
    IIPComms* Client() const { return m_client; }
    InfoObject* Info() const { return m_info; }
    // Waits on the handshake event; not signalled in time: status 3.
    StatusCode WaitConnected(std::uint32_t ms);
    // Connects this object's client to the router (module 1) as a list or
    // server object of connection type `type`; the result is also the
    // object's status when it fails.
    StatusCode ConnectToRouter(std::uint8_t type, General::TimeOutManager& timeout);
    // Peer handshake (identity exchange). The initiator opens the connection
    // with client kind `kind` and expects the acceptor to connect back with
    // `answerKind`; the acceptor answers an incoming MT_Connect of `kind`
    // from `peer`. Both end in OnConnected or OnConnectFailed.
    void ConnectInitiating(std::uint8_t kind, std::uint8_t answerKind, std::uint16_t peer,
                           std::uint32_t timeoutMs);
    void ConnectAccepting(std::uint8_t kind, std::uint16_t peer);
    // True once the handshake made this a peer object: messages whose Src or
    // writer is not the peer are dropped from then on.
    bool IsPeerBound() const { return m_peerBound; }
    // True once the connection is known to be lost: an MT_Disconnected
    // reached the object, or its client reports the peer gone.
    bool IsPeerLost();

    // --- handlers and delivery ---------------------------------------------
    // Needs a use; replaces any handler of that type.
    bool RegisterHandler(std::uint32_t type, MessageHandler handler, void* context);
    // Removes the handler of `type` (0: all) when its context is `context`
    // (null: any), then waits until no other thread is still inside a call
    // of a handler with that type and context, so that the context may go.
    void RemoveHandler(std::uint32_t type, void* context = nullptr);
    // Called by the receive thread: takes the stream (closed on failure).
    void QueueIncoming(const IPCMessageHeader& header, IIPCStream* stream);
    void DrainIncoming();
    void EnableDispatch();
    void DisableDispatch();
    bool IsDispatching();

    // The thunks' look-up: the object that published `table`, pinned (one use
    // taken whether closed or not, so that it is not deleted under the call);
    // null when no live object published it. Unpin with ReleaseUse while
    // `keep` still holds the manager.
    static InterfaceObject* PinByTable(const void* table, std::shared_ptr<ConnectionManager>& keep);
    // For calls made inside a thunk's call, which already holds the manager.
    static InterfaceObject* PinByTable(const void* table) {
        std::shared_ptr<ConnectionManager> keep;
        return PinByTable(table, keep);
    }

    ConnectionManager& Manager() const { return *m_manager; }
    std::uint64_t Serial() const { return m_serial; }

protected:
    // Takes the constructor's use and enters the live set; throws the
    // connection manager's StatusCode when there is none and none can be made.
    explicit InterfaceObject(StatusForm form = StatusForm::V1_0);
    // Makes the thunks of `table` find this object (an object may publish
    // several tables). Call in the derived constructor once the table is filled.
    void PublishTable(const void* table);
    // Every derived constructor ends with this: drops the constructor's use.
    void EndConstruction();

private:
    friend class ConnectionManager;
    friend class Waiter;
    friend class InfoObject;

    struct HandlerEntry {
        MessageHandler fn = nullptr;
        void* context = nullptr;
    };
    struct Pending {
        IPCMessageHeader header;
        IIPCStream* stream = nullptr;
    };
    struct ActiveCall {
        std::uint32_t type;
        void* context;
        std::thread::id thread;
    };

    static void OnConnectMessage(const IPCMessageHeader* header, IIPCStream* stream, void* context);
    static void OnInfoMessage(const IPCMessageHeader* header, IIPCStream* stream, void* context);
    void HandshakeFailed(StatusCode status);
    bool StreamFromPeer(const IPCMessageHeader& header, IIPCStream* stream);
    void DropHandlersLocked();
    void AddWaiter(Waiter* w);
    void RemoveWaiter(Waiter* w);
    // A waiter takes the reply types it awaits for itself: a reply carries no
    // mark of the request it answers, so two requests awaiting one type on
    // one object are made one after the other. Waits within the request's
    // time; false when the time ran out or the object failed meanwhile.
    bool ClaimReplyTypes(const std::vector<std::uint32_t>& types, General::TimeOutManager& timeout);
    void ReleaseReplyTypes(const std::vector<std::uint32_t>& types);

    ConnectionManager* m_manager;
    std::uint64_t m_serial = 0;
    StatusForm m_form;

    InfoObject* m_info = nullptr;
    Sorn_Sys::WaitEvent m_event;  // auto-reset: a handshake ended
    IIPComms* m_client = nullptr;
    std::atomic<bool> m_connected{false};  // the client connected once (a rebuild may report its loss)
    std::atomic<bool> m_peerBound{false};
    std::atomic<bool> m_peerLost{false};   // an MT_Disconnected reached this object
    // A notice of the lost peer waits in `m_pending` (not yet handed to a
    // handler): the connection manager adds no second one meanwhile, so that
    // an object whose delivery is off holds one notice, not one per look.
    std::atomic<bool> m_lostNoticeQueued{false};

    std::mutex m_stateMutex;
    bool m_closed = false;
    bool m_dispatching = false;
    StatusCode m_status{StatusCode::Ok};
    std::uint32_t m_uses = 0;

    std::mutex m_queueMutex;
    std::deque<Pending> m_pending;
    bool m_draining = false;

    std::mutex m_handlerMutex;
    std::condition_variable m_handlerIdle;
    std::map<std::uint32_t, HandlerEntry> m_handlers;
    std::vector<ActiveCall> m_activeCalls;
    std::set<Waiter*> m_waiters;
    std::set<std::uint32_t> m_claimedReplies;  // reply types a waiter holds
    std::condition_variable m_claimFree;

    // Handshake state.
    std::uint8_t m_handshakeKind = 0;  // kind expected in the next MT_Connect
    std::uint16_t m_handshakePeer = 0;
    bool m_initiator = false;

    std::vector<const void*> m_tables;
};

// Holds one use of an object for a scope: `UseGuard use(*this); if (!use) ...`.
class UseGuard {
public:
    explicit UseGuard(InterfaceObject& object) : m_object(&object), m_held(object.AddUse()) {}
    ~UseGuard() {
        if (m_held) m_object->ReleaseUse();
    }
    UseGuard(const UseGuard&) = delete;
    UseGuard& operator=(const UseGuard&) = delete;
    explicit operator bool() const { return m_held; }

private:
    InterfaceObject* m_object;
    bool m_held;
};

// Copies a text into a fixed field: at most size-1 characters, NUL-terminated.
void CopyText(char* field, std::size_t size, const char* text);

}  // namespace Sorn_Interfaces
