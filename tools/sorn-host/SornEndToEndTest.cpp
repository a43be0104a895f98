// The plug-in end to end: a router, the engine program, a device that prints
// the commands it receives, and sorn-host with the plug-in reaching the
// engine through the real COM bridge. A Light channel at direction 0 lights
// the device at N.
#include "comruntime/ComRuntime.h"
#include "ipcserver/internal/NamespaceCleanup.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr int kPatienceMs = 60000;  // generous: a loaded machine under ASan

// A process whose standard output is read line by line; killed and reaped
// when the object goes.
class Process {
public:
    explicit Process(std::vector<std::string> args) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        out_ = out[0];
    }
    ~Process() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool Started() const { return pid_ > 0; }
    // The next line that holds `text`, skipping the others; empty when none
    // comes within the patience.
    std::string Await(const std::string& text) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
        for (;;) {
            std::size_t at;
            while ((at = buffer_.find('\n')) != std::string::npos) {
                std::string line = buffer_.substr(0, at);
                buffer_.erase(0, at + 1);
                if (line.find(text) != std::string::npos) return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  until - std::chrono::steady_clock::now())
                                  .count();
            pollfd p{out_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return {};
            char chunk[4096];
            const ssize_t n = read(out_, chunk, sizeof chunk);
            if (n <= 0) return {};
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
};

// A lamp at N for the plug-in's lights.
const char* kLamp = R"(<sorn><device><name>lamp</name><fragment><name>lights</name>
  <capability><name>colour</name><type>sorn_rgb_light</type><effect>sorn_fade</effect><location>n</location></capability>
</fragment></device></sorn>)";

class SornEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ns_ = "plug" + std::to_string(getpid());
        setenv("SORN_IPC_NAMESPACE", ns_.c_str(), 1);
        char tmpl[] = "/tmp/sorn-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        setenv(Com::kStorePathSetting, (dir_ + "/store").c_str(), 1);
        void* bridge = dlopen(SORN_COM_MODULE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(bridge, nullptr) << dlerror();
        auto reg = reinterpret_cast<Com::HRESULT (*)()>(dlsym(bridge, "DllRegisterServer"));
        ASSERT_NE(reg, nullptr);
        ASSERT_EQ(reg(), Com::S_OK);
        dlclose(bridge);
        std::ofstream(dir_ + "/lamp.sorn") << kLamp;
        // The link's worker outlives main in the host; see SornHostTest.
        setenv("LSAN_OPTIONS", "use_tls=0", 1);
    }
    void TearDown() override {
        processes_.clear();
        ipcserver_internal::RemoveNamespaceObjects(ns_);
        unsetenv("SORN_IPC_NAMESPACE");
        unsetenv(Com::kStorePathSetting);
        unsetenv("LSAN_OPTIONS");
        std::filesystem::remove_all(dir_);
    }
    Process& Start(std::vector<std::string> args) {
        processes_.push_back(std::make_unique<Process>(std::move(args)));
        EXPECT_TRUE(processes_.back()->Started());
        return *processes_.back();
    }

    std::string ns_, dir_;
    std::vector<std::unique_ptr<Process>> processes_;
};

TEST_F(SornEndToEnd, ALightChannelAtDirectionZeroLightsN) {
    Process& router = Start({SORN_ROUTER_HELPER, "router"});
    ASSERT_FALSE(router.Await("ready").empty());
    Start({SORN_ENGINE_PROGRAM, "CalcSpinFree", "0"});
    // An application makes space 0 exist; the lamp joins it.
    Process& app = Start({SORN_ENGINE_HELPER, "app", "0"});
    ASSERT_FALSE(app.Await("connected").empty());
    Process& lamp = Start({SORN_ENGINE_HELPER, "device", "0", dir_ + "/lamp.sorn"});
    ASSERT_EQ(lamp.Await("opened"), "opened 1000");

    const std::string scenario = dir_ + "/light.scenario";
    std::ofstream(scenario) << "0 new light\n0 mode light Light\n"
                               "0 set light Color 1 0.5 0\n0 set light Intensity 1\n0 set light FadeTime 0.5\n"
                               "0 set light Direction Angle 0\n0 set light Spread Angle1 0\n"
                               "0 set light Spread Angle2 90\n"
                               "0 new update\n0 mode update Update\n";
    Process& host = Start({SORN_HOST, "--plugin", SORN_PLUGIN, "--clock", "real", "--until", "60000", scenario});
    ASSERT_FALSE(host.Await("mode update Update result=0").empty());
    // The first flush has the placeholders; the first sample (after 0.2 s)
    // sends N's colour: red 1, green 0.5, blue 0.
    const std::string lit = lamp.Await("values=[\"100 050 000 \"]");
    ASSERT_FALSE(lit.empty());
    EXPECT_NE(lit.find("on; target device=\"lamp\" capability=\"colour\""), std::string::npos) << lit;
    EXPECT_NE(lit.find("asset object="), std::string::npos) << lit;
    std::printf("lamp: %s\n", lit.c_str());
}

}  // namespace
