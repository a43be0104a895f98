/*
 * Carries whole byte messages between endpoints in one process, with everything they share kept in
 * one State under a single mutex and condition variable. A writer gathers bytes privately and
 * hands them over on a normal close; State::Offer queues them under a rising sequence number, and
 * a waiting endpoint takes the oldest and wraps it in a reader. The factory methods claim module
 * ids, and an offer to an id that no longer lives is dropped. Endpoints and streams hold the State
 * by shared_ptr, so they can outlive the network object. Test controls work by changing the State
 * and waking the waiters.
 */
#include "ipcclient/fake/FakeIPCNetwork.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace {

constexpr std::uint32_t kMsgDisconnected = 0x20002;
constexpr std::uint32_t kMsgConnect = 0x20004;
constexpr std::uint16_t kRouterModule = 1;

// One finished stream waiting in a module's queue. The seq runs across all modules, so a list wait
// can compare the fronts of several queues.
struct Offered {
    std::uint32_t seq = 0;
    std::uint16_t from = 0;
    std::vector<std::uint8_t> bytes;
    FakeIPCNetwork::StreamShape shape;
    std::uint8_t provenType = 0;  // the writer's proof (0: none), streams to the router only
};

// afterBytes counts from the start of the stream, not per transfer.
struct TransferFailure {
    StatusCode status;
    std::uint32_t afterBytes = 0;
};

void PutU16(std::vector<std::uint8_t>& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v & 0xFF));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}

void PutU32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The 12-byte message header followed by the payload: what the library itself
// writes for its connect and disconnect notices.
std::vector<std::uint8_t> Notice(std::uint16_t src, std::uint16_t dst, std::uint32_t type,
                                 const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> b;
    PutU16(b, src);
    PutU16(b, dst);
    PutU32(b, type);
    // The size covers the payload alone: a connect notice says 3 here although the whole message
    // is 15 bytes.
    PutU16(b, static_cast<std::uint16_t>(payload.size()));
    PutU16(b, 0);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

}  // namespace

struct FakeIPCNetwork::State {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::uint16_t nextModule = 2;
    std::uint32_t nextSeq = 1;
    std::set<std::uint16_t> live;
    // Offer appends under the mutex, so seq rises from front to back and the front is the oldest
    // of its queue.
    std::map<std::uint16_t, std::deque<Offered>> offered;
    std::map<std::uint16_t, int> blocked;          // readers waiting per module
    // Only grows, unlike blocked, so ExpireWait can tell a new wait from the one it has just
    // ended.
    std::map<std::uint16_t, std::uint64_t> blockings;  // times a reader began to block
    // A reader notes this number when it blocks and gives up once it differs. One counter serves
    // all modules.
    std::uint64_t expireGeneration = 0;
    std::map<std::uint16_t, OpenRule> openRules;
    std::map<std::uint16_t, TransferFailure> transferFailures;
    std::map<std::uint16_t, std::vector<std::vector<std::uint8_t>>> delivered;
    std::size_t abandoned = 0;
    std::size_t deliveredCount = 0;
    std::function<void(bool)> transferHook;
    bool manual = false;
    // Modules whose endpoint connected to the router with a privileged type,
    // and the type; modules whose proofs the "kernel" refuses.
    std::map<std::uint16_t, std::uint8_t> proven;
    std::set<std::uint16_t> refusedProofs;

    void Offer(std::uint16_t from, std::uint16_t dst, std::vector<std::uint8_t> bytes,
               StreamShape shape, std::uint8_t provenType = 0) {
        // Caller holds the mutex.
        if (!live.count(dst)) return;
        // The copy for DeliveredTo has to be taken before the bytes are moved into the queue
        // entry.
        delivered[dst].push_back(bytes);
        ++deliveredCount;
        offered[dst].push_back(Offered{nextSeq++, from, std::move(bytes), shape, provenType});
        // Readers of different modules and waiting tests share this condition variable, so waking
        // just one could wake the wrong one.
        changed.notify_all();
    }
    // What a stream of `from` to `dst` proves, as the real library does for
    // an endpoint that connected to the router with a privileged type.
    std::uint8_t ProofOf(std::uint16_t from, std::uint16_t dst) const {
        if (dst != kRouterModule) return 0;
        auto p = proven.find(from);
        return p == proven.end() ? 0 : p->second;
    }
};

namespace {

using State = FakeIPCNetwork::State;

// Copies the hook under the mutex but calls it unlocked, so a hook may call network methods that
// take the same mutex, or even replace itself.
void RunHook(State& s, bool writer) {
    std::function<void(bool)> hook;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        hook = s.transferHook;
    }
    if (hook) hook(writer);
}

class FakeWriter final : public IIPCStream {
public:
    FakeWriter(std::shared_ptr<State> s, std::uint16_t from, std::uint16_t to)
        : state_(std::move(s)), from_(from), to_(to) {}

    void Close(bool abandon) override {
        {
            // The lock ends with this block, before the delete: state_ may be the last owner, and
            // the mutex must not be destroyed while held.
            std::lock_guard<std::mutex> lock(state_->mutex);
            // The proof is looked up at close, not at open, so a Connect made while the stream was
            // open counts.
            if (abandon) ++state_->abandoned;
            else state_->Offer(from_, to_, std::move(bytes_), {}, state_->ProofOf(from_, to_));
        }
        delete this;
    }

    StatusCode Transfer(void* buffer, std::uint32_t& length, std::uint32_t) override {
        RunHook(*state_, true);
        if (!buffer && length) return StatusCode(StatusCode::InvalidParameters);
        std::lock_guard<std::mutex> lock(state_->mutex);
        // The target may have died since the stream was opened. As length reports what was taken,
        // it becomes 0.
        if (!state_->live.count(to_)) {
            length = 0;
            return StatusCode(StatusCode::NotConnected);
        }
        const auto* p = static_cast<const std::uint8_t*>(buffer);
        auto rule = state_->transferFailures.find(to_);
        if (rule != state_->transferFailures.end() &&
            bytes_.size() + length > rule->second.afterBytes) {
            // With afterBytes 10, 8 bytes held and 5 more offered, room is 2: two bytes are kept,
            // length becomes 2 and the rule's status is returned. A later non-empty transfer finds
            // room 0.
            const std::size_t room =
                rule->second.afterBytes > bytes_.size() ? rule->second.afterBytes - bytes_.size() : 0;
            bytes_.insert(bytes_.end(), p, p + room);
            length = static_cast<std::uint32_t>(room);
            return rule->second.status;
        }
        if (length) bytes_.insert(bytes_.end(), p, p + length);
        return StatusCode(StatusCode::Ok);
    }

    std::uint16_t GetWriterModule() override { return from_; }

private:
    std::shared_ptr<State> state_;
    std::uint16_t from_;
    std::uint16_t to_;
    std::vector<std::uint8_t> bytes_;
};

// Owns its bytes outright once taken from the queue, so reading goes on unchanged if the writer's
// or the target's module dies.
class FakeReader final : public IIPCStream {
public:
    FakeReader(std::shared_ptr<State> s, Offered o) : state_(std::move(s)), o_(std::move(o)) {}

    void Close(bool) override { delete this; }

    StatusCode Transfer(void* buffer, std::uint32_t& length, std::uint32_t) override {
        RunHook(*state_, false);
        if (!buffer && length) return StatusCode(StatusCode::InvalidParameters);
        auto* out = static_cast<std::uint8_t*>(buffer);
        // pos_ never passes the size, so this cannot wrap below zero.
        const std::size_t left = o_.bytes.size() - pos_;
        if (left == 0 && o_.shape.endless) {
            if (length == 0) return StatusCode(StatusCode::MoreDataAvailable);
            out[0] = 0;
            length = 1;
            return StatusCode(StatusCode::MoreDataAvailable);
        }
        std::size_t n = std::min<std::size_t>(length, left);
        // The smallest of request, remainder and chunk wins: 10 bytes read with a 64-byte buffer
        // and chunk 4 come out as 4, 4 and 2.
        if (o_.shape.chunk) n = std::min<std::size_t>(n, o_.shape.chunk);
        // An empty stream or a zero-length request may come with null pointers, which memcpy must
        // not be given.
        if (n) std::memcpy(out, o_.bytes.data() + pos_, n);
        pos_ += n;
        length = static_cast<std::uint32_t>(n);
        if (pos_ < o_.bytes.size() || o_.shape.endless) return StatusCode(StatusCode::MoreDataAvailable);
        // Only a transfer that moved bytes is held back; the following one has n == 0 and falls
        // through to Ok.
        if (o_.shape.lateEnd && n > 0) return StatusCode(StatusCode::MoreDataAvailable);
        return StatusCode(StatusCode::Ok);
    }

    std::uint16_t GetWriterModule() override { return o_.from; }
    // The proof can be taken once: the first call clears it, and a second gives module 0, type 0
    // and false.
    bool GetProvenWriter(std::uint16_t& module, std::uint8_t& type) override {
        module = o_.provenType ? o_.from : 0;
        type = o_.provenType;
        o_.provenType = 0;
        return module != 0;
    }

private:
    std::shared_ptr<State> state_;
    Offered o_;
    std::size_t pos_ = 0;
};

class FakeComms final : public IIPComms {
public:
    FakeComms(std::shared_ptr<State> s, std::uint16_t id) : state_(std::move(s)), id_(id) {}

    void Release() override {
        // Disconnect takes the mutex itself, so it has to run before the lock below. If it already
        // gave up the module, the release below does nothing.
        if (connected_) Disconnect();
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            ReleaseModuleLocked();
        }
        delete this;
    }

    StatusCode GetStatus() override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        // A killed peer turns the status to NotConnected even though connected_ stays true.
        if (connected_ && state_->live.count(id_) && state_->live.count(peer_))
            return StatusCode(StatusCode::Ok);
        return StatusCode(StatusCode::NotConnected);
    }

    std::uint16_t GetModuleId() override { return id_; }
    std::uint16_t GetPeerId() override { return peer_; }

    IIPCStream* OpenWriter(std::uint16_t destination, std::uint32_t) override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        // Rules are looked at before liveness, so a TimeOut rule gives null even when the
        // destination is dead. A Normal rule falls through to the usual check.
        auto rule = state_->openRules.find(destination);
        if (rule != state_->openRules.end()) {
            if (rule->second == FakeIPCNetwork::OpenRule::TimeOut) return nullptr;
            if (rule->second == FakeIPCNetwork::OpenRule::NotConnected) return IPCWriterNotConnected();
        }
        if (!state_->live.count(id_) || !state_->live.count(destination)) return IPCWriterNotConnected();
        return new FakeWriter(state_, id_, destination);
    }

    IIPCStream* WaitForReader(const Module_ID_Entry* list, std::uint32_t& count,
                              std::uint32_t timeoutMs) override {
        // count is the list length on the way in and the index of the serving entry on the way
        // out; it stays 0 whenever null is returned.
        const std::uint32_t n = count;
        count = 0;
        if (!list || n == 0) return nullptr;
        std::unique_lock<std::mutex> lock(state_->mutex);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        bool counted = false;
        std::uint64_t generation = state_->expireGeneration;
        // Takes this wait out of blocked, once at most. Every exit after counting needs it, or
        // WaitUntilBlocked would see a reader that has gone.
        auto unblock = [&] {
            if (counted)
                for (std::uint32_t i = 0; i < n; ++i) --state_->blocked[list[i].ModuleId];
            counted = false;
        };
        // The order of the checks matters: a stream beats a pending cancel, which then stays set
        // for the next wait, and a cancel beats the time-out.
        for (;;) {
            // The oldest stream offered to any listed module.
            std::deque<Offered>* from = nullptr;
            std::uint32_t index = 0;
            for (std::uint32_t i = 0; i < n; ++i) {
                auto q = state_->offered.find(list[i].ModuleId);
                if (q == state_->offered.end() || q->second.empty()) continue;
                // With fronts numbered 7 and 4 the second is taken. The strict comparison lets the
                // first entry win when a module is listed twice.
                if (!from || q->second.front().seq < from->front().seq) {
                    from = &q->second;
                    index = i;
                }
            }
            if (from) {
                unblock();
                Offered o = std::move(from->front());
                from->pop_front();
                count = index;
                return new FakeReader(state_, std::move(o));
            }
            // A cancel set while nobody waits is kept and ends the next wait that finds no stream.
            // It is used up here, so it ends one wait only.
            if (cancel_) {
                cancel_ = false;
                unblock();
                return nullptr;
            }
            // A zero time-out polls once and never counts as blocked. An expiry ends only a wait
            // that had already blocked when the number was raised.
            if (timeoutMs == 0 || (counted && state_->expireGeneration != generation)) {
                unblock();
                return nullptr;
            }
            // Done once per wait, not per wake-up. Otherwise blockings would count wake-ups, and
            // two waiting readers would keep waking each other through the notify below.
            if (!counted) {
                counted = true;
                generation = state_->expireGeneration;
                for (std::uint32_t i = 0; i < n; ++i) {
                    ++state_->blocked[list[i].ModuleId];
                    ++state_->blockings[list[i].ModuleId];
                }
                state_->changed.notify_all();
            }
            // The mode is read again on each pass, so switching it also reaches readers already
            // waiting. A stream offered just as a timed wait runs out stays queued for the next
            // wait.
            if (state_->manual || timeoutMs == 0xFFFFFFFFu) {
                state_->changed.wait(lock);
            } else if (state_->changed.wait_until(lock, deadline) == std::cv_status::timeout) {
                unblock();
                return nullptr;
            }
        }
    }

    IIPCStream* WaitForReader(std::uint16_t module, std::uint32_t timeoutMs) override {
        Module_ID_Entry one;
        one.ModuleId = module;
        std::uint32_t count = 1;
        return WaitForReader(&one, count, timeoutMs);
    }

    void CancelWait() override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        cancel_ = true;
        state_->changed.notify_all();
    }

    StatusCode Connect(std::uint8_t type, std::uint16_t module, std::uint32_t) override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (!state_->live.count(id_) || !state_->live.count(module)) return StatusCode(StatusCode::NotConnected);
        // The proof is settled before the notice is offered, so the connect notice already carries
        // it. A refusal returns before anything changes, while a connect with an unprivileged type
        // drops an earlier proof.
        if (module == kRouterModule) {
            if (IsPrivilegedConnectionType(type) && state_->refusedProofs.count(id_))
                return StatusCode(StatusCode::NotAvailable);
            if (IsPrivilegedConnectionType(type)) state_->proven[id_] = type;
            else state_->proven.erase(id_);
        }
        // The payload is the type and then the id, low byte first: type 3 from module 2 gives 3,
        // 2, 0.
        std::vector<std::uint8_t> payload{type};
        PutU16(payload, id_);
        state_->Offer(id_, module, Notice(id_, module, kMsgConnect, payload), {}, state_->ProofOf(id_, module));
        peer_ = module;
        connected_ = true;
        return StatusCode(StatusCode::Ok);
    }

    // Accepting sends the same notice as Connect, with type 0.
    StatusCode Accept(std::uint16_t module, std::uint32_t timeoutMs) override {
        return Connect(0, module, timeoutMs);
    }

    void Disconnect() override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        // A second call stops here, and so does one on an endpoint that never connected, which
        // keeps its module until Release.
        if (!connected_) return;
        connected_ = false;
        // The router is told whoever the peer was, and before the module is released, as that
        // erases the proof the notice carries. A killed module sends nothing.
        if (state_->live.count(id_))
            state_->Offer(id_, kRouterModule, Notice(id_, kRouterModule, kMsgDisconnected, {}), {},
                          state_->ProofOf(id_, kRouterModule));
        ReleaseModuleLocked();
    }

    ThisCommSystem* GetCommSystem() override { return nullptr; }

private:
    // Caller holds the mutex. The flag keeps a second call from erasing an id that CreateClient
    // has meanwhile given to another endpoint.
    void ReleaseModuleLocked() {
        if (released_) return;
        released_ = true;
        state_->live.erase(id_);
        state_->proven.erase(id_);
        state_->offered.erase(id_);
        state_->changed.notify_all();
    }

    std::shared_ptr<State> state_;
    std::uint16_t id_;
    std::uint16_t peer_ = 0;
    bool connected_ = false;
    bool cancel_ = false;
    bool released_ = false;
};

}  // namespace

FakeIPCNetwork::FakeIPCNetwork() : state_(std::make_shared<State>()) {}
FakeIPCNetwork::~FakeIPCNetwork() = default;

IIPComms* FakeIPCNetwork::CreateClient() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Bounded, so that null comes back when every id is taken. The 16-bit counter wraps from 65535
    // to 0 and is lifted to 2, which keeps 0 and the router's 1 out of use.
    for (int tries = 0; tries < 65535; ++tries) {
        std::uint16_t id = state_->nextModule++;
        if (state_->nextModule < 2) state_->nextModule = 2;
        if (id < 2 || state_->live.count(id)) continue;
        state_->live.insert(id);
        return new FakeComms(state_, id);
    }
    return nullptr;
}

IIPComms* FakeIPCNetwork::CreateServer() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->live.count(kRouterModule)) return nullptr;
    state_->live.insert(kRouterModule);
    return new FakeComms(state_, kRouterModule);
}

bool FakeIPCNetwork::IsModuleLive(std::uint16_t id) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->live.count(id) != 0;
}

// Takes effect at the module's next privileged Connect to the router; a proof it already holds
// stays. ClearRules does not lift the refusal.
void FakeIPCNetwork::RefuseProofs(std::uint16_t id) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->refusedProofs.insert(id);
}

// Unread streams to the module are lost, but a reader waiting on it only wakes and goes on
// waiting, since WaitForReader does not look at liveness.
void FakeIPCNetwork::KillModule(std::uint16_t id) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->live.erase(id);
    state_->proven.erase(id);
    state_->offered.erase(id);
    state_->changed.notify_all();
}

// Consulted when a writer is opened, so streams already open are not affected.
void FakeIPCNetwork::SetOpenRule(std::uint16_t dst, OpenRule rule) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->openRules[dst] = rule;
}

// Consulted on each transfer, so it also hits writers already open, counting the bytes they hold.
void FakeIPCNetwork::FailTransfersTo(std::uint16_t dst, StatusCode status, std::uint32_t afterBytes) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->transferFailures[dst] = TransferFailure{status, afterBytes};
}

void FakeIPCNetwork::ClearRules(std::uint16_t dst) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->openRules.erase(dst);
    state_->transferFailures.erase(dst);
}

// The destination must live or the stream is dropped, but `from` is not checked and may be any
// number.
void FakeIPCNetwork::Inject(std::uint16_t from, std::uint16_t dst, std::vector<std::uint8_t> bytes,
                            StreamShape shape) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->Offer(from, dst, std::move(bytes), shape);
}

std::size_t FakeIPCNetwork::Queued(std::uint16_t module) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto q = state_->offered.find(module);
    return q == state_->offered.end() ? 0 : q->second.size();
}

std::size_t FakeIPCNetwork::AbandonedStreams() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->abandoned;
}

// Counted in Offer, so injected streams and the connect and disconnect notices are included, and
// streams closed towards a dead module are not.
std::size_t FakeIPCNetwork::DeliveredStreams() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->deliveredCount;
}

std::vector<std::vector<std::uint8_t>> FakeIPCNetwork::DeliveredTo(std::uint16_t dst) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto d = state_->delivered.find(dst);
    return d == state_->delivered.end() ? std::vector<std::vector<std::uint8_t>>{} : d->second;
}

void FakeIPCNetwork::SetTransferHook(std::function<void(bool)> hook) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->transferHook = std::move(hook);
}

// Waits that begin afterwards note the new number and block as usual.
void FakeIPCNetwork::ReleaseWaits() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    ++state_->expireGeneration;
    state_->changed.notify_all();
}

void FakeIPCNetwork::SetManualTimeOuts(bool manual) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->manual = manual;
    state_->changed.notify_all();
}

bool FakeIPCNetwork::WaitUntilBlocked(std::uint16_t module, std::uint32_t ms) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    // Both conditions are needed: between an offer and the reader's wake-up the module still
    // counts as blocked although its queue holds a stream.
    return state_->changed.wait_for(lock, std::chrono::milliseconds(ms), [&] {
        auto q = state_->offered.find(module);
        return state_->blocked[module] > 0 && (q == state_->offered.end() || q->second.empty());
    });
}

// The counter is shared, so blocked readers of other modules time out too. Each of the two waits
// may take up to ms.
bool FakeIPCNetwork::ExpireWait(std::uint16_t module, std::uint32_t ms) {
    if (!WaitUntilBlocked(module, ms)) return false;
    std::unique_lock<std::mutex> lock(state_->mutex);
    // Read before the expiry is announced. If it is 5, the reader must block a sixth time; blocked
    // alone would not do, as it still shows the old wait until that reader runs.
    const std::uint64_t before = state_->blockings[module];
    ++state_->expireGeneration;
    state_->changed.notify_all();
    return state_->changed.wait_for(lock, std::chrono::milliseconds(ms), [&] {
        auto q = state_->offered.find(module);
        return state_->blockings[module] > before && state_->blocked[module] > 0 &&
               (q == state_->offered.end() || q->second.empty());
    });
}
