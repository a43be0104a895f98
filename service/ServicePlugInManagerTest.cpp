// The plug-in manager on the scripted service manager: section loads and
// unloads with their results, the remembered list, the router started and
// stopped, and the service-control thread's end.
#include "service/ServicePlugInManager.h"

#include "ipcclient/fake/FakeIPCNetwork.h"
#include "ipcserver/IPCServer.h"
#include "platform/WaitEvent.h"
#include "servicecontrol/ScriptedServiceManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

using ServiceControl::ScriptedServiceManager;
using ServiceControl::ServiceState;

namespace {

// Polls because requests are carried out on the service-control thread, some time after the call
// that queued them has returned. The condition is tested before the deadline, so one that already
// holds succeeds at once; one that stays false fails the test after 60 seconds instead of hanging
// it.
bool Eventually(const std::function<bool()>& done) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::yield();
    }
    return true;
}

class PlugInManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char t[] = "/tmp/sorn-plugin-XXXXXX";
        dir = t;
        dir = mkdtemp(t);
        services = new ScriptedServiceManager;
        services->Install("Sorn Engine");
    }
    // The manager goes first: its destructor ends its threads, which may still call the log and
    // router seams that point into this fixture. Deleting orphan does nothing unless a test has
    // set it.
    void TearDown() override {
        manager.reset();
        delete orphan;
        std::system(("rm -rf '" + dir + "'").c_str());
    }
    void Config(const std::string& text) { std::ofstream(dir + "/Sorn.ini", std::ios::binary) << text; }
    std::string File() {
        std::ifstream f(dir + "/Sorn.ini", std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    ServicePlugInManager::Seams Seams() {
        ServicePlugInManager::Seams s;
        // The manager owns what it opens; the test keeps a view of it.
        s.openServices = [this] { return std::unique_ptr<ServiceControl::ServiceManager>(Take()); };
        s.config.directory = dir;
        // Log lines can arrive from the manager's own threads while the test reads them, so this
        // and LogCount both take logLock.
        s.log = [this](const std::string& l) {
            std::lock_guard<std::mutex> g(logLock);
            log.push_back(l);
        };
        // A real IPCServer runs against the fake network and calls back into m, so the unloads it
        // asks for show up as requests on the scripted service manager.
        s.makeServer = [this](PlugInManager* m) {
            IPCServer::Seams r;
            r.createServer = [this] { return net.CreateServer(); };
            r.isModuleLive = [this](std::uint16_t id) { return net.IsModuleLive(id); };
            r.sanityTick = [] {};
            return std::make_unique<IPCServer>(m, r);
        };
        return s;
    }
    // Ownership passes to the caller here, so orphan is cleared to keep TearDown from deleting the
    // same object again. The raw pointer in services stays usable until the manager is destroyed.
    ScriptedServiceManager* Take() {
        ScriptedServiceManager* s = services;
        orphan = nullptr;
        return s;
    }
    void Make() { manager = std::make_unique<ServicePlugInManager>(Seams()); }
    // Matches the whole request text anywhere in the history, so it also succeeds for a request
    // made earlier; a test that needs a second identical one has to count instead.
    bool Requested(const std::string& r) {
        return Eventually([&] {
            auto all = services->Requests();
            return std::find(all.begin(), all.end(), r) != all.end();
        });
    }
    int LogCount(const std::string& line) {
        std::lock_guard<std::mutex> g(logLock);
        return static_cast<int>(std::count(log.begin(), log.end(), line));
    }

    std::string dir;
    ScriptedServiceManager* services = nullptr;  // owned by the manager once made
    ScriptedServiceManager* orphan = nullptr;
    FakeIPCNetwork net;
    std::mutex logLock;
    std::vector<std::string> log;
    // Declared last and so destroyed first, before the log, its lock and the network that the
    // seams refer to.
    std::unique_ptr<ServicePlugInManager> manager;
};

TEST_F(PlugInManagerTest, LoadEngineStartsOnceAndThenSaysItRuns) {
    Make();  // no file: the default one is created
    ASSERT_TRUE(manager->HasConfiguration());
    EXPECT_EQ(manager->LoadEngine(), 0);
    EXPECT_TRUE(Requested("start Sorn Engine"));
    EXPECT_EQ(manager->LoadEngine(), 6);  // start pending counts as running
    services->SetState("Sorn Engine", ServiceState::Running);
    EXPECT_EQ(manager->LoadEngine(), 6);
    EXPECT_EQ(services->Requests().size(), 1u);
    EXPECT_EQ(manager->Remembered(), std::vector<std::string>{"Sorn Engine"});
    EXPECT_EQ(manager->GetLoadedItemsText(), "Sorn Engine\n");

    EXPECT_EQ(manager->UnloadEngine(), 0);
    EXPECT_TRUE(Requested("stop Sorn Engine"));
    EXPECT_TRUE(manager->Remembered().empty());
}

TEST_F(PlugInManagerTest, SectionResults) {
    Config("[Engine]\nsvc1=Missing Engine\n\n[DeviceDriver]\n");
    Make();
    EXPECT_EQ(manager->LoadEngine(), 2);  // not installed
    // The count is taken after a single LoadEngine, which asks for the service handle twice and
    // logs each failure.
    EXPECT_EQ(LogCount("GetServiceHandle: Service Missing Engine is not installed"), 2);
    EXPECT_EQ(manager->UnloadEngine(), 1);
    EXPECT_EQ(manager->UnloadDeviceDrivers(), 1);  // empty section
    EXPECT_EQ(manager->LoadDeviceDrivers(), 1);
    EXPECT_TRUE(services->Requests().empty());
}

TEST_F(PlugInManagerTest, PausedDriverIsContinuedAndTheLastValueGivesTheResult) {
    Config("[DeviceDriver]\na=Paused Driver\nb=Running Driver\n");
    ScriptedServiceManager::Script paused;
    paused.state = ServiceState::Paused;
    services->Install("Paused Driver", paused);
    ScriptedServiceManager::Script running;
    running.state = ServiceState::Running;
    services->Install("Running Driver", running);
    Make();
    // The values are handled in file order: a is paused and gets a continue request, b already
    // runs and gives 6, and the later result is the one returned.
    EXPECT_EQ(manager->LoadDeviceDrivers(), 6);
    EXPECT_TRUE(Requested("continue Paused Driver"));
    EXPECT_EQ(services->Requests(), std::vector<std::string>{"continue Paused Driver"});
    // Only what was started through the manager is remembered.
    EXPECT_EQ(manager->Remembered(), std::vector<std::string>{"Paused Driver"});
    std::vector<std::string> loaded;
    EXPECT_EQ(manager->GetLoadedItems(loaded), 0);
    EXPECT_EQ(loaded, std::vector<std::string>{"Paused Driver"});  // continue pending runs
    // The state changes without the manager being told, so the list has to be checked against the
    // service manager when it is read.
    services->SetState("Paused Driver", ServiceState::Stopped);
    loaded.clear();
    EXPECT_EQ(manager->GetLoadedItems(loaded), 0);
    EXPECT_TRUE(loaded.empty());
    EXPECT_TRUE(manager->Remembered().empty());  // forgotten once found not running
}

TEST_F(PlugInManagerTest, DeviceDriversAreAddedToAndRemovedFromTheFile) {
    Make();
    EXPECT_EQ(manager->AddDeviceDriver("Console Device"), 0);
    // The rewrite replaces the default file's CRLF line ends and its path= key by LF and numbered
    // svc keys, so the Engine section changes in form though only a driver was added.
    EXPECT_EQ(File(), "#Version1.0\n\n[Engine]\nsvc1=Sorn Engine\n\n[DeviceDriver]\nsvc1=Console Device\n");
    EXPECT_EQ(manager->RemoveDeviceDriver("console device"), 0);
    EXPECT_EQ(manager->RemoveDeviceDriver("Console Device"), 1);  // no values left
    EXPECT_EQ(manager->AddDeviceDriver(nullptr), 1);
}

TEST_F(PlugInManagerTest, WithoutConfigurationNothingStarts) {
    ServicePlugInManager::Seams s = Seams();
    // The folder does not exist, so neither opening the file nor creating the default one can
    // succeed, and the manager is left without a configuration.
    s.config.directory = dir + "/missing";
    manager = std::make_unique<ServicePlugInManager>(s);
    EXPECT_FALSE(manager->HasConfiguration());
    EXPECT_EQ(manager->StartServer(), 1);
    EXPECT_EQ(manager->LoadEngine(), 1);
    EXPECT_EQ(manager->AddDeviceDriver("X"), 1);
    EXPECT_EQ(manager->StopServer(), 0);
}

TEST_F(PlugInManagerTest, NoServiceManagerThrowsAndLogs) {
    ServicePlugInManager::Seams s = Seams();
    // Seams() has not handed the object over: that happens when openServices is called, and the
    // next line replaces it. TearDown therefore has to delete it.
    orphan = services;
    s.openServices = [] { return std::unique_ptr<ServiceControl::ServiceManager>(); };
    try {
        ServicePlugInManager m(s);
        FAIL() << "no exception";
    } catch (const char* e) {
        EXPECT_STREQ(e, "OpenSCManager failed.");
    }
    EXPECT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].rfind("PlatformPlugInManager: OpenSCManager failed ", 0), 0u);
}

TEST_F(PlugInManagerTest, ServerStartsOnceAndStopsThroughTheManager) {
    Config("[Engine]\nsvc1=Sorn Engine\n[DeviceDriver]\nsvc1=Driver\n");
    ScriptedServiceManager::Script driver;
    driver.state = ServiceState::Running;
    services->Install("Driver", driver);
    Make();
    Sorn_Sys::WaitEvent* finished = nullptr;
    ASSERT_EQ(manager->StartServer(&finished), 0);
    ASSERT_NE(finished, nullptr);
    EXPECT_EQ(manager->StartServer(), 1);
    // The router's start unloads what was left over: the running driver.
    EXPECT_TRUE(Requested("stop Driver"));
    EXPECT_EQ(manager->StopServer(), 0);
    // The event is used after StopServer, so it has to outlive the router's stop; the manager owns
    // it and the test must not delete it.
    EXPECT_EQ(finished->Wait(60000), Sorn_Sys::WaitEvent::WE_SIGNALLED);
    EXPECT_EQ(LogCount("ServerThread finished!"), 1);
    EXPECT_EQ(manager->StopServer(), 0);
}

TEST_F(PlugInManagerTest, DestructionStopsTheRouterWhileTheConfigurationStillNamesTheDrivers) {
    Config("[Engine]\nsvc1=Sorn Engine\n[DeviceDriver]\nsvc1=Driver\n");
    ScriptedServiceManager::Script driver;
    driver.state = ServiceState::Running;
    driver.afterStop = ServiceState::Running;  // still running: each unload asks again
    services->Install("Driver", driver);
    std::atomic<int> stops{0};  // the scripted manager goes with the plug-in manager
    services->onRequest = [&](const std::string& r) { stops += r == "stop Driver"; };
    Make();
    ASSERT_EQ(manager->StartServer(), 0);
    // Waiting here separates the two stops: one from the router's start, one from its shutdown
    // inside reset(), which makes 2.
    ASSERT_TRUE(Requested("stop Driver"));  // the router's start
    manager.reset();                        // no StopServer first
    // The router's shutdown still found the driver in the configuration.
    EXPECT_EQ(stops.load(), 2);
}

TEST_F(PlugInManagerTest, HungServiceControlThreadEndsTheProcessInsteadOfBeingTerminated) {
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<bool> inside{false};
    // Holds the service-control thread inside its request until release is set, so it cannot end
    // within the 50 ms given below.
    services->onRequest = [&](const std::string&) {
        inside = true;
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return release; });
    };
    std::atomic<int> hangs{0};
    ServicePlugInManager::Seams s = Seams();
    s.threadEndWaitMs = 50;
    // Replaces the default handler, which would end the test process. Setting release under m and
    // then notifying lets the blocked thread go on and finish.
    s.onThreadHang = [&] {
        ++hangs;
        std::lock_guard<std::mutex> l(m);
        release = true;  // what ending the process would do to the thread
        cv.notify_all();
    };
    manager = std::make_unique<ServicePlugInManager>(s);
    EXPECT_EQ(manager->LoadEngine(), 0);
    // The thread is to be blocked in the request before the manager is destroyed. The reset then
    // has to happen inside this test, since the callbacks refer to its local variables.
    ASSERT_TRUE(Eventually([&] { return inside.load(); }));
    manager.reset();
    EXPECT_EQ(hangs.load(), 1);
}

}  // namespace
