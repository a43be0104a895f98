// In-memory stand-in for the IPC client library, for unit tests of the layers
// above it (the router, the client interface library). One FakeIPCNetwork is
// one "machine": it hands out client and server endpoints that implement
// IIPComms, keeps which modules live, and carries whole messages between them.
//
// Differences from the real library, on purpose:
// - a written stream reaches its target only when the writer closes it
//   normally; an abandoned one is counted and never delivered;
// - waits can be put under the test's control (SetManualTimeOuts): a wait
//   then ends only on a stream, CancelWait or ExpireWait, so a test decides
//   exactly when a reader's time-out "passes".
#pragma once

#include "ipcclient/IPComms.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

// How an injected stream reads back.
struct FakeStreamShape {
    // Bytes handed out per reader transfer at most (0: as many as asked).
    std::uint32_t chunk = 0;
    // The transfer that delivers the last bytes still reports "more data"
    // and a further transfer reports the end with no bytes.
    bool lateEnd = false;
    // The stream never ends: after its bytes it delivers one zero byte per
    // transfer with "more data" for ever (a peer that trickles).
    bool endless = false;
};

class FakeIPCNetwork {
public:
    using StreamShape = FakeStreamShape;

    // What the next writer streams towards one destination do.
    enum class OpenRule { Normal, TimeOut, NotConnected };

    FakeIPCNetwork();
    ~FakeIPCNetwork();
    FakeIPCNetwork(const FakeIPCNetwork&) = delete;
    FakeIPCNetwork& operator=(const FakeIPCNetwork&) = delete;

    // Endpoints; every client gets a new module id (2, 3, ...) at once.
    // CreateServer gives null while a server (module 1) lives.
    IIPComms* CreateClient();
    IIPComms* CreateServer();

    bool IsModuleLive(std::uint16_t id) const;
    // Connect with a privileged connection type makes the module's streams
    // to the router carry a proof (GetProvenWriter), as the real library's
    // kernel-checked proof does; this makes it fail as for a process of
    // another account (Connect answers NotAvailable). Injected streams never
    // carry a proof.
    void RefuseProofs(std::uint16_t id);
    // The module dies without a word, as when its process is killed.
    void KillModule(std::uint16_t id);

    // Failure injection for writers towards `dst`.
    void SetOpenRule(std::uint16_t dst, OpenRule rule);
    // Writer transfers towards `dst` fail with `status` once `afterBytes`
    // bytes of the stream have been written (the failing transfer writes up
    // to that point).
    void FailTransfersTo(std::uint16_t dst, StatusCode status, std::uint32_t afterBytes);
    void ClearRules(std::uint16_t dst);

    // Offers a raw stream to `dst` as if module `from` had written it.
    void Inject(std::uint16_t from, std::uint16_t dst, std::vector<std::uint8_t> bytes,
                StreamShape shape = {});
    // Streams offered to `module` and not yet taken.
    std::size_t Queued(std::uint16_t module) const;
    // Writers closed as abandoned; streams delivered (closed normally).
    std::size_t AbandonedStreams() const;
    std::size_t DeliveredStreams() const;
    // Raw bytes of every stream delivered to `dst` so far, oldest first
    // (kept also once the stream was read).
    std::vector<std::vector<std::uint8_t>> DeliveredTo(std::uint16_t dst) const;

    // Called before every transfer, with true for writers and false for
    // readers (tests advance a clock here).
    void SetTransferHook(std::function<void(bool writer)> hook);

    // Manual time-outs: waits with a non-zero time-out no longer end by time.
    void SetManualTimeOuts(bool manual);
    // Waits (real time, up to `ms`) until a reader of `module` is blocked in
    // WaitForReader with nothing offered to it: everything sent to the module
    // has been taken and handled. False when that does not happen in time.
    bool WaitUntilBlocked(std::uint16_t module, std::uint32_t ms = 30000);
    // Ends the blocked wait of `module` as a time-out, then waits until its
    // reader is blocked again (its idle work done). False on a real time-out.
    bool ExpireWait(std::uint16_t module, std::uint32_t ms = 30000);
    // Ends every blocked wait as a time-out, without waiting for anything.
    void ReleaseWaits();

    struct State;  // shared with the endpoints

private:
    std::shared_ptr<State> state_;
};
