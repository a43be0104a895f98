// The engine program's process frame: the program entry, the service main
// and its control handler, and the engine thread that applies the switches
// and runs the engine.
#pragma once

#include <cstdint>
#include <string>

namespace Sorn_Engine_ns {

// What the engine thread runs and what a stop calls; the program binds them
// to the engine object, tests to fakes.
struct EngineHooks {
    void (*run)() = nullptr;   // creates the engine, runs its loop, destroys it
    void (*stop)() = nullptr;  // asks a running engine to stop (never creates one)
};

void SetEngineHooks(const EngineHooks& hooks);
// The process's command line, as ParseCommandLineSettings reads it.
void SetCommandLine(const std::string& line);

// Exit code of a process whose engine thread did not end in time after a
// stop: it is reported with the STOPPED status as the service-specific code.
constexpr int kEngineThreadHung = 3;
// Exit code of a process whose engine could not start or whose loop ended on
// a failure (EngineFailed): reported with STOPPED as the service-specific
// code, so that neither the service manager nor the process's exit status
// tells success.
constexpr int kEngineFailed = 4;

// Called by the engine thread's run hook when the engine could not start or
// its loop ended on a failure: `cause` goes to stderr, and the service stops
// with kEngineFailed.
void EngineFailed(const char* cause);

// The service's frame.
void ServiceMain(int argc, char** argv);
void ServiceControlHandler(std::uint32_t control);
void ParseCommandLineSettings();
// Hands the one-entry table to the dispatcher; 0 when it returns.
int ProgramEntry();

}  // namespace Sorn_Engine_ns
