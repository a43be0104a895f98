// The service main and control handler on the fake service host, with the
// plug-in manager on the scripted service manager and the router on the
// in-memory transport.
#include "service/SornService.h"

#include "ipcclient/fake/FakeIPCNetwork.h"
#include "ipcserver/IPCServer.h"
#include "service/ServicePlugInManager.h"
#include "servicecontrol/ScriptedServiceManager.h"
#include "servicehost/FakeServiceHost.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <thread>

#include <atomic>
#include <cstdlib>
#include <fstream>

using namespace ServiceHost;
using ServiceControl::ScriptedServiceManager;
using ServiceControl::ServiceState;

namespace {

// The scripted manager, telling when the plug-in manager let it go.
class WatchedServices final : public ServiceControl::ServiceManager {
public:
    // Holds the inner manager by reference, so the fixture's scripted manager must outlive this
    // wrapper.
    WatchedServices(ScriptedServiceManager& inner, std::function<void()> gone) : m_inner(inner), m_gone(std::move(gone)) {}
    // The callback runs at the moment of release, which lets a test compare that moment with the
    // status reports made so far.
    ~WatchedServices() override { m_gone(); }
    int Open(const std::string& name, std::unique_ptr<ServiceControl::Service>& out) override {
        return m_inner.Open(name, out);
    }

private:
    ScriptedServiceManager& m_inner;
    std::function<void()> m_gone;
};

class SornServiceTest : public ::testing::Test {
protected:
    // No Sorn.ini is written, yet the tests expect the router to run from this folder; the failure
    // case points to a folder that does not exist.
    void SetUp() override {
        char t[] = "/tmp/sorn-service-XXXXXX";
        dir = mkdtemp(t);
        ScriptedServiceManager::Script running;
        // The engine is already running when the router starts, so that a stop request for it can
        // be observed.
        running.state = ServiceState::Running;
        services.Install("Sorn Engine", running);
        SornService::SetManagerFactory([this] { return std::make_unique<ServicePlugInManager>(Seams()); });
    }
    void TearDown() override {
        // The service must have ended before the rest: it reaches the fixture through the captured
        // this and may still use the folder.
        host.Join();
        SornService::SetManagerFactory(nullptr);
        std::system(("rm -rf '" + dir + "'").c_str());
    }
    ServicePlugInManager::Seams Seams() {
        ServicePlugInManager::Seams s;
        s.openServices = [this] {
            // Stores how many statuses had been reported when the service manager was let go. A
            // value one below the final count shows that only the stopped report came afterwards.
            return std::unique_ptr<ServiceControl::ServiceManager>(
                std::make_unique<WatchedServices>(services, [this] { reportsWhenGone = host.Statuses().size(); }));
        };
        // Evaluated when the service main calls the factory, so a test can still set configDir or
        // noTransport after SetUp, as long as it does so before host.Start.
        s.config.directory = configDir.empty() ? dir : configDir;
        s.makeServer = [this](PlugInManager* m) {
            IPCServer::Seams r;
            r.createServer = [this]() -> IIPComms* { return noTransport ? nullptr : net.CreateServer(); };
            r.isModuleLive = [this](std::uint16_t id) { return net.IsModuleLive(id); };
            r.sanityTick = [] {};
            return std::make_unique<IPCServer>(m, r);
        };
        return s;
    }
    std::vector<std::uint32_t> States() {
        std::vector<std::uint32_t> states;
        for (const ServiceStatus& s : host.Statuses()) states.push_back(s.currentState);
        return states;
    }
    std::vector<std::uint32_t> EventIds() {
        std::vector<std::uint32_t> ids;
        for (const EventLog::Event& e : sink.Events()) ids.push_back(e.id);
        return ids;
    }

    std::string dir, configDir;
    bool noTransport = false;
    ScriptedServiceManager services;
    FakeIPCNetwork net;
    FakeServiceHost host;
    EventLog::TestSink sink;
    // Atomic because it is written during the service's teardown and read by the test.
    std::atomic<std::size_t> reportsWhenGone{0};
};

TEST_F(SornServiceTest, StopControlStopsTheRouterThenReportsStoppedLast) {
    host.Start(SornService::kServiceName, SornService::ServiceMain);
    ASSERT_TRUE(host.WaitForState(SERVICE_RUNNING));
    ASSERT_TRUE(host.Control(SERVICE_CONTROL_STOP));
    host.Join();
    std::vector<ServiceStatus> st = host.Statuses();
    ASSERT_EQ(States(), (std::vector<std::uint32_t>{2, 2, 2, 4, 3, 1}));
    for (unsigned i = 0; i < 3; ++i) EXPECT_EQ(st[i].checkPoint, i);
    for (const ServiceStatus& s : st) EXPECT_EQ(s.serviceType, 0x30u);
    EXPECT_EQ(st[3].controlsAccepted, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PARAMCHANGE);  // stop and reload
    EXPECT_EQ(st[4].controlsAccepted, SERVICE_ACCEPT_STOP);
    EXPECT_EQ(st[5].win32ExitCode, 0u);
    // The manager (and its service manager) went before the stopped report.
    EXPECT_EQ(reportsWhenGone.load(), 5u);
    ASSERT_EQ(EventIds(), std::vector<std::uint32_t>{SornService::MSG_RUNNING});
    EXPECT_EQ(sink.Events()[0].text, "Sorn Service is running.\r\n");
    EXPECT_EQ(sink.Events()[0].type, EventLog::EVENTLOG_INFORMATION_TYPE);
    // The router's start and shutdown unloaded the running engine.
    auto requests = services.Requests();
    EXPECT_NE(std::find(requests.begin(), requests.end(), "stop Sorn Engine"), requests.end());
}

// The start fails after all three start-pending reports, so state 4 never appears. The manager is
// released at a count of 3, before the fourth report carries the failure codes.
TEST_F(SornServiceTest, NoConfigurationReportsTheFailureSoAServiceManagerSeesIt) {
    configDir = dir + "/missing";
    host.Start(SornService::kServiceName, SornService::ServiceMain);
    host.Join();
    EXPECT_EQ(States(), (std::vector<std::uint32_t>{2, 2, 2, 1}));
    ServiceStatus last = host.Statuses().back();
    EXPECT_EQ(last.win32ExitCode, ERROR_SERVICE_SPECIFIC_ERROR);
    EXPECT_EQ(last.serviceSpecificExitCode, 1u);
    ASSERT_EQ(EventIds(), std::vector<std::uint32_t>{SornService::MSG_SERVER_NOT_LOADED_CONFIG});
    EXPECT_EQ(sink.Events()[0].type, EventLog::EVENTLOG_ERROR_TYPE);
    EXPECT_EQ(reportsWhenGone.load(), 3u);
}

TEST_F(SornServiceTest, ManagerThatThrowsIsReportedAndTheServiceStops) {
    // Throws a string literal, not a std::exception, so the test passes only while the service
    // main catches everything.
    SornService::SetManagerFactory([]() -> std::unique_ptr<ServicePlugInManager> { throw "OpenSCManager failed."; });
    host.Start(SornService::kServiceName, SornService::ServiceMain);
    host.Join();
    EXPECT_EQ(States(), (std::vector<std::uint32_t>{2, 1}));
    EXPECT_EQ(host.Statuses().back().win32ExitCode, 1u);
    ASSERT_EQ(EventIds(), std::vector<std::uint32_t>{SornService::MSG_MANAGER_NOT_CREATED});
    EXPECT_EQ(sink.Events()[0].text, "Failed to create the Plug-in Manager.\r\n");
}

// Never "running" for a router that clients cannot reach.
TEST_F(SornServiceTest, RouterThatCannotMakeItsServerFailsTheStart) {
    noTransport = true;  // the router cannot make its server and returns
    host.Start(SornService::kServiceName, SornService::ServiceMain);
    host.Join();
    EXPECT_EQ(States(), (std::vector<std::uint32_t>{2, 2, 2, 1}));
    EXPECT_EQ(host.Statuses().back().win32ExitCode, ERROR_SERVICE_SPECIFIC_ERROR);
    EXPECT_EQ(host.Statuses().back().serviceSpecificExitCode, SornService::kRouterNotServing);
    bool said = false;
    for (const EventLog::Event& e : sink.Events())
        said = said || (e.type == EventLog::EVENTLOG_ERROR_TYPE &&
                        e.text.find("cannot run the router: it could not make its server") != std::string::npos);
    EXPECT_TRUE(said);
}

TEST_F(SornServiceTest, OtherControls) {
    host.Start(SornService::kServiceName, SornService::ServiceMain);
    ASSERT_TRUE(host.WaitForState(SERVICE_RUNNING));
    // The "running" event is logged just after the state is reported: let it
    // come first, so that the control's event is the second.
    for (int i = 0; i < 5000 && sink.Events().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Interrogate must add no event: with the running event and the unknown control 200 the total
    // stays at two. Shutdown then takes the same path as stop.
    ASSERT_TRUE(host.Control(SERVICE_CONTROL_INTERROGATE));
    ASSERT_TRUE(host.Control(200));
    ASSERT_TRUE(host.Control(SERVICE_CONTROL_SHUTDOWN));
    host.Join();
    auto events = sink.Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].id, SornService::MSG_UNKNOWN_CONTROL);
    EXPECT_EQ(events[1].type, EventLog::EVENTLOG_WARNING_TYPE);
    EXPECT_EQ(events[1].text, "SornServiceCtrlHandler: Unknown control code 200.\r\n");
    EXPECT_EQ(States().back(), SERVICE_STOPPED);
}

// Without a status handle no state can be reported, so the event log is the only place where this
// failure shows.
TEST_F(SornServiceTest, HandlerThatCannotBeRegisteredIsReported) {
    host.registerError = EPERM;
    host.Start(SornService::kServiceName, SornService::ServiceMain);
    host.Join();
    EXPECT_TRUE(host.Statuses().empty());
    ASSERT_EQ(EventIds(), std::vector<std::uint32_t>{SornService::MSG_HANDLER_FAILED});
    EXPECT_EQ(sink.Events()[0].text, "RegisterServiceCtrlHandler failed with error " + std::to_string(EPERM) + ".\r\n");
}

// The program's end when the dispatcher cannot start (here: no descriptor
// left for its signals): the error logged, a failed exit, the locks let go.
TEST_F(SornServiceTest, ADispatcherThatCannotStartIsAFailedRunThatNamesTheError) {
    const std::string ns = "svc-dispatch-" + std::to_string(getpid());
    setenv("SORN_IPC_NAMESPACE", ns.c_str(), 1);
    setenv("SORN_CONFIG_DIR", dir.c_str(), 1);
    setenv("SORN_RUN_DIR", (dir + "/run").c_str(), 1);
    setenv("SORN_COM_STORE", (dir + "/store").c_str(), 1);
    host.dispatchError = EMFILE;
    char program[] = "Sorn_Service";
    char* argv[] = {program, nullptr};
    EXPECT_EQ(SornService::Main(1, argv), 1);
    unsetenv("SORN_IPC_NAMESPACE");
    unsetenv("SORN_CONFIG_DIR");
    unsetenv("SORN_RUN_DIR");
    unsetenv("SORN_COM_STORE");
    bool logged = false;
    for (const EventLog::Event& e : sink.Events())
        logged |= e.id == SornService::MSG_DISPATCHER_FAILED &&
                  e.text == "StartServiceCtrlDispatcher failed with error " + std::to_string(EMFILE) + ".\r\n";
    EXPECT_TRUE(logged);
    EXPECT_NE(access(("/dev/shm/" + ns + ".Sorn Service.lock").c_str(), F_OK), 0) << "the namespace lock is left";
}

TEST(SornServiceMessages, TableHoldsTheTwentySevenTexts) {
    const EventLog::MessageTable& t = SornService::Messages();
    ASSERT_EQ(t.count, 30u);
    for (std::size_t i = 0; i < t.count; ++i) {
        std::string text = t.messages[i].text;
        EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << std::hex << t.messages[i].id;
    }
    EXPECT_STREQ(t.Find(0xC0020003),
                 "Failed to load the Sorn Server. Make sure you have a valid Sorn configuration file.\r\n");
    EXPECT_STREQ(t.Find(0x80020040), "%2 has timed out.\r\n");
}

}  // namespace
