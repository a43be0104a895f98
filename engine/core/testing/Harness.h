// The engine core on a fake clock, with recording connections: what the tests,
// sorn-play and the benchmark drive. One Round is what one tick of the
// scheduling loop does: advance every source to now, then update the devices.
#pragma once

#include "engine/core/EngineCore.h"
#include "engine/core/testing/FakeDevice.h"
#include "platform/Clock.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Sorn_Engine_ns {

class Source;

class Harness {
public:
    // The fake clock starts at `startMs` (a time of day: 10:00:00.000).
    explicit Harness(std::uint64_t startMs = 36'000'000);
    ~Harness();

    // An application source attached to `space` (which it creates).
    Source* App(const std::string& name, std::uint16_t space = 1, std::uint64_t epoch = 0);
    // A device source attached to an existing space; null when there is none
    // (the source is destroyed and the fake released, as the engine does).
    // `onWrite` is the fake's hook from the start, so it also sees the off
    // message that a refused connection is sent on its way out.
    Source* Device(const std::string& name, std::uint16_t space = 1,
                   std::function<void(const FakeDevice::Bytes&)> onWrite = {});
    Source* Find(const std::string& name) const;
    FakeDevice& DeviceOf(const std::string& name) { return *devices_.at(name); }
    FakeApplication& AppOf(const std::string& name) { return *apps_.at(name); }
    FakeCounter& Counter() { return counter_; }

    // Parses and installs a script at once, at the source's time + `relMs`,
    // or at the application time `absMs` when `absolute`. Returns "" or the
    // failure text.
    std::string Script(Source* source, const std::string& text, std::uint64_t ms = 0, bool absolute = false);
    std::string Script(const std::string& source, const std::string& text, std::uint64_t ms = 0,
                       bool absolute = false) {
        return Script(Find(source), text, ms, absolute);
    }
    // Whether the last Script's parse yielded any record to install (the
    // parser drops what it cannot read without a word; "" from Script alone
    // does not tell).
    bool LastScriptYielded() const { return lastScriptYielded_; }
    // The connection is lost: a device's fake answers from then on as a lost
    // connection does (2005 from BeginCommand), so the engine's own path runs
    // and nothing sent on the way out reaches the device.
    void Disconnect(const std::string& name);

    // Sets the fake clock and runs one round.
    void RoundAt(std::uint64_t ms);
    // Rounds on the 10 ms grid up to and including `ms`.
    void RunTo(std::uint64_t ms);
    std::uint64_t Now() const { return now_; }
    void SetNow(std::uint64_t ms);

    EngineCore& Core() { return *core_; }

    // Rounds on the 10 ms grid from now to `relMs` after the start, returning
    // "t=<ms after the start> <device> <decoded message>" per message sent.
    std::vector<std::string> Play(std::uint64_t relMs);
    std::uint64_t Start() const { return start_; }

private:
    Sorn_Sys::ManualClock clock_;
    std::uint64_t start_;
    std::uint64_t now_;
    bool lastScriptYielded_ = false;
    FakeCounter counter_;
    std::map<std::string, std::unique_ptr<FakeDevice>> devices_;
    std::map<std::string, std::unique_ptr<FakeApplication>> apps_;
    std::map<std::string, Source*> sources_;
    std::unique_ptr<EngineCore> core_;  // last: it goes first, while the fakes exist
};

}  // namespace Sorn_Engine_ns
