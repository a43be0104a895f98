// A recording stand-in for the client interface library, installed as the
// effect library's link for its lifetime: every call is logged, every
// script kept, and each result can be set.
#pragma once

#include "plugin/EngineLink.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Sorn_Plugin {

struct SentScript {
    int client;  // 1 the manager's engine client, 2.. movies' clients
    std::string text;
    std::uint64_t timeMs;
    bool absolute;
    std::uint32_t timeoutMs;
};

class FakeEngine final : public EngineLink {
public:
    FakeEngine();
    ~FakeEngine() override;
    FakeEngine(const FakeEngine&) = delete;
    FakeEngine& operator=(const FakeEngine&) = delete;

    int Open(std::unique_ptr<Core>* core, std::uint32_t* version) override;

    // Results to give.
    int openStatus = kStatusOk;
    std::uint32_t reportedVersion = 0x01010100;
    int listStatus = kStatusOk;
    int connectStatus = kStatusOk;
    int sendStatus = kStatusOk;
    int getTimeStatus = kStatusOk;
    int setTimeStatus = kStatusOk;
    std::uint64_t engineTimeMs = 0;

    // What happened: "open", "list Quayside_Tour", "connect 0 0", "send 1",
    // "settime 2 5000", "gettime 2", "suspend 2", "release client 1", ...
    std::vector<std::string> calls;
    std::vector<SentScript> scripts;
    int clientsMade = 0;
    int liveObjects = 0;

    std::vector<std::string> ScriptTexts() const;
    void Clear() {
        calls.clear();
        scripts.clear();
    }

private:
    EngineLink* previous_;
};

}  // namespace Sorn_Plugin
