// The service-control layer: names and descriptors, what it refuses, and
// real services started, paused, continued and stopped.
#include "servicecontrol/LocalServiceManager.h"
#include "servicecontrol/ScriptedServiceManager.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#ifndef SORN_SERVICECONTROL_HELPER
#error "SORN_SERVICECONTROL_HELPER must name the helper program"
#endif

using namespace ServiceControl;

namespace {

// A wait that succeeds ends as soon as its condition holds, so only a failing one costs the full
// 60 seconds.
constexpr auto kPatience = std::chrono::seconds(60);

TEST(ServiceControlNames, RefusedBeforeAnyLookup) {
    struct Case {
        std::string name;
        bool valid;
    };
    // The limits on both sides: 256 characters pass and 257 do not. A slash, two dots in a row
    // (also inside "a..b") and control characters, 0x7f included, are refused; a space is fine.
    const Case cases[] = {
        {"Sorn Engine", true}, {"Console Device", true}, {std::string(256, 'a'), true},
        {"", false}, {std::string(257, 'a'), false}, {"a/b", false}, {"..", false},
        {"a..b", false}, {"tab\there", false}, {"nl\n", false}, {"del\x7f", false},
    };
    for (const Case& c : cases) EXPECT_EQ(ValidServiceName(c.name), c.valid) << c.name;
}

TEST(ServiceControlDescriptor, ParsesExecArgumentsAndAccount) {
    Descriptor d;
    // The third value ends in "\r\n" but must come out as "6", so the carriage return is not part
    // of the argument. The "# engine" line is skipped, and repeated arg lines keep their order.
    ASSERT_EQ(ParseDescriptor("# engine\nexec=/usr/lib/sorn/Sorn_Engine\narg=ProcessClass\narg=6\r\naccount=sorn\n", d), 0);
    EXPECT_EQ(d.executable, "/usr/lib/sorn/Sorn_Engine");
    EXPECT_EQ(d.arguments, (std::vector<std::string>{"ProcessClass", "6"}));
    EXPECT_EQ(d.account, "sorn");
    // In order: no exec at all, a path that is not absolute, an unknown key after a good exec, arg
    // without exec, and a key without "=". One bad line refuses the whole text.
    for (const char* bad : {"", "exec=relative/path\n", "exec=/a\nshell=/bin/sh\n", "arg=x\n", "exec\n"})
        EXPECT_EQ(ParseDescriptor(bad, d), EINVAL) << bad;
}

class LocalServiceManagerTest : public ::testing::Test {
protected:
    // Only the services directory is created here. The run directory is just named, so a test that
    // later finds run/Helper.pid also shows that the directory was made on the way.
    void SetUp() override {
        // mkdtemp writes the final name into its argument, so this has to be a writable array and
        // not a pointer to a literal.
        char t[] = "/tmp/sorn-svcctl-XXXXXX";
        root = mkdtemp(t);
        services = root + "/services";
        run = root + "/run";
        mkdir(services.c_str(), 0755);
        settings.serviceDirectory = services;
        settings.runDirectory = run;
        settings.stopGraceMs = 200;
    }
    void TearDown() override { std::system(("rm -rf '" + root + "'").c_str()); }

    // The stream creates the file under the umask of the test process. The chmod afterwards sets
    // the exact mode, without which 0666 would usually end up as 0644.
    void Describe(const std::string& name, const std::string& text, mode_t mode = 0644) {
        std::string path = services + "/" + name + ".service";
        std::ofstream(path) << text;
        chmod(path.c_str(), mode);
    }
    // The report path becomes the helper's argv[1] and `extra` its argv[2], the order in which the
    // helper reads them.
    std::string HelperDescriptor(const std::string& report, const char* extra = nullptr) {
        std::string text = std::string("exec=") + SORN_SERVICECONTROL_HELPER + "\narg=" + report + "\n";
        if (extra != nullptr) text += std::string("arg=") + extra + "\n";
        return text;
    }
    // Tests the condition before the deadline, so it is evaluated at least once. False means the
    // patience ran out, and the caller's ASSERT or EXPECT turns that into a failure.
    static bool WaitFor(const std::function<bool()>& done) {
        auto until = std::chrono::steady_clock::now() + kPatience;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::yield();
        }
        return true;
    }
    // A failing Query is recorded as a test failure but does not end the test, since the function
    // still has to return a state.
    static ServiceState StateOf(Service& s) {
        ServiceState st = ServiceState::Stopped;
        EXPECT_EQ(s.Query(st), 0);
        return st;
    }
    static std::vector<std::string> Lines(const std::string& path) {
        std::vector<std::string> lines;
        std::ifstream f(path);
        for (std::string l; std::getline(f, l);) lines.push_back(l);
        return lines;
    }

    std::string root, services, run;
    LocalServiceManager::Settings settings;
};

TEST_F(LocalServiceManagerTest, RefusesWhatOthersCanWriteAndWhatIsMissing) {
    LocalServiceManager manager(settings);
    std::unique_ptr<Service> s;
    Describe("Open", "exec=/bin/true\n", 0666);
    EXPECT_EQ(manager.Open("Open", s), EPERM);
    Describe("Fine", "exec=/bin/true\n");
    // The link points to a descriptor that is acceptable by itself, so EPERM here comes from the
    // link and not from its target.
    symlink((services + "/Fine.service").c_str(), (services + "/Link.service").c_str());
    EXPECT_EQ(manager.Open("Link", s), EPERM);
    EXPECT_EQ(manager.Open("Missing", s), ENOENT);
    EXPECT_EQ(manager.Open("../Fine", s), EINVAL);
    EXPECT_EQ(manager.Open("Fine", s), 0);
    // "Fine" opened one line earlier. Making the directory writable for others (0757) is enough to
    // refuse it, so the directory's mode counts as well as the file's, and it is looked at on
    // every Open.
    chmod(services.c_str(), 0757);
    EXPECT_EQ(manager.Open("Fine", s), EPERM);
}

TEST_F(LocalServiceManagerTest, StartsCleanlyPausesContinuesAndStops) {
    setenv("SORN_IPC_NAMESPACE", "svcctl-test", 1);
    // Set only to be missed: the report is compared as a whole, so this variable would show up as
    // an extra "env" line if the service inherited it.
    setenv("SORN_NOT_PASSED", "x", 1);
    std::string report = root + "/report";
    Describe("Helper", HelperDescriptor(report));
    LocalServiceManager manager(settings);
    std::unique_ptr<Service> s;
    ASSERT_EQ(manager.Open("Helper", s), 0);
    EXPECT_EQ(StateOf(*s), ServiceState::Stopped);
    EXPECT_EQ(s->Send(Control::Stop), ESRCH);
    ASSERT_EQ(s->Start(), 0);
    EXPECT_EQ(s->Start(), EALREADY);
    // The helper writes to a ".part" file and renames it when done, so once the report exists it
    // is complete.
    ASSERT_TRUE(WaitFor([&] { return access(report.c_str(), F_OK) == 0; }));
    std::vector<std::string> lines = Lines(report);
    // Neither the environment nor a directory listing has a fixed order, so the lines are sorted;
    // `expected` below is written in sorted order.
    std::sort(lines.begin(), lines.end());
    // An exact list: two environment variables, no descriptor above 2, a process group of its own,
    // and SIGTERM not blocked. Anything more that leaks from the test process into the service
    // breaks the comparison.
    const std::vector<std::string> expected = {
        "arg " + report, "env SORN_IPC_NAMESPACE=svcctl-test",
        "env SORN_SERVICE_STATUS_FILE=" + run + "/Helper.status",
        "fd 0", "fd 1", "fd 2", "pgid-is-pid 1", "term-blocked 0"};
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(StateOf(*s), ServiceState::Running);
    EXPECT_EQ(access((run + "/Helper.pid").c_str(), F_OK), 0);

    ASSERT_EQ(s->Send(Control::Pause), 0);
    // The test does not count on the new state being visible when Send returns; it polls until
    // Query reports it.
    EXPECT_TRUE(WaitFor([&] { return StateOf(*s) == ServiceState::Paused; }));
    ASSERT_EQ(s->Send(Control::Continue), 0);
    EXPECT_TRUE(WaitFor([&] { return StateOf(*s) == ServiceState::Running; }));
    ASSERT_EQ(s->Send(Control::Pause), 0);
    EXPECT_TRUE(WaitFor([&] { return StateOf(*s) == ServiceState::Paused; }));
    ASSERT_EQ(s->Send(Control::Stop), 0);  // a paused service still stops
    EXPECT_TRUE(WaitFor([&] { return StateOf(*s) == ServiceState::Stopped; }));
    EXPECT_NE(access((run + "/Helper.pid").c_str(), F_OK), 0);
    unsetenv("SORN_IPC_NAMESPACE");
    unsetenv("SORN_NOT_PASSED");
}

TEST_F(LocalServiceManagerTest, IgnoredStopBecomesKillAfterTheGrace) {
    std::string report = root + "/report";
    Describe("Stubborn", HelperDescriptor(report, "ignore-term"));
    LocalServiceManager manager(settings);
    std::unique_ptr<Service> s;
    ASSERT_EQ(manager.Open("Stubborn", s), 0);
    ASSERT_EQ(s->Start(), 0);
    // The helper sets SIGTERM to ignored before it writes the report. Waiting for the report
    // therefore makes sure that the stop below meets a process that already ignores it.
    ASSERT_TRUE(WaitFor([&] { return access(report.c_str(), F_OK) == 0; }));
    ASSERT_EQ(s->Send(Control::Stop), 0);
    // This has to be asked within the 200 ms grace from SetUp, while the helper is still alive.
    EXPECT_EQ(StateOf(*s), ServiceState::StopPending);
    EXPECT_TRUE(WaitFor([&] { return StateOf(*s) == ServiceState::Stopped; }));
}

TEST_F(LocalServiceManagerTest, ServiceThatDiedIsStoppedAndALaterManagerFindsALiveOne) {
    std::string report = root + "/report";
    Describe("Helper", HelperDescriptor(report));
    pid_t pid = -1;
    {
        LocalServiceManager first(settings);
        std::unique_ptr<Service> s;
        ASSERT_EQ(first.Open("Helper", s), 0);
        ASSERT_EQ(s->Start(), 0);
        ASSERT_TRUE(WaitFor([&] { return access(report.c_str(), F_OK) == 0; }));
        std::ifstream(run + "/Helper.pid") >> pid;
        // Guards the kill below: a pid of 0 or -1 would signal the whole process group or every
        // process the user may signal.
        ASSERT_GT(pid, 1);
    }
    // The first manager is gone, the service runs on.
    LocalServiceManager second(settings);
    std::unique_ptr<Service> s;
    ASSERT_EQ(second.Open("Helper", s), 0);
    EXPECT_EQ(StateOf(*s), ServiceState::Running);
    EXPECT_EQ(s->Start(), EALREADY);
    kill(pid, SIGKILL);
    // The test collects its child only on the next line, so a process that is dead but perhaps not
    // yet reaped must already count as Stopped.
    EXPECT_TRUE(WaitFor([&] { return StateOf(*s) == ServiceState::Stopped; }));
    waitpid(pid, nullptr, 0);  // our own child: the test process forked it via the first manager
}

TEST(ScriptedServiceManager, RecordsRequestsAndMovesStates) {
    ScriptedServiceManager fake;
    fake.Install("A");
    std::unique_ptr<Service> s;
    EXPECT_EQ(fake.Open("B", s), ENOENT);
    ASSERT_EQ(fake.Open("A", s), 0);
    EXPECT_EQ(s->Start(), 0);
    // The fake stops at StartPending after Start and does not go on to Running by itself.
    EXPECT_EQ(fake.State("A"), ServiceState::StartPending);
    EXPECT_EQ(s->Send(Control::Stop), 0);
    // The refused Open of "B" leaves no trace; just the requests made through an opened service
    // are listed, in order.
    EXPECT_EQ(fake.Requests(), (std::vector<std::string>{"start A", "stop A"}));
}

}  // namespace
