/*
 * Drives an engine core by hand: named fake connections become sources, scripts are parsed and
 * installed on them, and rounds are stepped in fake time. A fake stays under its name even when
 * its source was refused or disconnected, while a source is entered only after it attached. What
 * rounds send gathers in the fakes until Play collects it.
 */
#include "engine/core/testing/Harness.h"

#include "engine/core/testing/CommandDecoder.h"
#include "engine/core/internal/EngineState.h"
#include "engine/core/internal/Source.h"
#include "engine/script/Parser.h"

namespace Sorn_Engine_ns {

Harness::Harness(std::uint64_t startMs) : clock_(startMs), start_(startMs), now_(startMs), core_(std::make_unique<EngineCore>()) {}

Harness::~Harness() { core_.reset(); }

void Harness::SetNow(std::uint64_t ms) {
    now_ = ms;
    clock_.Set(ms);
}

Source* Harness::App(const std::string& name, std::uint16_t space, std::uint64_t epoch) {
    auto& app = apps_[name];
    app = std::make_unique<FakeApplication>();
    Source* s = core_->CreateApplicationSource(app.get(), &counter_);
    if (!s) return nullptr;
    if (!core_->AttachApplication(s, space, epoch)) {
        core_->DestroySource(s);
        return nullptr;
    }
    sources_[name] = s;
    return s;
}

Source* Harness::Device(const std::string& name, std::uint16_t space,
                        std::function<void(const FakeDevice::Bytes&)> onWrite) {
    auto& dev = devices_[name];
    dev = std::make_unique<FakeDevice>(name);
    dev->onWrite = std::move(onWrite);
    Source* s = core_->CreateDeviceSource(dev.get());
    if (!s) return nullptr;
    if (!core_->AttachDevice(s, space)) {
        core_->DestroySource(s);
        return nullptr;
    }
    sources_[name] = s;
    return s;
}

Source* Harness::Find(const std::string& name) const {
    auto it = sources_.find(name);
    return it == sources_.end() ? nullptr : it->second;
}

void Harness::Disconnect(const std::string& name) {
    auto it = sources_.find(name);
    if (it == sources_.end()) return;
    // A name can be in the device map and yet belong to an application source, so the source
    // itself is checked too.
    if (auto device = devices_.find(name); device != devices_.end() && it->second->device)
        device->second->beginStatus = kStatusNotConnected;
    core_->DestroySource(it->second);
    sources_.erase(it);
}

std::string Harness::Script(Source* source, const std::string& text, std::uint64_t ms, bool absolute) {
    lastScriptYielded_ = false;
    if (!source) return "no such source";
    std::uint64_t t;
    if (absolute) {
        if (ms < source->epoch) return "Script sent with an Absolute time less then the given Epoch. Script is ignored.";
        // With an epoch of 1000, application time 1500 becomes 500.
        t = ms - source->epoch;
    } else {
        t = core_->CurrentTime(source) + ms;
        // Unsigned addition wraps, and a wrapped sum is smaller than either operand, so one
        // comparison finds the overflow.
        if (t < ms) return "Script sent with a relative time greater then can be represented. Script Ignored.";
    }
    ScriptParser* parser = ScriptParser::Create(2);
    if (!parser) return "Sorn Parser initialisation failed.";
    std::uint16_t space = EngineCore::SpaceId(source);
    ScriptTime time(t, ScriptTime::kAbsolute);
    if (!parser->Begin(&space, &time, &source)) {
        parser->Release();
        return "Sorn Parser initialisation failed.";
    }
    ScriptInstallCommand* command = nullptr;
    std::string result;
    try {
        // A 20000-byte text goes in as 16384 bytes and then 3616. An empty text makes no Parse
        // call, but the command is still asked for.
        for (std::size_t at = 0; at < text.size(); at += 16384)
            parser->Parse(text.data() + at, static_cast<std::uint32_t>(std::min<std::size_t>(16384, text.size() - at)));
        command = parser->TakeInstallCommand();
    } catch (...) {
        result = "Sorn Parser Parse Conversion failed.";
    }
    if (command) {
        // Set before installing, so it stays true when Install throws.
        lastScriptYielded_ = !command->Retracts().empty() || !command->Experiences().empty() ||
                             !command->Media().empty() || !command->Devices().empty();
        try {
            core_->Install(*command);
        } catch (const char* e) {
            result = std::string("Sorn Parser Parse Assertion failed. ") + e;
        } catch (...) {
            result = "Sorn Parser Parse Assertion failed.";
        }
        command->Release();
    }
    parser->Release();
    return result;
}

void Harness::RoundAt(std::uint64_t ms) {
    SetNow(ms);
    core_->Round(ms);
}

void Harness::RunTo(std::uint64_t ms) {
    // Rounds the absolute time up to a multiple of 10: 36000003 gives 36000010. A time already on
    // the grid moves a full step on, so the current time gets no round.
    std::uint64_t t = now_ - now_ % 10 + (now_ % 10 ? 10 : 0);
    if (t == now_) t += 10;
    for (; t <= ms; t += 10) RoundAt(t);
}

std::vector<std::string> Harness::Play(std::uint64_t relMs) {
    std::vector<std::string> lines;
    auto collect = [&] {
        for (auto& [name, device] : devices_)
            for (const auto& m : device->TakeSent())
                lines.push_back("t=" + std::to_string(now_ - start_) + " " + name + " " + DecodeLine(m));
    };
    // Messages sent before this call come out first, stamped with the current time, not the time
    // they were sent.
    collect();
    std::uint64_t until = start_ + relMs;
    // This grid counts from the start time, unlike RunTo's. With 13 ms gone, adding 10 - 3 = 7
    // leads to 20; with 20 gone, a full 10 leads to 30.
    std::uint64_t t = now_ + (10 - (now_ - start_) % 10);
    for (; t <= until; t += 10) {
        RoundAt(t);
        collect();
    }
    return lines;
}

}  // namespace Sorn_Engine_ns
