// The engine road between real processes through the real router: an
// application finds an engine and sends it scripts, the engine serves them,
// a device announces itself and receives a command stream; a party killed
// with SIGKILL is reported lost to the others.
#include "interfaces/internal/HelperProcess.h"
#include "interfaces/internal/TestPattern.h"
#include "ipcserver/internal/NamespaceCleanup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#ifndef SORN_ENDPOINT_HELPER
#error "SORN_ENDPOINT_HELPER must name the helper program"
#endif
#ifndef SORN_ROUTER_HELPER
#error "SORN_ROUTER_HELPER must name the router's helper program"
#endif

namespace {

using interfaces_internal::Fnv1a;
using interfaces_internal::HelperProcess;
using interfaces_internal::Pattern;

constexpr int kPatienceMs = HelperProcess::kPatienceMs;

// Builds the line expected from the engine helper for one script: size, hash of the pattern, time
// and absolute flag. Comparing a hash checks the whole body while keeping the line short, even for
// 65536 bytes.
std::string ScriptLine(std::size_t bytes, std::uint32_t seed, int time, int absolute) {
    return "script " + std::to_string(bytes) + " " + std::to_string(Fnv1a(Pattern(bytes, seed))) + " " +
           std::to_string(time) + " " + std::to_string(absolute);
}

// Gives each test its own router and namespace. Tests start parties through Start, and a party's
// output lines are the only view they have of what happened inside it.
class EndpointProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        static std::atomic<int> counter{0};
        // The process id separates test programs running side by side, and the counter separates
        // tests within one: process 1234 uses ep1234_0, then ep1234_1.
        m_ns = "ep" + std::to_string(getpid()) + "_" + std::to_string(counter++);
        // Must be set before any helper starts, because child processes inherit the environment.
        setenv("SORN_IPC_NAMESPACE", m_ns.c_str(), 1);
        router = std::make_unique<HelperProcess>(SORN_ROUTER_HELPER, std::vector<std::string>{"router"});
        ASSERT_TRUE(router->Started());
        // Parties reach each other through the router, so none may start until it reports ready.
        ASSERT_FALSE(router->WaitFor("ready").empty());
    }
    void TearDown() override {
        // Setting SORN_TEST_DUMP prints the parties' lines for passing tests as well.
        if (HasFailure() || std::getenv("SORN_TEST_DUMP"))
            for (auto& p : parties)
                for (const std::string& l : p->Lines("")) std::fprintf(stderr, "party %p: %s\n", (void*)p.get(), l.c_str());
        if (HasFailure())
            for (const std::string& l : router->Lines(""))
                if (l.find("WriteMessage") == std::string::npos) std::fprintf(stderr, "router: %s\n", l.c_str());
        // The parties go first, while the router still runs; the namespace's objects are removed
        // only after the router has been reaped.
        parties.clear();
        router->Kill(SIGTERM);
        EXPECT_NE(router->Reap(kPatienceMs), -1);
        ipcserver_internal::RemoveNamespaceObjects(m_ns);
    }

    HelperProcess& Start(std::vector<std::string> args) {
        parties.push_back(std::make_unique<HelperProcess>(SORN_ENDPOINT_HELPER, std::move(args)));
        // EXPECT and not ASSERT, because an ASSERT returns without a value and this method must
        // return a reference.
        EXPECT_TRUE(parties.back()->Started());
        return *parties.back();
    }
    // The argument is the size of the command body that the engine sends to a device.
    HelperProcess& StartEngine(const std::string& commandBytes = "16") {
        HelperProcess& engine = Start({"engine", commandBytes});
        EXPECT_EQ(engine.WaitFor("start "), "start 1000");
        return engine;
    }

    std::string m_ns;
    std::unique_ptr<HelperProcess> router;
    // Held by pointer, so references returned by Start stay valid when the vector grows.
    std::vector<std::unique_ptr<HelperProcess>> parties;
};

TEST_F(EndpointProcessTest, ScriptsOfOneAndMoreRingsArriveWholeAndInOrder) {
    HelperProcess& engine = StartEngine();
    HelperProcess& app = Start({"app", "5", "1024", "65536"});
    EXPECT_EQ(app.WaitFor("connected "), "connected ApplicationClient Sorn Engine");
    EXPECT_EQ(app.WaitFor("sent "), "sent 1000 1000 1000");
    EXPECT_EQ(engine.WaitFor("app "), "app 5 4242 1000");
    // The set-time is sent last, so its line is awaited before the script lines are collected.
    ASSERT_FALSE(engine.WaitFor("settime ").empty());
    // The scripts and the set-time after them, in the order they were sent.
    std::vector<std::string> events = engine.Lines("script ");
    for (const std::string& s : engine.Lines("settime ")) events.push_back(s);
    // The second script uses the next value of each parameter: seed 4 after 3, time 1001 after
    // 1000, absolute 1 after 0.
    EXPECT_EQ(events, (std::vector<std::string>{ScriptLine(1024, 3, 1000, 0), ScriptLine(65536, 4, 1001, 1),
                                                "settime 77"}));
}

TEST_F(EndpointProcessTest, AnnouncedDeviceReceivesTheEnginesCommandStream) {
    HelperProcess& engine = StartEngine("3000");
    HelperProcess& app = Start({"app", "5"});  // makes the engine announce space 5
    // The device needs the engine to serve space 5 already, so the application must be connected
    // before the device starts.
    ASSERT_FALSE(app.WaitFor("connected ").empty());
    HelperProcess& device = Start({"device", "5"});
    EXPECT_EQ(device.WaitFor("opened"), "opened");
    EXPECT_EQ(engine.WaitFor("device "), "device 5 1000");
    EXPECT_EQ(engine.WaitFor("command sent "), "command sent 1000");
    // Size and hash both come from the body received, so a command cut short or altered fails
    // here.
    EXPECT_EQ(device.WaitFor("command "), "command 3000 " + std::to_string(Fnv1a(Pattern(3000, 7))));
}

TEST_F(EndpointProcessTest, KilledPartiesAreReportedLostToTheOthers) {
    HelperProcess& engine = StartEngine();
    HelperProcess& app = Start({"app", "5"});
    ASSERT_FALSE(app.WaitFor("connected ").empty());
    HelperProcess& device = Start({"device", "5"});
    ASSERT_FALSE(device.WaitFor("opened").empty());
    // Waits until the engine itself has seen the device; killing earlier could leave it with no
    // device to report lost.
    ASSERT_FALSE(engine.WaitFor("device 5").empty());

    // SIGKILL cannot be caught, so the process has no chance to sign off and its loss must be
    // noticed from outside.
    app.Kill(SIGKILL);
    EXPECT_NE(app.Reap(kPatienceMs), -1);
    EXPECT_EQ(engine.WaitFor("lost app"), "lost app");
    // The device dies after the application's loss is confirmed, so each report is tied to its own
    // kill.
    device.Kill(SIGKILL);
    EXPECT_NE(device.Reap(kPatienceMs), -1);
    EXPECT_EQ(engine.WaitFor("lost device"), "lost device");

    // A second application and device lose the engine when it is killed.
    HelperProcess& app2 = Start({"app", "5"});
    ASSERT_FALSE(app2.WaitFor("connected ").empty());
    HelperProcess& device2 = Start({"device", "5"});
    // Both must be connected before the engine dies, or there would be no connection whose loss
    // they could report.
    ASSERT_FALSE(device2.WaitFor("opened").empty());
    engine.Kill(SIGKILL);
    EXPECT_NE(engine.Reap(kPatienceMs), -1);
    EXPECT_EQ(app2.WaitFor("lost"), "lost");
    EXPECT_EQ(device2.WaitFor("lost"), "lost");
}

}  // namespace
