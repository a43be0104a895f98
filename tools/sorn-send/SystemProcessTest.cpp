// The system as a user runs it: the system service in an IPC namespace of its
// own, sorn-send asking for an engine (started on demand) and sending a
// script, the console device started from the configuration once the engine
// serves the space and printing the command it receives, and SIGTERM to the
// service stopping all of it with nothing left in shared memory.
#include "service/internal/ProcessTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#if !defined(SORN_SERVICE_PROGRAM) || !defined(SORN_SEND_PROGRAM) || !defined(SORN_DEVICE_PROGRAM) || \
    !defined(SORN_ENGINE_COMMAND) || !defined(SORN_COM_REGISTER)
#error "the programs of the system must be named"
#endif

namespace {

using service_test::Eventually;
using service_test::Process;

class SystemProcess : public ::testing::Test {
protected:
    void SetUp() override {
        char t[] = "/tmp/sorn-system-XXXXXX";
        root = mkdtemp(t);
        chmod(root.c_str(), 0755);
        ns = "sorn-sys-" + std::to_string(getpid());
        // The COM bridge in a registration store of this run's own ("tool|module").
        const std::string reg = SORN_COM_REGISTER;
        if (!reg.empty()) {
            std::size_t bar = reg.find('|');
            Process r({reg.substr(0, bar), reg.substr(bar + 1)}, {"SORN_COM_STORE=" + Store()});
            ASSERT_EQ(r.Wait(), 0);
        }
        mkdir((root + "/services").c_str(), 0755);
        std::ofstream(root + "/Sorn.ini") << "#Version1.0\n\n[Engine]\nsvc1=Sorn Engine\n\n[DeviceDriver]\nsvc1=Console Device\n";
        {
            std::ofstream f(root + "/services/Sorn Engine.service");
            // The engine command: the program, then its arguments, '|' between them.
            std::string command = SORN_ENGINE_COMMAND;
            std::size_t at = 0;
            for (bool first = true;; first = false) {
                std::size_t bar = command.find('|', at);
                f << (first ? "exec=" : "arg=") << command.substr(at, bar - at) << "\n";
                if (bar == std::string::npos) break;
                at = bar + 1;
            }
        }
        std::ofstream(root + "/services/Console Device.service")
            << "exec=" << SORN_DEVICE_PROGRAM << "\narg=--capability\narg=lamp:light:everywhere\n";
        std::ofstream(root + "/script.sorn")
            << "<sorn><experience><name>test</name><fragment><name>f</name><object><name>lamp</name>"
               "<state>on</state><location>everywhere</location><start_time>+00:00:00</start_time>"
               "<duration>forever</duration></object></fragment></experience></sorn>";
    }
    void TearDown() override {
        std::system(("find /dev/shm -maxdepth 1 -name '" + ns + ".*' -delete").c_str());
        std::system(("rm -rf '" + root + "'").c_str());
    }
    std::string Store() const { return root + "/com-store"; }
    std::vector<std::string> Env() {
        return {"SORN_IPC_NAMESPACE=" + ns, "SORN_COM_STORE=" + Store(), "SORN_CONFIG_DIR=" + root, "SORN_RUN_DIR=" + root + "/run",
                "SORN_SERVICE_STATUS_FILE=" + root + "/status"};
    }
    std::string LastStatus() {
        std::ifstream f(root + "/status");
        std::string line, last;
        while (std::getline(f, line)) last = line;
        return last;
    }

    std::string root, ns;
};

TEST_F(SystemProcess, ScriptTravelsToTheEngineAndCommandsReachTheConsoleDevice) {
    Process service({SORN_SERVICE_PROGRAM}, Env());
    ASSERT_TRUE(Eventually([&] { return LastStatus().rfind("state=4 ", 0) == 0; })) << LastStatus();

    Process send({SORN_SEND_PROGRAM, "--space", "1", "--hold", "1000", root + "/script.sorn"}, Env());
    EXPECT_EQ(send.WaitLine("send script:"), "send script: OK");
    EXPECT_EQ(send.Wait(), 0);

    // The console device (started by the service; its output is the
    // service's) announces itself and prints a command.
    EXPECT_FALSE(service.WaitLine("device \"console\" announced: OK").empty());
    EXPECT_FALSE(service.WaitLine("space 1 command 1:").empty());

    service.Kill(SIGTERM);
    EXPECT_FALSE(service.WaitLine("stopped").empty());  // the console device ended cleanly
    EXPECT_EQ(service.Wait(), 0);
    EXPECT_EQ(LastStatus().rfind("state=1 ", 0), 0u);
    EXPECT_EQ(service_test::SharedObjects(ns), 0);
}

// An application killed while its effect shows: the engine looks at its
// peers every 100 ms, so the device hears "off" well before the engine's
// 5000 ms wait for a message would have ended.
TEST_F(SystemProcess, AKilledApplicationsLampIsToldOffWellWithinFiveSeconds) {
    Process service({SORN_SERVICE_PROGRAM}, Env());
    ASSERT_TRUE(Eventually([&] { return LastStatus().rfind("state=4 ", 0) == 0; })) << LastStatus();
    std::ofstream(root + "/red.sorn")
        << "<sorn><experience><name>test</name><fragment><name>f</name><object><name>lamp</name>"
           "<state>red</state><location>everywhere</location><start_time>now</start_time>"
           "<duration>forever</duration></object></fragment></experience><media><name>looks</name>"
           "<fragment><name>colours</name><asset><name>redlamp</name><state>red</state><type>light</type>"
           "<value>RGB 255 0 0</value></asset></fragment></media></sorn>";
    Process send({SORN_SEND_PROGRAM, "--space", "1", "--hold", "600000", root + "/red.sorn"}, Env());
    EXPECT_EQ(send.WaitLine("send script:"), "send script: OK");
    const std::string on = service.WaitLine("command");
    ASSERT_NE(on.find(": on;"), std::string::npos) << on;
    const auto killed = std::chrono::steady_clock::now();
    send.Kill(SIGKILL);
    const std::string off = service.WaitLine("command");
    const auto heard = std::chrono::steady_clock::now() - killed;
    EXPECT_NE(off.find(": off;"), std::string::npos) << off;
    EXPECT_LT(heard, std::chrono::milliseconds(2500));
    EXPECT_EQ(send.Wait(), 128 + SIGKILL);
    service.Kill(SIGTERM);
    EXPECT_EQ(service.Wait(), 0);
    EXPECT_EQ(service_test::SharedObjects(ns), 0);
}

// The client guide's C program, an application and a device in one, lights
// its own lamp through the real router and engine.
TEST_F(SystemProcess, TheClientGuidesProgramLightsItsLamp) {
    Process service({SORN_SERVICE_PROGRAM}, Env());
    ASSERT_TRUE(Eventually([&] { return LastStatus().rfind("state=4 ", 0) == 0; })) << LastStatus();
    Process example({SORN_CLIENT_EXAMPLE_PROGRAM}, Env());
    EXPECT_EQ(example.WaitLine("device: asset"), "device: asset \"green\"");
    EXPECT_EQ(example.WaitLine("the light is on"), "device: the light is on");
    EXPECT_EQ(example.Wait(), 0);
    service.Kill(SIGTERM);
    EXPECT_EQ(service.Wait(), 0);
    EXPECT_EQ(service_test::SharedObjects(ns), 0);
}

// A script that yields nothing is still sent, and the tool says so.
TEST_F(SystemProcess, SendOfAScriptThatYieldsNothingWarnsAndExitsThree) {
    Process service({SORN_SERVICE_PROGRAM}, Env());
    ASSERT_TRUE(Eventually([&] { return LastStatus().rfind("state=4 ", 0) == 0; })) << LastStatus();
    std::ofstream(root + "/nothing.sorn") << "<sorn><experiance><name>e</name></experiance></sorn>";
    Process send({SORN_SEND_PROGRAM, root + "/nothing.sorn"}, Env());
    EXPECT_EQ(send.WaitLine("send script:"), "send script: OK");
    EXPECT_EQ(send.Wait(), 3);
    service.Kill(SIGTERM);
    EXPECT_EQ(service.Wait(), 0);
}

TEST_F(SystemProcess, SendWithoutARouterFailsWithAClearMessage) {
    Process send({SORN_SEND_PROGRAM, "--timeout", "200", root + "/script.sorn"}, Env());
    EXPECT_NE(send.WaitLine("open engine list:"), "open engine list: OK");
    EXPECT_EQ(send.Wait(), 1);
    Process bad({SORN_SEND_PROGRAM, root + "/missing.sorn"}, Env());
    EXPECT_EQ(bad.Wait(), 1);
    Process usage({SORN_SEND_PROGRAM, "--space", "70000", root + "/script.sorn"}, Env());
    EXPECT_EQ(usage.Wait(), 2);
}

}  // namespace
