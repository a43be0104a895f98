// The system service as a real process in an IPC namespace of its own: the
// router runs, an application's engine request starts the engine service on
// demand, the engine's announcement starts the device driver from the
// configuration, SIGKILL of the engine is seen and a later request starts it
// again, and SIGTERM to the service stops everything it started and leaves
// nothing in shared memory. Engine, driver and application are the router
// test's helper program in its client roles.
#include "ipcserver/internal/NamespaceCleanup.h"
#include "service/internal/ProcessTestSupport.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#ifndef SORN_SERVICE_PROGRAM
#error "SORN_SERVICE_PROGRAM must name the service program"
#endif
#ifndef SORN_CLIENT_HELPER
#error "SORN_CLIENT_HELPER must name the router test's helper program"
#endif

namespace {

using service_test::Eventually;
using service_test::Process;

class SornServiceProcess : public ::testing::Test {
protected:
    void SetUp() override {
        char t[] = "/tmp/sorn-svcproc-XXXXXX";
        root = mkdtemp(t);
        ns = "sorn-svc-" + std::to_string(getpid());
        mkdir((root + "/services").c_str(), 0755);
        std::ofstream(root + "/Sorn.ini") << "#Version1.0\n\n[Engine]\nsvc1=Sorn Engine\n\n[DeviceDriver]\nsvc1=Test Driver\n";
        Describe("Sorn Engine", {"client", "1", "ready", "answer"});
        Describe("Test Driver", {"client", "2"});
    }
    void TearDown() override {
        ipcserver_internal::RemoveNamespaceObjects(ns);
        std::system(("rm -rf '" + root + "'").c_str());
    }
    void Describe(const std::string& name, const std::vector<std::string>& args) {
        std::ofstream f(root + "/services/" + name + ".service");
        f << "exec=" << SORN_CLIENT_HELPER << "\n";
        for (const std::string& a : args) f << "arg=" << a << "\n";
    }
    std::vector<std::string> Env() {
        return {"SORN_IPC_NAMESPACE=" + ns, "SORN_CONFIG_DIR=" + root, "SORN_RUN_DIR=" + root + "/run",
                "SORN_SERVICE_STATUS_FILE=" + root + "/status"};
    }
    std::unique_ptr<Process> Service(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{SORN_SERVICE_PROGRAM};
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<Process>(args, Env());
    }
    std::unique_ptr<Process> Application(int space) {
        return std::make_unique<Process>(
            std::vector<std::string>{SORN_CLIENT_HELPER, "client", "3", "request", std::to_string(space)}, Env());
    }
    std::string LastStatus() {
        std::ifstream f(root + "/status");
        std::string line, last;
        while (std::getline(f, line)) last = line;
        return last;
    }
    pid_t PidOf(const std::string& name) {
        long pid = 0;
        std::ifstream(root + "/run/" + name + ".pid") >> pid;
        return static_cast<pid_t>(pid);
    }
    int SharedObjects() { return service_test::SharedObjects(ns); }

    std::string root, ns;
};

TEST_F(SornServiceProcess, RunsTheSystemAndStopsEverythingItStarted) {
    auto service = Service();
    ASSERT_TRUE(Eventually([&] { return LastStatus().rfind("state=4 ", 0) == 0; })) << LastStatus();

    // A second copy refuses to run, whatever its arguments.
    auto second = Service({"any"});
    EXPECT_EQ(second->WaitLine("Sorn"), "Sorn Service is already running");
    EXPECT_EQ(second->Wait(), 1);

    // The engine is started on demand and answers; its announcement starts
    // the driver.
    auto app = Application(7);
    std::string got = app->WaitLine("got 40001");
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.substr(got.rfind(' ')), " 7");
    pid_t engine = PidOf("Sorn Engine");
    ASSERT_GT(engine, 1);
    ASSERT_TRUE(Eventually([&] { return PidOf("Test Driver") > 1; }));
    pid_t driver = PidOf("Test Driver");

    // The engine dies; the router sees it (and stops the driver, which only
    // an engine needs) and the next request starts a new engine.
    kill(engine, SIGKILL);
    ASSERT_TRUE(Eventually([&] { return PidOf("Sorn Engine") != engine; }));
    ASSERT_TRUE(Eventually([&] { return PidOf("Test Driver") != driver; }));
    EXPECT_NE(kill(driver, 0), 0);
    auto app2 = Application(7);
    ASSERT_FALSE(app2->WaitLine("got 40001").empty());
    ASSERT_TRUE(Eventually([&] { return PidOf("Test Driver") > 1; }));
    driver = PidOf("Test Driver");
    pid_t engine2 = PidOf("Sorn Engine");
    ASSERT_GT(engine2, 1);
    EXPECT_NE(engine2, engine);
    app.reset();
    app2.reset();

    service->Kill(SIGTERM);
    EXPECT_EQ(service->Wait(), 0);
    EXPECT_EQ(LastStatus().rfind("state=1 ", 0), 0u) << LastStatus();
    EXPECT_NE(kill(engine2, 0), 0);  // reaped by the service
    EXPECT_NE(kill(driver, 0), 0);
    EXPECT_EQ(PidOf("Sorn Engine"), 0);
    EXPECT_EQ(PidOf("Test Driver"), 0);
    EXPECT_EQ(SharedObjects(), 0);
}

TEST_F(SornServiceProcess, WithoutConfigurationItFailsVisibly) {
    unlink((root + "/Sorn.ini").c_str());
    mkdir((root + "/Sorn.ini").c_str(), 0755);  // a folder where the file belongs cannot be read
    auto service = Service();
    EXPECT_EQ(service->Wait(), 1);
    EXPECT_EQ(LastStatus(), "state=1 accepted=0 win32=1066 specific=1 check=0 wait=0 (stopped; failed with service error 1)");
}

TEST_F(SornServiceProcess, RefusesAFolderSettingThatIsNotAnAbsolutePathByName) {
    struct Case {
        const char* setting;
        const char* value;
    } cases[] = {
        {"SORN_CONFIG_DIR", "etc"},
        {"SORN_SERVICE_DIR", "services"},
        {"SORN_RUN_DIR", "./run"},
        {"SORN_COM_STORE", "store"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> env = Env();
        env.push_back(std::string(c.setting) + "=" + c.value);
        Process service({SORN_SERVICE_PROGRAM}, env, true);
        const std::string expected =
            std::string("Sorn_Service: ") + c.setting + " must be an absolute path, not \"" + c.value + "\"";
        EXPECT_EQ(service.WaitLine(c.setting), expected);
        EXPECT_EQ(service.Wait(), 1) << c.setting;
        EXPECT_EQ(LastStatus(), "") << c.setting;  // never started
    }
    struct stat st{};
    EXPECT_NE(stat((root + "/run").c_str(), &st), 0);  // nothing was made
}

TEST_F(SornServiceProcess, WithAnArgumentItEndsAtOnce) {
    auto service = Service({"install"});
    EXPECT_EQ(service->Wait(), 0);
    EXPECT_EQ(LastStatus(), "");
}

}  // namespace
