/*
 * Drives the service main and the program entry against a fake service host and a fake engine, and
 * checks the states reported, the exit codes and how often the engine was run and stopped. The
 * fixture installs two plain functions as engine hooks; they reach the fake engine through a
 * global pointer, which is set only from SetUp to TearDown. A test typically starts the service on
 * the host, may send it a control, joins it and then reads the recorded statuses.
 */
#include "engine/core/EngineService.h"

#include "engine/core/CommandLine.h"
#include "servicehost/FakeServiceHost.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <vector>

using namespace Sorn_Engine_ns;
using namespace ServiceHost;

namespace {

// An engine that runs until told to stop (or, when `endAtOnce`, ends by itself).
struct FakeEngine {
    std::mutex lock;
    std::condition_variable changed;
    bool stopAsked = false;
    bool endAtOnce = false;
    bool ignoreStop = false;
    const char* failWith = nullptr;  // ends at once, as an engine that could not start
    int runs = 0;
    int stops = 0;
};
FakeEngine* g_engine = nullptr;

// The wait gives up the lock, so StopEngine can get in. The condition reads a flag, so a stop
// asked for before the wait begins is not lost. failWith is looked at before endAtOnce and wins
// when both are set.
void RunEngine() {
    std::unique_lock<std::mutex> hold(g_engine->lock);
    ++g_engine->runs;
    if (g_engine->failWith) return EngineFailed(g_engine->failWith);
    if (g_engine->endAtOnce) return;
    g_engine->changed.wait(hold, [] { return g_engine->stopAsked && !g_engine->ignoreStop; });
}

// Records the request and wakes RunEngine, but does not wait for it to return. The count of calls
// lets a test tell an engine that was stopped from one that ended by itself.
void StopEngine() {
    std::lock_guard<std::mutex> hold(g_engine->lock);
    ++g_engine->stops;
    g_engine->stopAsked = true;
    g_engine->changed.notify_all();
}

// Folds state and check point into one number, so a single comparison covers both: START_PENDING
// (2) at check point 1 gives 21. This stays unambiguous while check points are below 10.
std::vector<std::uint32_t> States(FakeServiceHost& host) {
    std::vector<std::uint32_t> states;
    for (const ServiceStatus& s : host.Statuses()) {
        EXPECT_EQ(s.serviceType, 0x30u);
        EXPECT_EQ(s.controlsAccepted, 5u);
        states.push_back(s.currentState * 10 + s.checkPoint);
    }
    return states;
}

class Service : public ::testing::Test {
protected:
    // The hooks and the command line are set through free functions, outside the fixture object,
    // so each test sets them anew. The last test here changes the command line.
    void SetUp() override {
        g_engine = &m_engine;
        SetEngineHooks({&RunEngine, &StopEngine});
        SetCommandLine("");
    }
    void TearDown() override { g_engine = nullptr; }
    FakeEngine m_engine;
};

constexpr std::uint32_t kStart0 = SERVICE_START_PENDING * 10, kStart1 = kStart0 + 1, kStart2 = kStart0 + 2;
// Nothing is added for these three, so they also demand a check point of 0.
constexpr std::uint32_t kRunning = SERVICE_RUNNING * 10, kStopPending = SERVICE_STOP_PENDING * 10,
                        kStopped = SERVICE_STOPPED * 10;

}  // namespace

TEST_F(Service, StopControlStopsTheEngineAndReportsStopped) {
    for (std::uint32_t control : {SERVICE_CONTROL_STOP, SERVICE_CONTROL_SHUTDOWN}) {
        // The engine object serves both passes. A flag left over from STOP would let the engine of
        // the SHUTDOWN pass end before its control came.
        m_engine.stopAsked = false;
        FakeServiceHost host;
        host.Start("Sorn Engine", &ServiceMain);
        ASSERT_TRUE(host.WaitForState(SERVICE_RUNNING));
        EXPECT_TRUE(host.Control(SERVICE_CONTROL_INTERROGATE));
        EXPECT_TRUE(host.Control(control));
        host.Join();
        EXPECT_EQ(States(host), (std::vector<std::uint32_t>{kStart0, kStart1, kStart2, kRunning, kStopPending,
                                                            kStopped}));
        EXPECT_EQ(host.Statuses().back().win32ExitCode, 0u);
    }
    EXPECT_EQ(m_engine.runs, 2);
    EXPECT_EQ(m_engine.stops, 2);
}

TEST_F(Service, EngineThatEndsByItselfStopsTheService) {
    m_engine.endAtOnce = true;
    FakeServiceHost host;
    host.Start("Sorn Engine", &ServiceMain);
    host.Join();
    EXPECT_EQ(States(host),
              (std::vector<std::uint32_t>{kStart0, kStart1, kStart2, kRunning, kStopPending, kStopped}));
    // The service still passes through STOP_PENDING, but must not call the stop hook for an engine
    // that has already ended.
    EXPECT_EQ(m_engine.stops, 0);
}

// An engine that could not start (no COM link, say) is no engine that
// finished its work: STOPPED carries the failure, and the program's exit code
// with it, while an engine that ends its work by itself stops with 0.
TEST_F(Service, EngineThatFailsStopsTheServiceWithAnError) {
    struct Case {
        const char* failWith;
        std::uint32_t win32, specific;
    } cases[] = {
        {"No Core Interface.", ERROR_SERVICE_SPECIFIC_ERROR, static_cast<std::uint32_t>(kEngineFailed)},
        {nullptr, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failWith ? c.failWith : "ends by itself");
        m_engine.failWith = c.failWith;
        // Set for both cases, but only the one without a message gets as far as reading it.
        m_engine.endAtOnce = true;
        FakeServiceHost host;
        host.Start("Sorn Engine", &ServiceMain);
        host.Join();
        // The states are the same for both cases; only the exit codes of the last status tell them
        // apart.
        EXPECT_EQ(States(host),
                  (std::vector<std::uint32_t>{kStart0, kStart1, kStart2, kRunning, kStopPending, kStopped}));
        EXPECT_EQ(host.Statuses().back().win32ExitCode, c.win32);
        EXPECT_EQ(host.Statuses().back().serviceSpecificExitCode, c.specific);
    }
}

// A dispatcher that cannot start ran no engine: the program fails, rather
// than ending with the 0 of an engine that finished its work.
TEST_F(Service, ADispatcherThatCannotStartEndsTheProgramWithAnError) {
    FakeServiceHost host;
    // EMFILE is 24 on Linux, the number expected in the message below.
    host.dispatchError = EMFILE;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ProgramEntry(), 1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("StartServiceCtrlDispatcher failed 24"), std::string::npos);
    EXPECT_EQ(m_engine.runs, 0);
}

TEST_F(Service, FailedRunningReportStopsTheEngine) {
    FakeServiceHost host;
    host.failStatusState = SERVICE_RUNNING;
    host.Start("Sorn Engine", &ServiceMain);
    host.Join();  // returns: the engine was stopped, not left running
    // One run and one stop: the engine had started, and the service stopped it although no control
    // was sent.
    EXPECT_EQ(m_engine.stops, 1);
    EXPECT_EQ(m_engine.runs, 1);
}

TEST_F(Service, NoHandlerNoService) {
    FakeServiceHost host;
    host.registerError = 5;
    host.Start("Sorn Engine", &ServiceMain);
    host.Join();
    EXPECT_TRUE(host.Statuses().empty());
    EXPECT_EQ(m_engine.runs, 0);
}

TEST_F(Service, EngineThreadThatIgnoresTheStopEndsTheProcess) {
    // This style runs the binary anew for the child instead of carrying on from a bare fork, which
    // matters in a test that starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The body runs in a child process, so ignoreStop is not set in the parent's engine. With it
    // RunEngine's condition stays false even after the stop. The child joins only if the last
    // status is STOPPED with the expected error codes; otherwise it leaves with 99, which fails
    // the test.
    EXPECT_EXIT(
        {
            m_engine.ignoreStop = true;
            FakeServiceHost host;
            host.Start("Sorn Engine", &ServiceMain);
            host.WaitForState(SERVICE_RUNNING);
            host.Control(SERVICE_CONTROL_STOP);
            const ServiceStatus last = host.Statuses().back();
            if (last.currentState == SERVICE_STOPPED && last.win32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR &&
                last.serviceSpecificExitCode == static_cast<std::uint32_t>(kEngineThreadHung))
                host.Join();  // the service main ends the process
            _exit(99);
        },
        ::testing::ExitedWithCode(kEngineThreadHung), "");
}

TEST_F(Service, SwitchesComeFromTheProcessCommandLine) {
    SetCommandLine("/usr/sbin/Sorn_Engine ProcessClass 4 CalcSpinFree 3 ScriptSpinFree 2");
    ParseCommandLineSettings();
    EXPECT_EQ(Settings().calcSpinFree, 3u);
    EXPECT_EQ(Settings().scriptSpinFree, 2u);
    EXPECT_EQ(Settings().processClass, PriorityClass::Normal);
    // A second parse without switches must bring the defaults back: 3 becomes 0 and Normal becomes
    // AboveNormal.
    SetCommandLine("/usr/sbin/Sorn_Engine");
    ParseCommandLineSettings();
    EXPECT_EQ(Settings().calcSpinFree, 0u);
    EXPECT_EQ(Settings().processClass, PriorityClass::AboveNormal);
}
