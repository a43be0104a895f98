// sorn-debug and its publishers as real processes through the real router,
// each test in an IPC namespace of its own.
#include "interfaces/internal/HelperProcess.h"
#include "ipcserver/internal/NamespaceCleanup.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#ifndef SORN_DEBUG_TOOL
#error "SORN_DEBUG_TOOL must name sorn-debug"
#endif

namespace {

using interfaces_internal::HelperProcess;

// The shared limit for waiting on child processes to end.
constexpr int kPatienceMs = HelperProcess::kPatienceMs;

// Result of one finished sorn-debug run. exit keeps -1 when the process did not end by itself in
// time, which matches none of the exit codes the tests expect.
struct ToolRun {
    int exit = -1;
    std::vector<std::string> lines;
};

// Gives each test its own router, publishers and IPC names. Long-lived children are kept in
// parties until TearDown(); Tool() covers commands that end by themselves.
class DebugProcessTest : public ::testing::Test {
protected:
    // Process id and counter make names such as dbg4711_0 and dbg4711_1, distinct across parallel
    // test programs and across tests in one program. The variable has to be set before the first
    // child is started, as a child receives its environment at launch.
    void SetUp() override {
        static std::atomic<int> counter{0};
        m_ns = "dbg" + std::to_string(getpid()) + "_" + std::to_string(counter++);
        setenv("SORN_IPC_NAMESPACE", m_ns.c_str(), 1);
    }
    // The clients go first, then the router is asked to end and reaped, and the namespace objects
    // are removed last, when these processes no longer use them. A test that started no router
    // skips the middle step.
    void TearDown() override {
        parties.clear();
        if (router) {
            router->Kill(SIGTERM);
            EXPECT_NE(router->Reap(kPatienceMs), -1);
        }
        ipcserver_internal::RemoveNamespaceObjects(m_ns);
    }
    // Waits for the "ready" line, because a client started earlier could find no running system.
    // ASSERT macros work here since the function returns void; they leave this function, not the
    // test that called it.
    void StartRouter() {
        router = std::make_unique<HelperProcess>(SORN_ROUTER_HELPER, std::vector<std::string>{"router"});
        ASSERT_TRUE(router->Started());
        ASSERT_FALSE(router->WaitFor("ready").empty());
    }
    // The reference stays valid when more processes are started, since the vector holds pointers
    // to them.
    HelperProcess& Start(const char* program, std::vector<std::string> args) {
        parties.push_back(std::make_unique<HelperProcess>(program, std::move(args)));
        EXPECT_TRUE(parties.back()->Started());
        return *parties.back();
    }
    HelperProcess& Publisher(std::vector<std::string> args) {
        HelperProcess& p = Start(SORN_DEBUG_HELPER, std::move(args));
        // The helpers that return a reference use EXPECT, as the ASSERT macros do not compile in a
        // function that returns a value.
        EXPECT_EQ(p.WaitFor("ready"), "ready");
        return p;
    }
    HelperProcess& Demo() {
        HelperProcess& p = Start(SORN_DEBUG_TOOL, {"demo", "--period", "50"});
        EXPECT_EQ(p.WaitFor("ready"), "ready");
        return p;
    }
    // Runs sorn-debug to its end.
    ToolRun Tool(std::vector<std::string> args) {
        HelperProcess p(SORN_DEBUG_TOOL, std::move(args));
        ToolRun r;
        // Reaped before the lines are collected, so the output is that of a finished process. A
        // negative status or death by a signal becomes -1 instead of being read as an exit code.
        const int status = p.Reap(kPatienceMs);
        r.exit = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.lines = p.Lines("");
        return r;
    }

    std::string m_ns;
    std::unique_ptr<HelperProcess> router;
    std::vector<std::unique_ptr<HelperProcess>> parties;
};

TEST_F(DebugProcessTest, TheFourCommandsAgainstTheDemo) {
    StartRouter();
    Demo();
    ToolRun r = Tool({"servers"});
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.lines, (std::vector<std::string>{"server 1 name=sorn-debug demo version=1.0.0"}));

    r = Tool({"items"});
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.lines, (std::vector<std::string>{
                           "server 1 name=sorn-debug demo version=1.0.0",
                           "uid=1 parent=0 type=3 name=demo",
                           "uid=2 parent=1 type=2 name=counter",
                           "uid=3 parent=1 type=2 name=clock",
                           "uid=4 parent=0 type=3 name=a group whose name has forty c",
                           "uid=5 parent=4 type=2 name=big text",
                       }));

    // An unknown uid is no error: 99 gets a header with zero bytes, and the exit code stays 0.
    r = Tool({"--server", "sorn-debug demo", "show", "5", "99"});
    EXPECT_EQ(r.exit, 0);
    // Element 0 is the header of uid 5, 1 to 157 are its text lines, and 158 is the header of uid
    // 99.
    ASSERT_EQ(r.lines.size(), 1u + 157u + 1u);
    EXPECT_EQ(r.lines[0], "uid=5 bytes=10000");
    EXPECT_EQ(r.lines[1], "  line 0 of the big text.........................................");
    EXPECT_EQ(r.lines[158], "uid=99 bytes=0");

    r = Tool({"watch", "--for", "1500", "2"});
    EXPECT_EQ(r.exit, 0);
    ASSERT_GE(r.lines.size(), 2u);
    // Starts below zero so that a first counter value of 0 passes the comparison. The value is the
    // number after the last space of a line.
    long last = -1;
    for (const std::string& l : r.lines) {
        ASSERT_EQ(l.rfind("t=", 0), 0u) << l;
        const long value = std::stol(l.substr(l.rfind(' ') + 1));
        EXPECT_GT(value, last);  // the counter only grows
        last = value;
        EXPECT_NE(l.find(" uid=2 "), std::string::npos) << l;
    }
}

// The order matters: the same commands run first without a router, then with a router but no
// publisher, and finally with a publisher whose name does not match.
TEST_F(DebugProcessTest, ExitCodesForUsageNoSystemAndNoMatchingServer) {
    EXPECT_EQ(Tool({"--help"}).exit, 0);
    EXPECT_EQ(Tool({}).exit, 2);
    EXPECT_EQ(Tool({"show"}).exit, 2);
    EXPECT_EQ(Tool({"frobnicate"}).exit, 2);
    EXPECT_EQ(Tool({"--timeout", "x", "servers"}).exit, 2);
    EXPECT_EQ(Tool({"servers"}).exit, 3);  // no router: the system is not running
    StartRouter();
    ToolRun r = Tool({"servers"});
    // An empty server list counts as success for servers, whereas items needs a server to ask and
    // returns 3.
    EXPECT_EQ(r.exit, 0);
    EXPECT_TRUE(r.lines.empty());
    EXPECT_EQ(Tool({"items"}).exit, 3);
    Demo();
    EXPECT_EQ(Tool({"--server", "nobody", "items"}).exit, 3);
}

TEST_F(DebugProcessTest, APublisherStartedAfterTheListIsHandedOver) {
    StartRouter();
    HelperProcess& listener = Start(SORN_DEBUG_HELPER, {"listen"});
    // The listener must have its list open before the demo starts; otherwise the demo could be
    // found by the first query instead of being handed over later.
    ASSERT_EQ(listener.WaitFor("listening"), "listening");
    Demo();
    EXPECT_EQ(listener.WaitFor("client "), "client sorn-debug demo");
}

TEST_F(DebugProcessTest, ThreeRingsOfItemsArriveWholeInOrderAndForeignBytesPrintEscaped) {
    StartRouter();
    Publisher({"items", "300"});
    ToolRun r = Tool({"items"});
    EXPECT_EQ(r.exit, 0);
    // One server line, 300 numbered items and one item with awkward bytes in its name. Since the
    // server line is element 0, item i stands at index i.
    ASSERT_EQ(r.lines.size(), 302u);
    EXPECT_EQ(r.lines[0], "server 1 name=many version=2.0");
    for (int i = 1; i <= 300; ++i)
        ASSERT_EQ(r.lines[i], "uid=" + std::to_string(i) + " parent=0 type=2 name=item" + std::to_string(i));
    // The backslash is escaped as \x5C too, so an escape in the output cannot be confused with the
    // same characters in a name.
    EXPECT_EQ(r.lines[301], "uid=301 parent=0 type=2 name=esc\\x01\\x5C\\x7F");

    r = Tool({"show", "301"});
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.lines, (std::vector<std::string>{"uid=301 bytes=21", "  tab\\x09here\\x5C \\x01\\xFF", "  second"}));
}

TEST_F(DebugProcessTest, AKilledPublisherEndsTheWatchWithExitFive) {
    StartRouter();
    HelperProcess& demo = Demo();
    HelperProcess watcher(SORN_DEBUG_TOOL, {"watch", "2"});
    // A first value proves that the watcher is connected; killing the demo earlier would test a
    // failed start instead of a lost connection.
    ASSERT_FALSE(watcher.WaitFor("t=").empty());
    const auto killed = std::chrono::steady_clock::now();
    demo.Kill(SIGKILL);
    EXPECT_NE(demo.Reap(kPatienceMs), -1);
    const int status = watcher.Reap(kPatienceMs);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed).count();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 5);
    // The library notices a lost peer within its receive thread's 5000 ms
    // period (the router's sweep does not tell debug clients); generous for
    // loaded CI.
    EXPECT_LT(ms, 20000);
}

TEST_F(DebugProcessTest, AStoppedWatcherDoesNotHoldUpThePublisherOrAnotherClient) {
    StartRouter();
    HelperProcess& pusher = Publisher({"pusher", "20"});
    HelperProcess stopped(SORN_DEBUG_TOOL, {"watch", "2"});
    ASSERT_FALSE(stopped.WaitFor("t=").empty());  // 10,000-byte pushes flow
    // SIGSTOP freezes the watcher without closing anything, so to the publisher it looks like a
    // client that is still there but no longer reads.
    stopped.Kill(SIGSTOP);
    HelperProcess other(SORN_DEBUG_TOOL, {"watch", "1"});
    ASSERT_FALSE(other.WaitFor("t=").empty());
    // Well past the bound on one push to the stopped client, both go on.
    pusher.Forget();
    other.Forget();
    ASSERT_FALSE(pusher.WaitFor("changed ").empty());
    // The number follows the 8 characters of "changed ". If it is 40, the next wait is for
    // "changed 140", which shows a hundred more changes made while one client stands still.
    const int first = std::stoi(pusher.WaitFor("changed ").substr(8));
    ASSERT_FALSE(pusher.WaitFor("changed " + std::to_string(first + 100)).empty());
    const std::vector<std::string> pushes = other.Lines("t=");
    EXPECT_GE(pushes.size(), 20u);
    // Continued so that the process can react again when its helper is destroyed at the end of the
    // test.
    stopped.Kill(SIGCONT);
}

}  // namespace
