// The router in its own process over the real IPC client library, with
// helper processes as engine server, engine lists and device lists.
#include "ipcserver/IPCMessage.h"
#include "ipcserver/internal/NamespaceCleanup.h"
#include "platform/testing/HelperProcess.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#ifndef SORN_IPCSERVER_HELPER
#error "SORN_IPCSERVER_HELPER must name the helper program"
#endif

namespace {

constexpr int kPatienceMs = platform_testing::HelperProcess::kPatienceMs;

std::string Hex(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%X", v);
    return b;
}

// One helper process of this test's helper program.
class Process : public platform_testing::HelperProcess {
public:
    explicit Process(std::vector<std::string> args)
        : HelperProcess(SORN_IPCSERVER_HELPER, std::move(args)) {}
};

int IdOf(const std::string& connectedLine) {
    return connectedLine.empty() ? -1 : std::atoi(connectedLine.c_str() + std::strlen("connected "));
}

class IPCServerProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        static std::atomic<int> counter{0};
        m_ns = "rt" + std::to_string(getpid()) + "_" + std::to_string(counter++);
        setenv("SORN_IPC_NAMESPACE", m_ns.c_str(), 1);
    }
    void TearDown() override {
        if (router) {
            router->Kill(SIGTERM);
            EXPECT_NE(router->Reap(kPatienceMs), -1);
        }
        ipcserver_internal::RemoveNamespaceObjects(m_ns);
    }

    void StartRouter() {
        router = std::make_unique<Process>(std::vector<std::string>{"router"});
        ASSERT_TRUE(router->Started());
        ASSERT_FALSE(router->WaitFor("ready").empty());
    }

    void StartRogue(std::unique_ptr<Process>& p, std::vector<std::string> args) {
        args.insert(args.begin(), "rogue");
        p = std::make_unique<Process>(args);
        ASSERT_EQ(p->WaitFor("done"), "done");
    }

    // A client helper; returns its module id (-1 when it did not connect).
    int StartClient(std::unique_ptr<Process>& p, std::vector<std::string> args) {
        args.insert(args.begin(), "client");
        p = std::make_unique<Process>(args);
        const int id = IdOf(p->WaitFor("connected "));
        EXPECT_FALSE(p->WaitFor("sent").empty());
        return id;
    }

    std::string m_ns;
    std::unique_ptr<Process> router;
};

TEST_F(IPCServerProcessTest, EngineRequestsAreBrokeredBetweenProcesses) {
    StartRouter();
    std::unique_ptr<Process> app, devices, engine, lateDevices;
    const int appId = StartClient(app, {"3", "request", "2"});
    ASSERT_GT(appId, 1);
    EXPECT_FALSE(router->WaitFor("call LoadEngine").empty());

    // Nothing has announced a space yet.
    StartClient(devices, {"2", "find", "2"});
    EXPECT_FALSE(devices->WaitFor("got " + Hex(MT_EngineUnavailable) + " 1 2").empty());

    // The engine becomes ready, receives the kept request and announces the space.
    const int engineId = StartClient(engine, {"1", "ready", "answer"});
    ASSERT_GT(engineId, 1);
    EXPECT_FALSE(engine->WaitFor("got " + Hex(MT_EngineRequest) + " " + std::to_string(appId) + " 2").empty());
    const std::string announced = "got " + Hex(MT_EngineAvailable) + " " + std::to_string(engineId) + " 2";
    EXPECT_FALSE(app->WaitFor(announced).empty());
    EXPECT_FALSE(devices->WaitFor(announced).empty());
    EXPECT_FALSE(router->WaitFor("call LoadDeviceDrivers").empty());

    // Later searches are answered from the announcement.
    StartClient(lateDevices, {"2", "find", "2"});
    EXPECT_FALSE(lateDevices->WaitFor(announced).empty());
}

TEST_F(IPCServerProcessTest, KilledPeersAreNoticedThroughLiveness) {
    StartRouter();
    std::unique_ptr<Process> app, doomedApp, engine, nextEngine;
    const int appId = StartClient(app, {"3", "request", "2", "request", "4"});
    const int doomedId = StartClient(doomedApp, {"3"});
    ASSERT_GT(appId, 1);
    ASSERT_GT(doomedId, 1);
    const int engineId = StartClient(engine, {"1", "ready"});
    ASSERT_GT(engineId, 1);
    EXPECT_FALSE(engine->WaitFor("got " + Hex(MT_EngineRequest) + " " + std::to_string(appId) + " 4").empty());

    // The engine dies without a word: the sanity thread finds it and the
    // application's pending requests are answered. The router also unloads
    // the drivers when it starts: only what follows the death counts.
    router->Forget();
    engine->Kill(SIGKILL);
    EXPECT_NE(engine->Reap(kPatienceMs), -1);
    EXPECT_FALSE(app->WaitFor("got " + Hex(MT_EngineUnavailable) + " 1 2").empty());
    EXPECT_FALSE(app->WaitFor("got " + Hex(MT_EngineUnavailable) + " 1 4").empty());
    EXPECT_FALSE(router->WaitFor("log Engine has disconnected").empty());
    EXPECT_FALSE(router->WaitFor("call UnloadDeviceDrivers").empty());

    // An application that dies is forgotten, and broadcasts no longer go to it.
    doomedApp->Kill(SIGKILL);
    EXPECT_NE(doomedApp->Reap(kPatienceMs), -1);
    EXPECT_FALSE(router->WaitFor("log Application " + std::to_string(doomedId) + " has disappeared").empty());
    router->Forget();
    const int nextId = StartClient(nextEngine, {"1", "available", "6"});
    const std::string announced = "got " + Hex(MT_EngineAvailable) + " " + std::to_string(nextId) + " 6";
    EXPECT_FALSE(app->WaitFor(announced).empty());
    EXPECT_FALSE(router->WaitFor("log Broadcast Src:" + std::to_string(nextId)).empty());
    EXPECT_EQ(router->Count("log WriteMessage:IPCWrite writing from " + std::to_string(nextId) + " to " +
                            std::to_string(doomedId)),
              0);
}

// ---- a hostile member of the IPC group beside the router ----

// Neither a hand-written MT_Connect nor a stream whose writer field and Src
// name the engine makes a member the engine or speaks in the engine's name.
TEST_F(IPCServerProcessTest, ARogueNeitherTakesTheEngineRoleNorSpeaksForTheEngine) {
    StartRouter();
    std::unique_ptr<Process> engine, rogue, forger, app;
    const int engineId = StartClient(engine, {"1", "ready", "answer"});
    ASSERT_GT(engineId, 1);
    StartRogue(rogue, {"connect-engine"});
    EXPECT_FALSE(router->WaitFor("log Refusing connection type 1 from").empty());
    EXPECT_FALSE(router->WaitFor("log Ignoring MsgType:" + Hex(MT_EngineAvailable)).empty());
    StartRogue(forger, {"forge", std::to_string(engineId)});

    // The real engine still serves: a request reaches it and is answered.
    const int appId = StartClient(app, {"3", "request", "2"});
    ASSERT_GT(appId, 1);
    EXPECT_FALSE(app->WaitFor("got " + Hex(MT_EngineAvailable) + " " + std::to_string(engineId) + " 2").empty());
    EXPECT_EQ(router->Count("log Engine has disconnected"), 0);
    // The forged unavailability was refused, by its missing proof or (when the
    // router took the stream before the rogue rewrote its writer field) by the
    // writer check; the router reads oldest first, so it came before the request.
    EXPECT_EQ(router->Count("log Ignoring MsgType:" + Hex(MT_EngineUnavailable)) +
                  router->Count("log Dropping MsgType:" + Hex(MT_EngineUnavailable)),
              1);
}

// A connect of a type that needs no proof, written in the engine's name (its
// writer field rewritten before the router accepts it), leaves the engine
// the engine: an application's request still reaches it and is answered.
TEST_F(IPCServerProcessTest, AConnectInTheEnginesNameDoesNotDemoteIt) {
    StartRouter();
    std::unique_ptr<Process> engine, rogue, app;
    const int engineId = StartClient(engine, {"1", "ready", "answer"});
    ASSERT_GT(engineId, 1);
    StartRogue(rogue, {"connect-as", std::to_string(engineId), std::to_string(CT_EngineList)});
    EXPECT_FALSE(router->WaitFor("log Keeping the role of " + std::to_string(engineId)).empty());
    const int appId = StartClient(app, {"3", "request", "2"});
    ASSERT_GT(appId, 1);
    EXPECT_FALSE(app->WaitFor("got " + Hex(MT_EngineAvailable) + " " + std::to_string(engineId) + " 2").empty());
}

// An engine broadcast larger than the ring, passed on to an engine that ends
// such streams after their header, made the write fail and cost the engine
// its role. The router drops it; one that fits still reaches the engine.
TEST_F(IPCServerProcessTest, ABroadcastLargerThanTheRingDoesNotDemoteTheEngine) {
    StartRouter();
    std::unique_ptr<Process> engine, big, small, app;
    const int engineId = StartClient(engine, {"1", "ready", "answer", "refuse-broadcasts"});
    ASSERT_GT(engineId, 1);
    StartRogue(big, {"big-broadcast", "4200"});
    EXPECT_FALSE(router->WaitFor("log Dropping MsgType:" + Hex(MT_EngineBroadcast)).empty());
    StartRogue(small, {"big-broadcast", "4000"});
    EXPECT_FALSE(engine->WaitFor("refused ").empty());
    const int appId = StartClient(app, {"3", "request", "2"});
    ASSERT_GT(appId, 1);
    EXPECT_FALSE(app->WaitFor("got " + Hex(MT_EngineAvailable) + " " + std::to_string(engineId) + " 2").empty());
    EXPECT_EQ(engine->Count("refused "), 1);
}

// Six writers that trickle bytes cost the router at most a few tens of ms per
// stream: an honest client's every request is answered within 500 ms.
TEST_F(IPCServerProcessTest, TricklingWritersDoNotKeepAnHonestClientWaiting) {
    StartRouter();
    std::unique_ptr<Process> rogue;
    StartRogue(rogue, {"trickle", "6"});
    Process pinger({"pinger", "20", "500"});
    EXPECT_EQ(pinger.WaitFor("done"), "done");
    EXPECT_EQ(pinger.Count("late"), 0);
    EXPECT_FALSE(router->WaitFor("log Dropping a message from").empty());
}

// An application that stops reading keeps at most a few streams; broadcasts
// keep its copy for later, and everyone else still gets through. Once it
// reads again, the newest announcement reaches it.
TEST_F(IPCServerProcessTest, AStoppedApplicationDoesNotStarveTheStreamTable) {
    StartRouter();
    std::unique_ptr<Process> stopped, engine, nextEngine;
    const int stoppedId = StartClient(stopped, {"3"});
    ASSERT_GT(stoppedId, 1);
    stopped->Kill(SIGSTOP);
    std::vector<std::string> args{"1"};
    for (int i = 0; i < 70; ++i) {
        args.push_back("available");
        args.push_back("5");
    }
    StartClient(engine, args);
    EXPECT_FALSE(router->WaitFor("log Broadcast keeps " + std::to_string(stoppedId) + "'s copy for later").empty());
    Process pinger({"pinger", "20"});
    EXPECT_EQ(pinger.WaitFor("done"), "done");
    router->Forget();
    const int nextId = StartClient(nextEngine, {"1", "available", "6"});
    EXPECT_FALSE(router->WaitFor("log Broadcast keeps " + std::to_string(stoppedId) + "'s copy for later").empty());
    stopped->Kill(SIGCONT);
    EXPECT_FALSE(stopped->WaitFor("got " + Hex(MT_EngineAvailable) + " " + std::to_string(nextId) + " 6").empty());
    stopped->Kill(SIGKILL);
}

// One process may hold only its share of the stream table and of the
// router's queue, however many modules and threads it uses: with a member
// that takes every slot it can, keeps 32 silent streams to the router or 60
// trickling ones, an honest client's every request is still answered.
class OneProcessShareTest : public IPCServerProcessTest, public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(OneProcessShareTest, AnHonestClientIsStillAnswered) {
    StartRouter();
    std::unique_ptr<Process> rogue;
    StartRogue(rogue, GetParam());
    Process pinger({"pinger", "8", "2000"});
    EXPECT_EQ(pinger.WaitFor("done"), "done");
    EXPECT_EQ(pinger.Count("late"), 0);
    rogue->Kill(SIGKILL);
    EXPECT_NE(rogue->Reap(kPatienceMs), -1);
}

INSTANTIATE_TEST_SUITE_P(Rogues, OneProcessShareTest,
                         ::testing::Values(std::vector<std::string>{"hog"}, std::vector<std::string>{"silent", "32"},
                                           std::vector<std::string>{"trickle", "60"}),
                         [](const auto& info) { return info.param[0]; });

// A member that holds the table lock and stops slows everyone down but hangs
// nobody: the router still stops when told to.
TEST_F(IPCServerProcessTest, AStoppedHolderOfTheTableLockDoesNotHangTheRouter) {
    StartRouter();
    std::unique_ptr<Process> rogue;
    StartRogue(rogue, {"hold-lock"});
    rogue->Kill(SIGSTOP);
    Process pinger({"pinger", "1", "500"});  // its connect times out, again and again
    router->Kill(SIGTERM);
    EXPECT_NE(router->Reap(kPatienceMs), -1);
    EXPECT_FALSE(router->WaitFor("log Server has terminated").empty());
    router.reset();
    rogue->Kill(SIGKILL);
}

// A client that starts while the router is dead (its run's objects left
// behind by SIGKILL) does not bind to that run: it reaches the next router.
TEST_F(IPCServerProcessTest, AClientStartedWhileTheRouterIsDeadReachesTheNextRun) {
    StartRouter();
    router->Kill(SIGKILL);
    ASSERT_NE(router->Reap(kPatienceMs), -1);
    router.reset();
    std::unique_ptr<Process> app;
    app = std::make_unique<Process>(std::vector<std::string>{"client", "3", "request", "4"});
    StartRouter();
    EXPECT_GT(IdOf(app->WaitFor("connected ")), 1);
    EXPECT_FALSE(router->WaitFor("log Received Src:").empty());
}

// A FIFO in place of the name table neither hangs the router nor survives it.
TEST_F(IPCServerProcessTest, AFifoInPlaceOfTheNameTableDoesNotHangTheRouter) {
    const std::string fifo = "/dev/shm/" + m_ns + ".Sorn_IPC";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    StartRouter();
    Process pinger({"pinger", "1"});
    EXPECT_EQ(pinger.WaitFor("done"), "done");
}

// A router that ends on an early exception leaves no shared objects behind.
TEST_F(IPCServerProcessTest, AnEarlyExceptionRemovesTheRunsObjects) {
    setenv("SORN_TEST_THROW_ON_DRIVERS", "1", 1);
    StartRouter();
    unsetenv("SORN_TEST_THROW_ON_DRIVERS");
    std::unique_ptr<Process> engine;
    StartClient(engine, {"1", "available", "3"});
    const int status = router->Reap(kPatienceMs);
    ASSERT_NE(status, -1);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    router.reset();
    std::vector<std::string> left;
    if (DIR* d = opendir("/dev/shm")) {
        while (dirent* e = readdir(d))
            if (std::strncmp(e->d_name, (m_ns + ".").c_str(), m_ns.size() + 1) == 0) left.emplace_back(e->d_name);
        closedir(d);
    }
    EXPECT_TRUE(left.empty()) << left.front();
}

}  // namespace
