/*
 * Turns the library's callbacks for applications and devices into work on the engine core. A new
 * connection is wrapped in a ClientLink, given a Source, told its handlers, accepted and then
 * attached to a space; later requests reach the same Source through the link passed as context.
 * Handlers first ask the UseGuard for admission, then take the engine mutex with Begin and End
 * around changes to the core. Scripts leave this path early: they get a start time and a parser
 * and go to the parse queue. Waits for a client's answer are kept outside the mutex.
 */
#include "engine/core/Callbacks.h"

#include "engine/core/EngineCore.h"
#include "engine/runtime/DebugNode.h"
#include "engine/runtime/StatisticSample.h"
#include "engine/script/Parser.h"

#include <memory>
#include <new>

namespace Sorn_Engine_ns {

namespace {

void Report(const char* text) { DebugNode::Log(text); }

constexpr const char* kName = "Sorn Engine";
constexpr const char* kVersion = "1.1.2.8";

// The cast relies on the manager's work object being a CoreWork. Null means no work object is set.
EngineCore* CoreOf(ConnectionMgr* mgr) {
    auto* work = static_cast<CoreWork*>(mgr->Work());
    return work ? work->Core() : nullptr;
}

// One connection of the library as the engine core sees it (its seam) and
// as the parse queue reads it. It owns the client table; the source owns it
// and gives it back through Release when the source is destroyed.
class ClientLink final : public ApplicationConnection, public DeviceConnection, public QueuedSource {
public:
    // The connection handlers pass exactly one of `app` and `dev` and null for the other; the
    // methods below use that to tell the two kinds apart.
    ClientLink(ConnectionMgr* mgr, Sorn_IApplicationClient1_1* app, Sorn_IDeviceClient1_1* dev)
        : mgr(mgr), app(app), dev(dev) {}

    // Seam: both kinds.
    void ClearCallbacks() override {
        if (app) {
            app->Info->SetConnectionLostCallback(app->Info, nullptr, nullptr);
            app->SetCallbacks(app, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        }
        if (dev) {
            dev->Info->SetConnectionLostCallback(dev->Info, nullptr, nullptr);
            dev->SetCallbacks(dev, nullptr, nullptr);
        }
    }
    void Release() override {
        if (app) app->Release(app);
        if (dev) dev->Release(dev);
        app = nullptr;
        dev = nullptr;
        // The link deletes itself when this scope ends, so neither the caller nor a handler may
        // touch it after Release.
        std::unique_ptr<ClientLink> self(this);  // the link ends with its client
    }

    // Seam: a device's command messages. One message is open at a time.
    int BeginCommand(DeviceCommandStream** stream, std::uint32_t) override {
        if (!stream) return Sorn_Status_InvalidParameters;
        *stream = nullptr;
        if (!dev) return Sorn_Status_NotConnected;
        if (m_out.table) return Sorn_Status_AlreadyInProgress;
        Sorn_IStreamOut1_1* out = nullptr;
        const std::uint32_t status = dev->BeginCommand(dev, &out);
        // A success status without a stream is turned into InternalError, so that OK always comes
        // with a usable stream.
        if (status != Sorn_Status_OK || !out) return status == Sorn_Status_OK ? static_cast<std::uint32_t>(Sorn_Status_InternalError) : status;
        m_out.table = out;
        *stream = &m_out;
        return Sorn_Status_OK;
    }
    int Write(DeviceCommandStream* stream, const void* data, std::uint32_t length, std::uint32_t* written,
              std::uint32_t timeoutMs) override {
        // Only the stream lent out by BeginCommand is accepted, and only while its message is
        // open.
        if (!dev || stream != &m_out || !m_out.table) return Sorn_Status_InvalidParameters;
        return dev->Write(dev, m_out.table, data, length, written, timeoutMs);
    }

    // Parse queue.
    ParseEngine* Engine() override { return mgr; }
    // Reads through whichever client table the link holds. *got is cleared first, so a call with
    // neither table reports zero bytes along with Cancelled.
    std::uint32_t ReadScript(Sorn_IStreamIn1_1* stream, void* buffer, std::uint32_t size, std::uint32_t* got,
                             std::uint32_t timeoutMs) override {
        *got = 0;
        if (app) return app->Read(app, stream, buffer, size, got, timeoutMs);
        if (dev) return dev->Read(dev, stream, buffer, size, got, timeoutMs);
        return Sorn_Status_Cancelled;
    }

    ConnectionMgr* mgr;
    Sorn_IApplicationClient1_1* app;
    Sorn_IDeviceClient1_1* dev;
    // Filled in by the connection handlers before any callback is registered, because the request
    // handlers read it without a null check.
    Source* source = nullptr;

private:
    // Send and Cancel need an open message, since they use `table` unchecked.
    struct OutStream final : DeviceCommandStream {
        int Send(std::uint32_t timeoutMs) override { return table->Send(table, timeoutMs); }
        int Cancel(std::uint32_t timeoutMs) override { return table->Cancel(table, timeoutMs); }
        void Release() override {
            Sorn_IStreamOut1_1* t = table;
            // Cleared before the library's release, which frees m_out for the next message and
            // makes a second Release do nothing.
            table = nullptr;
            if (t) t->Release(t);
        }
        Sorn_IStreamOut1_1* table = nullptr;
    };
    OutStream m_out;
};

// The context must be cast back through QueuedSource, the type it was stored as. ClientLink has
// several bases at different addresses, so casting the void pointer straight to ClientLink would
// give a wrong address.
ClientLink* LinkOf(void* context) { return static_cast<ClientLink*>(static_cast<QueuedSource*>(context)); }
void* ContextOf(ClientLink* link) { return static_cast<QueuedSource*>(link); }

// Frame of a source callback: the request, the wait for the source's
// attachment, the timer. `run` is false when the request was refused or the
// engine stops meanwhile.
struct SourceRequest {
    SourceRequest(ClientLink* link, const char* timerName)
        : link(link), guard(link->mgr), timer("Function", timerName) {
        run = guard.BeginRequest();
        if (!run) return;
        // Handlers are registered before Accept and attachment, so a request may arrive before its
        // source has a space. The wait must happen without the engine mutex, which the connection
        // handler needs in order to attach the source.
        EngineCore::WaitAttached(link->source);
        // The engine may have begun to stop during the wait, so this is asked again before the
        // handler goes on.
        run = !link->mgr->IsStopping();
    }
    ~SourceRequest() { timer.Stop(); }
    EngineCore* Core() const { return CoreOf(link->mgr); }

    ClientLink* link;
    UseGuard guard;
    FunctionTimer timer;
    bool run;
};

// Cancels the rest of the script and gives the stream back; used where a script is turned down
// after its request was admitted.
void CancelScript(Sorn_IStreamIn1_1* stream) {
    if (!stream) return;
    stream->Cancel(stream);
    stream->Release(stream);
}

// --- Request handlers (context: the connection's link).

void OnScript(Sorn_IStreamIn1_1* stream, std::uint64_t time, Sorn_TBool absolute, void* context) {
    ClientLink* link = LinkOf(context);
    SourceRequest r(link, "OnScript");
    if (!r.run) {
        if (stream) stream->Release(stream);
        return;
    }
    const std::uint64_t epoch = EngineCore::Epoch(link->source);
    std::uint64_t local = 0;
    if (!absolute) {
        // The mutex is held just for the clock reading; creating the parser and queueing do not
        // need it.
        r.guard.Begin();  // only to read the source clock
        try {
            if (!link->mgr->IsStopping()) local = r.Core()->CurrentTime(link->source);
        } catch (...) {
        }
        r.guard.End();
    }
    std::uint64_t scriptTime = 0;
    if (!ScriptTimeOf(time, absolute != 0, epoch, local, &scriptTime)) {
        CancelScript(stream);
        Report(absolute ? "Script sent with an Absolute time less then the given Epoch. Script is ignored."
                        : "Script sent with a relative time greater then can be represented. Script Ignored.");
        return;
    }
    ScriptParser* parser = nullptr;
    try {
        parser = ScriptParser::Create(2);
        const std::uint16_t space = EngineCore::SpaceId(link->source);
        const ScriptTime st(scriptTime);
        Source* const source = link->source;
        // Begin gives the parser its space, start time and source. If it refuses, the parser is
        // dropped here and the code falls through to the common failure exit.
        if (parser && !parser->Begin(&space, &st, &source)) {
            parser->Release();
            parser = nullptr;
        }
        if (parser) {
            link->mgr->Queue()->Enqueue(parser, link, stream);  // owns both from here
            return;
        }
    } catch (...) {
        if (parser) parser->Release();
    }
    CancelScript(stream);
    Report("Sorn Parser initialisation failed.");
}

// The time is absolute and the core counts from the epoch: with epoch 1000, a time of 1500 sets
// the source's clock to 500. The comparison is signed, so a value with the top bit set counts as
// before the epoch.
void OnSetTime(std::uint64_t time, void* context) {
    ClientLink* link = LinkOf(context);
    SourceRequest r(link, "OnSetTime");
    if (!r.run) return;
    const std::uint64_t epoch = EngineCore::Epoch(link->source);
    if (static_cast<std::int64_t>(time) < static_cast<std::int64_t>(epoch)) {
        Report("SetTime value is less then the given Epoch. SetTime ignored.");
        return;
    }
    r.guard.Begin();
    try {
        // Asked again under the mutex, because a stop may have begun while this thread waited for
        // it.
        if (!link->mgr->IsStopping()) r.Core()->SetTime(link->source, time - epoch);
    } catch (...) {
    }
    r.guard.End();
}

// Adds the epoch back to the source's clock, the reverse of OnSetTime. `have` tells a real answer
// of 0 from no answer at all, so nothing is sent when the engine is stopping or the reading threw.
void OnGetTime(void* context) {
    ClientLink* link = LinkOf(context);
    SourceRequest r(link, "OnGetTime");
    if (!r.run) return;
    std::uint64_t answer = 0;
    bool have = false;
    r.guard.Begin();
    try {
        if (!link->mgr->IsStopping()) {
            answer = r.Core()->CurrentTime(link->source) + EngineCore::Epoch(link->source);
            have = true;
        }
    } catch (...) {
        Report("Unable to respond to GetTime. Exception Thrown.");
    }
    r.guard.End();
    // Answered after the engine mutex is given back: the answer may wait up
    // to 1000 ms, and the tick must not wait with it.
    if (have && (!link->app || link->app->ReplyTime(link->app, answer, 1000) != Sorn_Status_OK))
        Report("Unable to respond to GetTime. System returned SendError.");
}

// The answer is a fixed value, so neither the core nor the engine mutex is needed.
void OnGetEndOfTime(void* context) {
    ClientLink* link = LinkOf(context);
    SourceRequest r(link, "OnGetEndOfTime");
    if (!r.run) return;
    if (!link->app || link->app->ReplyEndOfTime(link->app, 0x00000000FFFFFFFFull, 1000) != Sorn_Status_OK)
        Report("Unable to respond to GetTime. System returned SendError.");
}

// Shared path for requests that only change the core: admit, lock, check for a stop, run `work`,
// report. The catch also keeps exceptions from passing into the library that made the callback.
// When the engine is stopping, `work` is skipped and nothing is reported.
template <class Work>
void LockedRequest(void* context, const char* timer, const char* done, const char* failed, Work work) {
    ClientLink* link = LinkOf(context);
    SourceRequest r(link, timer);
    if (!r.run) return;
    r.guard.Begin();
    try {
        if (!link->mgr->IsStopping()) {
            work(r.Core(), link->source);
            Report(done);
        }
    } catch (...) {
        Report(failed);
    }
    r.guard.End();
}

void OnFreeze(Sorn_TBool on, void* context) {
    // The library's flag is a number, so any non-zero value switches the state on.
    LockedRequest(context, "OnFreeze", "Freeze() request done.", "Exception Thrown whilst dealing with Freeze() request.",
                  [on](EngineCore* core, Source* s) { core->Freeze(s, on != 0); });
}

void OnSuspend(Sorn_TBool on, void* context) {
    LockedRequest(context, "OnSuspend", "Suspend() request done.",
                  "Exception Thrown whilst dealing with Suspend() request.",
                  [on](EngineCore* core, Source* s) { core->Suspend(s, on != 0); });
}

void OnSetSpeed(std::uint32_t numerator, std::uint32_t denominator, void* context) {
    // A zero denominator is refused (the clock would divide by it); a zero
    // numerator stands the source's clock still.
    LockedRequest(context, "OnSetSpeed", "OnSetSpeed() request done.",
                  "Exception Thrown whilst dealing with OnSetSpeed() request.",
                  [=](EngineCore* core, Source* s) {
                      // The throw hands the refusal to LockedRequest, whose catch reports the
                      // failure message in place of the "done" one. The thrown text itself is not
                      // logged.
                      if (!core->SetSpeed(s, static_cast<std::uint16_t>(numerator),
                                          static_cast<std::uint16_t>(denominator)))
                          throw "OnSetSpeed: zero denominator.";
                  });
}

void OnSourceLost(std::uint32_t, void* context) {
    ClientLink* link = LinkOf(context);
    // Copied out first, because the link is gone after DestroySource while the guard and the queue
    // still need the manager.
    ConnectionMgr* mgr = link->mgr;
    UseGuard guard(mgr);
    if (!guard.BeginRequest()) return;  // the source stays until the engine object goes
    FunctionTimer timer("Function", "Source Lost");
    // Queued scripts read through this link, so they must leave the queue before the link is
    // destroyed.
    mgr->Queue()->DropSource(link);
    guard.Begin();
    if (!mgr->IsStopping()) {
        try {
            CoreOf(mgr)->DestroySource(link->source);  // releases the client and this link
            Report("Source removed successfully.");
        } catch (...) {
            Report("Source removal caused an exception.");
        }
    }
    guard.End();
    timer.Stop();
}

// --- Connection callbacks (context: the connection manager).

void OnCreateSpace(std::uint32_t spaceId, void* context) {
    auto* mgr = static_cast<ConnectionMgr*>(context);
    UseGuard guard(mgr);
    const bool accepted = guard.BeginRequest();
    FunctionTimer timer("Function", "OnCreateSpace");
    Sorn_IEngineServer1_1* engine = mgr->EngineServer();
    if (engine) engine->ReplyCreateSpace(engine, accepted ? 1 : 0, static_cast<std::uint16_t>(spaceId), 3000);
    timer.Stop();
}

// Runs in a fixed order: count, create the source, register handlers, Accept, attach. Until the
// source exists, failures release the client and undo the count by hand; after that, DestroySource
// does the cleaning up.
void OnApplicationConnection(Sorn_IApplicationClient1_1* client, void* context) {
    auto* mgr = static_cast<ConnectionMgr*>(context);
    UseGuard guard(mgr);
    const bool accepted = guard.BeginRequest();
    mgr->ConnectionAdded();  // counted whatever the outcome
    if (!accepted) {
        mgr->ConnectionRemoved();
        client->Release(client);
        return;
    }
    FunctionTimer timer("Function", "OnApplicationConnection");
    EngineCore* core = CoreOf(mgr);
    ClientLink* link = nullptr;
    Source* source = nullptr;
    try {
        // Destroying the link does not release the client table, which is why the failure paths
        // call client->Release themselves.
        auto made = std::make_unique<ClientLink>(mgr, client, nullptr);
        guard.Begin();
        source = core->CreateApplicationSource(made.get(), mgr);
        guard.End();
        if (source) link = made.release();  // the source owns it now
    } catch (...) {
        // This also runs when the link could not be allocated, before Begin was called, so End
        // must be harmless without a held mutex.
        guard.End();
        Report("!Exception trying to create a new source!");
        client->Release(client);
        mgr->ConnectionRemoved();
        return;
    }
    if (!source) {
        client->Release(client);
        Report("Failed to allocate a new source object.");
        mgr->ConnectionRemoved();
        return;
    }
    // Must come before the callbacks are set, because a request can arrive as soon as they are.
    link->source = source;
    client->Info->SetConnectionLostCallback(client->Info, &OnSourceLost, ContextOf(link));
    void* c = ContextOf(link);
    client->SetCallbacks(client, &OnScript, c, &OnSetTime, c, &OnGetTime, c, &OnGetEndOfTime, c, &OnFreeze, c,
                         &OnSuspend, c, &OnSetSpeed, c);
    // The application's hello is awaited before the engine mutex is taken, so
    // that a slow application cannot stall the tick for up to 3000 ms.
    std::uint16_t spaceId = 0;
    std::uint64_t epoch = 0;
    const std::uint32_t acceptStatus = client->Accept(client, kName, kVersion, &spaceId, &epoch, 3000);
    guard.Begin();
    try {
        if (mgr->IsStopping()) {
            // DestroySource also releases the client and the link, so this branch and the failure
            // branches below must not release the client again.
            core->DestroySource(source);
        } else if (acceptStatus != Sorn_Status_OK) {
            core->DestroySource(source);
            Report("Source connect Accept() failed.");
        } else if (!core->AttachApplication(source, spaceId, epoch)) {
            core->DestroySource(source);
            Report("Could not find the Space for a new connection.");
        } else {
            // Gives the mutex back before logging; the End after the try block then has nothing
            // left to release.
            guard.End();
            Report("New Application Connection.");
        }
    } catch (...) {
        Report("!Exception occured whilst attaching a new application!");
        // The clean-up may throw as well, and it must not leave the callback or skip the End
        // below.
        try {
            core->DestroySource(source);
        } catch (...) {
        }
    }
    guard.End();
    timer.Stop();
}

// Follows the same course as an application connection, with a smaller table: a device registers
// only the script handler, and its Accept returns a space but no epoch.
void OnDeviceConnection(Sorn_IDeviceClient1_1* client, void* context) {
    auto* mgr = static_cast<ConnectionMgr*>(context);
    UseGuard guard(mgr);
    if (!guard.BeginRequest()) {
        client->Release(client);
        return;
    }
    FunctionTimer timer("Function", "OnDeviceConnection");
    EngineCore* core = CoreOf(mgr);
    ClientLink* link = nullptr;
    Source* source = nullptr;
    try {
        auto made = std::make_unique<ClientLink>(mgr, nullptr, client);
        guard.Begin();
        source = core->CreateDeviceSource(made.get());
        guard.End();
        // Up to here `made` would delete the link; from now on the source does.
        if (source) link = made.release();
    } catch (...) {
        guard.End();
        Report("!Exception trying to create a new source!");
        client->Release(client);
        return;
    }
    if (!source) {
        client->Release(client);
        Report("Failed to allocate a new source object.");
        return;
    }
    // Set first, since both callbacks registered next reach the source through the link.
    link->source = source;
    client->Info->SetConnectionLostCallback(client->Info, &OnSourceLost, ContextOf(link));
    client->SetCallbacks(client, &OnScript, ContextOf(link));
    std::uint16_t spaceId = 0;
    // Awaited without the engine mutex, as for applications, so a slow device does not hold up the
    // tick.
    const std::uint32_t acceptStatus = client->Accept(client, kName, kVersion, &spaceId, 3000);
    guard.Begin();
    try {
        if (acceptStatus != Sorn_Status_OK) {
            core->DestroySource(source);
            Report("Source connect Accept() failed.");
        } else if (!core->AttachDevice(source, spaceId)) {
            core->DestroySource(source);
            Report("Could not find the Space for a new connection.");
        } else {
            // Ends the locked part early so that the log call runs without the mutex.
            guard.End();
            Report("New Device Connection.");
        }
    } catch (...) {
        Report("!Exception occurred whilst attaching a new application!");
        try {
            core->DestroySource(source);
        } catch (...) {
        }
    }
    guard.End();
    timer.Stop();
}

}  // namespace

// Converts a script's time to the source's own time line. With epoch 1000, an absolute 1500 gives
// 500; with a local time of 2000, a relative 50 gives 2050. On false the caller must not use
// *scriptTime, which may have been written.
bool ScriptTimeOf(std::uint64_t time, bool absolute, std::uint64_t epoch, std::uint64_t localTime,
                  std::uint64_t* scriptTime) {
    if (absolute) {
        if (static_cast<std::int64_t>(time) < static_cast<std::int64_t>(epoch)) return false;
        *scriptTime = time - epoch;
    } else {
        // Checked: a sum at or above 2^62 would spill into the time's kind bits.
        if (time >= kScriptTimeLimit || localTime >= kScriptTimeLimit - time) return false;
        *scriptTime = localTime + time;
    }
    // An absolute time can still be too large after the epoch is taken off, so the limit is
    // checked for both kinds.
    return *scriptTime < kScriptTimeLimit;
}

CoreWork::CoreWork() : m_core(std::make_unique<EngineCore>()) {}
// Defined here because unique_ptr needs the complete EngineCore type to destroy it.
CoreWork::~CoreWork() = default;
void CoreWork::AdvanceAll(std::uint64_t now) {
    // The observer hears of each tick before the core moves, and still does after the core has
    // been destroyed.
    if (m_observer) m_observer(now, m_observerContext);
    if (m_core) m_core->AdvanceAll(now);
}
void CoreWork::UpdateDevices() {
    if (m_core) m_core->UpdateDevices();
}
void CoreWork::Install(ScriptInstallCommand* command) {
    // A null command or a core already destroyed makes this do nothing, so a late install does no
    // harm.
    if (m_core && command) m_core->Install(*command);
}
// Ends the core but not this object; the three calls above test m_core and can still be made
// afterwards.
void CoreWork::DestroyAll() { m_core.reset(); }

// The context registered with this table must be the ConnectionMgr itself, since all three
// handlers cast it straight to that type.
EngineCallbacks ConnectionCallbacks() {
    EngineCallbacks cb;
    cb.createSpace = &OnCreateSpace;
    cb.deviceConnection = &OnDeviceConnection;
    cb.applicationConnection = &OnApplicationConnection;
    return cb;
}

}  // namespace Sorn_Engine_ns
