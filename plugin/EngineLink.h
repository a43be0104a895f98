// How the effect library reaches the engine: the client interface library's
// core, engine list and engine client, seen through a seam. Production goes
// through the COM bridge (ComEngineLink.cpp); unit tests install a recording
// fake. Every result is a public status number (1000 OK, 2001 time-out...).
#pragma once

#include <cstdint>
#include <memory>

namespace Sorn_Plugin {

constexpr int kStatusOk = 1000;
constexpr int kStatusTimeOut = 2001;
constexpr int kStatusInvalidParameters = 2002;
constexpr int kStatusSystemError = 2003;

// An engine client; destroying it is its Release.
class EngineClient {
public:
    virtual ~EngineClient() = default;
    virtual int SendScript(const char* text, std::uint32_t length, std::uint64_t timeMs, bool absolute,
                           std::uint32_t timeoutMs) = 0;
    virtual int SetTime(std::uint64_t timeMs, std::uint32_t timeoutMs) = 0;
    virtual int GetTime(std::uint64_t* timeMs, std::uint32_t timeoutMs) = 0;
    virtual int Freeze(std::uint32_t timeoutMs) = 0;
    virtual int Unfreeze(std::uint32_t timeoutMs) = 0;
    virtual int Suspend(std::uint32_t timeoutMs) = 0;
    virtual int Resume(std::uint32_t timeoutMs) = 0;
};

class EngineList {
public:
    virtual ~EngineList() = default;
    virtual int ConnectEngine(std::uint16_t space, std::uint64_t epoch, std::unique_ptr<EngineClient>* client,
                              std::uint32_t timeoutMs) = 0;
};

class Core {
public:
    virtual ~Core() = default;
    virtual int OpenEngineList(std::unique_ptr<EngineList>* list, const char* name, const char* version,
                               std::uint32_t timeoutMs) = 0;
};

// The process's link to the client interface library. Open gives the core;
// the version the library reported goes to *version (0 when none).
class EngineLink {
public:
    virtual ~EngineLink() = default;
    virtual int Open(std::unique_ptr<Core>* core, std::uint32_t* version) = 0;
};

// The link the effect library uses: the COM link unless one was installed.
EngineLink& ActiveEngineLink();
// Installs `link` (null: the COM link again); returns the previous one.
EngineLink* SetEngineLink(EngineLink* link);

}  // namespace Sorn_Plugin
