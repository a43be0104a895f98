#include "engine/core/EngineService.h"

#include "engine/core/CommandLine.h"
#include "servicehost/ServiceHost.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace Sorn_Engine_ns {

namespace {

using namespace ServiceHost;

// The frame's process-wide values. The events of the original frame are
// flags under one mutex: `stop` is set by the control handler, `stopped` when
// the engine has been told to stop (or has ended), `engineEnded` when the
// engine thread is done.
struct Frame {
    std::mutex lock;
    std::condition_variable changed;
    bool stop = false;
    bool stopped = false;
    bool engineEnded = false;
    bool stoppedReported = false;
    std::uint32_t specificExitCode = 0;
    StatusHandle status = 0;
    EngineHooks hooks;
    std::string commandLine;
};

Frame& F() {
    static Frame frame;
    return frame;
}

bool Report(std::uint32_t state, std::uint32_t checkPoint = 0, std::uint32_t win32 = 0,
            std::uint32_t specific = 0) {
    ServiceStatus s;
    s.serviceType = SERVICE_OWN_PROCESS_INTERACTIVE;
    s.currentState = state;
    s.controlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
    s.win32ExitCode = win32;
    s.serviceSpecificExitCode = specific;
    s.checkPoint = checkPoint;
    return SetServiceStatus(F().status, s);
}

void SetStopped() {
    std::lock_guard<std::mutex> hold(F().lock);
    F().stopped = true;
    F().changed.notify_all();
}

void EngineStop() {
    if (F().hooks.stop) F().hooks.stop();
}

void EngineThread() {
    ParseCommandLineSettings();
    try {
        if (F().hooks.run) F().hooks.run();
    } catch (...) {
        // The engine's failures end the engine thread, never the process.
    }
    std::lock_guard<std::mutex> hold(F().lock);
    F().engineEnded = true;
    F().changed.notify_all();
}

// Gives the engine thread 250 ms to end after a stop. A thread cannot be
// ended on its own: when it does not end in time, the process ends, with
// STOPPED and a service-specific code reported first.
void JoinOrEnd(std::thread& engine) {
    bool viaHandler;
    {
        std::unique_lock<std::mutex> hold(F().lock);
        if (F().changed.wait_for(hold, std::chrono::milliseconds(250), [] { return F().engineEnded; })) {
            hold.unlock();
            engine.join();
            return;
        }
        F().specificExitCode = kEngineThreadHung;
        viaHandler = F().stop;  // the control handler waits for Stopped and reports
    }
    SetStopped();
    if (viaHandler) {
        std::unique_lock<std::mutex> hold(F().lock);
        F().changed.wait_for(hold, std::chrono::seconds(5), [] { return F().stoppedReported; });
    } else {
        Report(SERVICE_STOPPED, 0, ERROR_SERVICE_SPECIFIC_ERROR, kEngineThreadHung);
    }
    std::fflush(stdout);
    _exit(kEngineThreadHung);
}

}  // namespace

void SetEngineHooks(const EngineHooks& hooks) { F().hooks = hooks; }

void EngineFailed(const char* cause) {
    std::fprintf(stderr, "Sorn Engine: %s\n", cause ? cause : "an unknown failure");
    std::fflush(stderr);
    std::lock_guard<std::mutex> hold(F().lock);
    F().specificExitCode = kEngineFailed;
}
void SetCommandLine(const std::string& line) { F().commandLine = line; }

void ParseCommandLineSettings() {
    EngineSettings& s = Settings();
    s = EngineSettings{};
    ApplyPriority(PriorityClass::AboveNormal, 0);
    if (!F().commandLine.empty()) ParseSwitches(F().commandLine, &s);
    // The engine thread one level above its class.
    ApplyPriority(s.processClass, 1);
}

void ServiceControlHandler(std::uint32_t control) {
    switch (control) {
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN: {
            Report(SERVICE_STOP_PENDING);
            std::uint32_t specific;
            {
                std::unique_lock<std::mutex> hold(F().lock);
                F().stop = true;
                F().changed.notify_all();
                F().changed.wait(hold, [] { return F().stopped; });
                specific = F().specificExitCode;
            }
            if (specific) Report(SERVICE_STOPPED, 0, ERROR_SERVICE_SPECIFIC_ERROR, specific);
            else Report(SERVICE_STOPPED);
            std::lock_guard<std::mutex> hold(F().lock);
            F().stoppedReported = true;
            F().changed.notify_all();
            break;
        }
        case SERVICE_CONTROL_INTERROGATE:
            break;
        default:
            std::printf("Unknown control %u\n", control);
            break;
    }
}

void ServiceMain(int, char**) {
    F().status = RegisterServiceCtrlHandler("Sorn Engine", &ServiceControlHandler);
    if (!F().status) return;
    {
        std::lock_guard<std::mutex> hold(F().lock);
        F().stop = F().stopped = F().engineEnded = F().stoppedReported = false;
        F().specificExitCode = 0;
    }
    Report(SERVICE_START_PENDING, 0);
    Report(SERVICE_START_PENDING, 1);
    Report(SERVICE_START_PENDING, 2);
    std::thread engine;
    try {
        engine = std::thread(EngineThread);
    } catch (...) {
        std::printf("Failed to create read thread\n");
        Report(SERVICE_STOPPED);
        return;
    }
    if (!Report(SERVICE_RUNNING)) {
        // Nobody would ever stop an engine the manager does not see running.
        std::printf("SetServiceStatus failed %d", errno);
        EngineStop();
        SetStopped();
        JoinOrEnd(engine);
        Report(SERVICE_STOPPED, 0, 0xFFFFFFFFu);
        return;
    }
    bool stopAsked;
    {
        std::unique_lock<std::mutex> hold(F().lock);
        F().changed.wait(hold, [] { return F().stop || F().engineEnded; });
        stopAsked = F().stop;
    }
    if (stopAsked) {
        EngineStop();
        JoinOrEnd(engine);
        SetStopped();
    } else {
        // The engine ended by itself: the control handler's stop path.
        SetStopped();
        ServiceControlHandler(SERVICE_CONTROL_STOP);
        engine.join();
    }
}

int ProgramEntry() {
    static const ServiceTableEntry table[] = {{"Sorn Engine", &ServiceMain}, {nullptr, nullptr}};
    const int error = StartServiceCtrlDispatcher(table);
    if (error != 0) {
        // No service ran: a service manager must not read that as a clean end.
        std::fprintf(stderr, "StartServiceCtrlDispatcher failed %d (%s)\n", error, std::strerror(error));
        return 1;
    }
    // An engine that failed ends the process with the code it reported.
    std::lock_guard<std::mutex> hold(F().lock);
    return F().specificExitCode;
}

}  // namespace Sorn_Engine_ns
