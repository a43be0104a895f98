// sorn-control as its users run it: the system service in an IPC namespace of
// its own, driver services added to and removed from its configuration file,
// and control-host pipes between a `serve` and a `send` process.
#include "service/internal/ProcessTestSupport.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#if !defined(SORN_SERVICE_PROGRAM) || !defined(SORN_CONTROL_PROGRAM) || !defined(SORN_DEVICE_PROGRAM)
#error "the programs of the system must be named"
#endif

namespace {

using service_test::Eventually;
using service_test::Process;

const char kBaseConfig[] = "#Version1.0\n\n[Engine]\nsvc1=Sorn Engine\n\n[DeviceDriver]\n";

// Whether `account` may run `program` at all: a build folder under a private
// home cannot be reached by another account, and the test would only see the
// exec fail (127). Asked in a child that takes on the account.
bool AccountCanRun(const passwd& account, const char* program) {
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        const gid_t gid = account.pw_gid;
        if (setgroups(1, &gid) != 0 || setgid(gid) != 0 || setuid(account.pw_uid) != 0) _exit(2);
        _exit(access(program, X_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class ControlProcess : public ::testing::Test {
protected:
    void SetUp() override {
        char t[] = "/tmp/sorn-control-XXXXXX";
        root = mkdtemp(t);
        chmod(root.c_str(), 0755);
        ns = "sorn-ctl-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
        mkdir((root + "/services").c_str(), 0755);
        std::ofstream(root + "/services/Console Device.service")
            << "exec=" << SORN_DEVICE_PROGRAM << "\narg=--capability\narg=lamp:light:everywhere\n";
    }
    void TearDown() override {
        service.reset();
        std::system(("find /dev/shm -maxdepth 1 -name '" + ns + ".*' -delete").c_str());
        std::system(("rm -rf '" + root + "'").c_str());
    }
    std::vector<std::string> Env() {
        std::vector<std::string> env = {"SORN_IPC_NAMESPACE=" + ns, "SORN_CONFIG_DIR=" + root,
                                        "SORN_RUN_DIR=" + root + "/run", "SORN_SERVICE_STATUS_FILE=" + root + "/status"};
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        return env;
    }
    std::string LastStatus() {
        std::ifstream f(root + "/status");
        std::string line, last;
        while (std::getline(f, line)) last = line;
        return last;
    }
    std::string Config() {
        std::ifstream f(root + "/Sorn.ini", std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    void StartService(const std::string& config) {
        std::ofstream(root + "/Sorn.ini", std::ios::binary) << config;
        service = std::make_unique<Process>(std::vector<std::string>{SORN_SERVICE_PROGRAM}, Env());
        ASSERT_TRUE(Eventually([&] { return LastStatus().rfind("state=4 ", 0) == 0; })) << LastStatus();
    }
    // Runs the tool to its end: its exit code and its output lines.
    // With `withStderr`, its error lines are among them.
    int Run(std::vector<std::string> args, std::vector<std::string>* lines = nullptr, bool withStderr = false) {
        args.insert(args.begin(), SORN_CONTROL_PROGRAM);
        Process p(args, Env(), withStderr);
        p.WaitLine("\x01never");  // read everything until the output ends
        if (lines) *lines = p.Lines();
        return p.Wait();
    }

    static inline int counter = 0;
    std::string root, ns;
    std::vector<std::string> extraEnv;
    std::unique_ptr<Process> service;
};

TEST_F(ControlProcess, DriversAreAddedAndRemovedInTheConfigurationFile) {
    StartService(kBaseConfig);
    std::vector<std::string> out;
    EXPECT_EQ(Run({"add-driver", "Dev1"}, &out), 0);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0], "status 1000 OK");
    EXPECT_EQ(Config(), "#Version1.0\n\n[Engine]\nsvc1=Sorn Engine\n\n[DeviceDriver]\nsvc1=Dev1\n");

    // Adding a listed name changes nothing and is not an error.
    EXPECT_EQ(Run({"add-driver", "Dev1"}, &out), 0);
    EXPECT_EQ(Config(), "#Version1.0\n\n[Engine]\nsvc1=Sorn Engine\n\n[DeviceDriver]\nsvc1=Dev1\n");

    // Names are compared without case.
    EXPECT_EQ(Run({"remove-driver", "DEV1"}, &out), 0);
    EXPECT_EQ(Config(), "#Version1.0\n\n[Engine]\nsvc1=Sorn Engine\n\n[DeviceDriver]\n");
    // From an empty section: not installed.
    EXPECT_EQ(Run({"remove-driver", "Dev1"}, &out), 4);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0].rfind("status 2011 ", 0), 0u) << out[0];
}

TEST_F(ControlProcess, ANameWithoutADescriptorIsAddedWithAWarning) {
    StartService(kBaseConfig);
    const std::string warning = "sorn-control: warning: there is no descriptor \"Dev1.service\" in " + root +
                                "/services: the system service cannot start Dev1 until there is one";
    struct Case {
        std::vector<std::string> env;
        const char* name;
        bool warned;
    } cases[] = {
        {{}, "Dev1", true},
        {{}, "Console Device", false},                              // it has one
        {{"SORN_SERVICE_DIR=" + root + "/no-such-folder"}, "Dev1", false},  // nothing to look at
        {{"SORN_SERVICE_DIR=" + root + "/services"}, "Dev1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        extraEnv = c.env;
        std::vector<std::string> out;
        EXPECT_EQ(Run({"add-driver", c.name}, &out, true), 0);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out[0], "status 1000 OK");
        EXPECT_EQ(std::count(out.begin(), out.end(), warning), c.warned ? 1 : 0);
        EXPECT_NE(Config().find(std::string("=") + c.name + "\n"), std::string::npos);
    }

    // A folder setting that is not an absolute path is refused by name, and
    // nothing is asked of the service.
    const std::string before = Config();
    for (const char* setting : {"SORN_SERVICE_DIR=services", "SORN_CONFIG_DIR=etc"}) {
        SCOPED_TRACE(setting);
        extraEnv = {setting};
        const std::string var(setting, std::strchr(setting, '=') - setting);
        std::vector<std::string> out;
        EXPECT_EQ(Run({"add-driver", "Dev2"}, &out, true), 2);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out[0], "sorn-control: " + var + " must be an absolute path, not \"" +
                              (std::strchr(setting, '=') + 1) + "\"; nothing was sent");
        EXPECT_EQ(Config(), before);
    }
}

TEST_F(ControlProcess, NamesThatWouldNotReadBackAreRefusedAndTheFileIsLeftAlone) {
    StartService(std::string(kBaseConfig) + "svc1=Lamp\n");
    const std::string before = Config();
    for (const std::string name : {" Lamp", "Lamp ", "Lamp\xE9", "\xA0Lamp", "..", "a\nb", "../x", "[Engine]", "a=b"}) {
        SCOPED_TRACE(name);
        std::vector<std::string> out;
        EXPECT_EQ(Run({"add-driver", name}, &out), 4);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out[0].rfind("status 2002 ", 0), 0u) << out[0];
        EXPECT_EQ(Config(), before);
    }
    // A name of 256 characters is refused by the library without a request.
    std::vector<std::string> out;
    EXPECT_EQ(Run({"remove-driver", std::string(256, 'a')}, &out), 4);
    EXPECT_EQ(Config(), before);
}

TEST_F(ControlProcess, AnotherAccountIsRefusedTheServiceControlRole) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as another account";
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    if (!AccountCanRun(*nobody, SORN_CONTROL_PROGRAM))
        GTEST_SKIP() << "the account nobody cannot reach " << SORN_CONTROL_PROGRAM
                     << " (a build folder it may not enter)";
    extraEnv = {"SORN_IPC_GROUP=65534"};  // the other account may open the run's objects
    StartService(kBaseConfig);
    const std::string before = Config();
    std::vector<std::string> args = {"/usr/bin/setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
                                      "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups",
                                      SORN_CONTROL_PROGRAM, "add-driver", "Dev1"};
    if (access(args[0].c_str(), X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
    Process p(args, Env());
    p.WaitLine("\x01never");
    EXPECT_EQ(p.Wait(), 4);
    EXPECT_EQ(Config(), before);
}

TEST_F(ControlProcess, WithoutTheSystemTheToolSaysSo) {
    std::vector<std::string> out;
    const int code = Run({"--timeout", "300", "hosts", "--wait", "10"}, &out);
    EXPECT_TRUE(code == 3 || code == 4) << code;
    EXPECT_EQ(Run({"bogus"}), 2);
    EXPECT_EQ(Run({"send"}), 2);
    EXPECT_EQ(Run({"--help"}, &out), 0);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0].rfind("usage: sorn-control", 0), 0u);
}

TEST_F(ControlProcess, HostsStartsTheConfiguredDriversAndTheirStopFollowsTheToolsExit) {
    StartService(std::string(kBaseConfig) + "svc1=Console Device\n");
    std::vector<std::string> out;
    EXPECT_EQ(Run({"hosts", "--wait", "200"}, &out), 5);  // the console device is no control host
    // Its output is the service's: it started, waited for an engine, and
    // stopped once the last control host list went (there is no engine).
    EXPECT_FALSE(service->WaitLine("waiting for an engine").empty());
    EXPECT_FALSE(service->WaitLine("stopped").empty());
}

TEST_F(ControlProcess, ServeAndSendExchangeMessagesBothWays) {
    StartService(kBaseConfig);
    Process host({SORN_CONTROL_PROGRAM, "serve", "--name", "Lamp", "--version", "2.5", "--echo"}, Env());
    ASSERT_EQ(host.WaitLine("serving"), "serving name=Lamp version=2.5");
    Process other({SORN_CONTROL_PROGRAM, "serve", "--name", "Fan", "--reply", "ok"}, Env());
    ASSERT_EQ(other.WaitLine("serving"), "serving name=Fan version=1.0");

    std::vector<std::string> out;
    EXPECT_EQ(Run({"hosts", "--wait", "3000"}, &out), 0);
    EXPECT_EQ(out, (std::vector<std::string>{"host 1 name=Fan version=1.0", "host 2 name=Lamp version=2.5"}));

    EXPECT_EQ(Run({"send", "--host", "Lamp", "--wait", "3000", "--hex", "41", "00ff", ""}, &out), 0);
    EXPECT_EQ(out, (std::vector<std::string>{"host=Lamp A", "host=Lamp \\x00\\xFF"}));
    EXPECT_FALSE(host.WaitLine("pipe 2 A").empty());  // pipe 1 was the listing's
    EXPECT_FALSE(host.WaitLine("pipe 2 \\x00\\xFF").empty());

    EXPECT_EQ(Run({"send", "--host", "Fan", "--wait", "3000", "hello"}, &out), 0);
    EXPECT_EQ(out, (std::vector<std::string>{"host=Fan ok"}));

    // Above one ring, byte-exact both ways.
    std::string big;
    for (int i = 0; i < 65536; ++i) big += "0123456789abcdef"[(i * 7) % 16];
    // The host's output is read meanwhile: its long line must not fill the pipe.
    Process send({SORN_CONTROL_PROGRAM, "send", "--host", "Lamp", "--wait", "3000", big}, Env());
    EXPECT_EQ(host.WaitLine("pipe 4 0"), "pipe 4 " + big);
    EXPECT_EQ(send.WaitLine("host=Lamp"), "host=Lamp " + big);
    EXPECT_EQ(send.Wait(), 0);

    EXPECT_EQ(Run({"send", "--host", "Nobody", "--wait", "500", "x"}), 5);
}

TEST_F(ControlProcess, AKilledHostIsReportedLostAndItsRestartIsConnectedAgain) {
    StartService(kBaseConfig);
    auto host = std::make_unique<Process>(std::vector<std::string>{SORN_CONTROL_PROGRAM, "serve", "--name", "Lamp"},
                                          Env());
    ASSERT_EQ(host->WaitLine("serving"), "serving name=Lamp version=1.0");
    Process send({SORN_CONTROL_PROGRAM, "send", "--wait", "60000", "hi"}, Env());
    EXPECT_FALSE(host->WaitLine("pipe 1 hi").empty());
    host->Kill(SIGKILL);
    host->Wait();
    EXPECT_EQ(send.WaitLine("host=Lamp"), "host=Lamp lost");
    // The restarted host announces itself to the list that still lives.
    host = std::make_unique<Process>(std::vector<std::string>{SORN_CONTROL_PROGRAM, "serve", "--name", "Lamp"},
                                     Env());
    ASSERT_EQ(host->WaitLine("serving"), "serving name=Lamp version=1.0");
    EXPECT_FALSE(host->WaitLine("pipe 1 hi").empty());
    send.Kill(SIGKILL);
}

// A host that stops during the handshake holds the controller no longer than
// the handshake's deadline; once it runs again a new list connects to it.
TEST_F(ControlProcess, AHostStoppedDuringTheHandshakeDoesNotHoldTheController) {
    StartService(kBaseConfig);
    Process host({SORN_CONTROL_PROGRAM, "serve", "--name", "Lamp", "--echo"}, Env());
    ASSERT_EQ(host.WaitLine("serving"), "serving name=Lamp version=1.0");
    host.Kill(SIGSTOP);
    std::vector<std::string> out;
    EXPECT_EQ(Run({"send", "--wait", "300", "x"}, &out), 5);
    host.Kill(SIGCONT);
    EXPECT_EQ(Run({"send", "--wait", "3000", "y"}, &out), 0);
    EXPECT_EQ(out, (std::vector<std::string>{"host=Lamp y"}));
}

}  // namespace
