// The engine program as a real process: a router process, the engine started
// by hand, an application process that sends a script and a device process
// that receives its command bytes.
#include "comruntime/ComRuntime.h"
#include "ipcserver/internal/NamespaceCleanup.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kPatienceMs = 60000;  // generous: loaded CI under ASan

// A child process with its standard input and output on pipes; killed with
// SIGKILL and reaped when the object goes.
class Child {
public:
    explicit Child(std::vector<std::string> args) {
        int in[2], out[2];
        // Close-on-exec keeps these pipe ends out of children started later. The copies made by
        // dup2 do not carry the flag, so the child keeps its standard input and output. After a
        // failed pipe call the pid stays -1 and Started() is false.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only if execv failed. _exit skips the exit handlers and buffered output that
            // the fork copied from the test program.
            _exit(127);
        }
        close(in[0]);
        // While the parent held this write end open, reading would never report the end of output
        // after the child had died.
        close(out[1]);
        m_in = in[1];
        m_out = out[0];
    }
    ~Child() {
        // The kill has to come before the reap, or a child that is still running would hold the
        // destructor for the whole patience time.
        Kill(SIGKILL);
        Reap(kPatienceMs);
        if (m_in >= 0) close(m_in);
        if (m_out >= 0) close(m_out);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool Started() const { return m_pid > 0; }
    void Send(const std::string& line) {
        const std::string l = line + "\n";
        EXPECT_EQ(write(m_in, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    }
    // The next line not yet taken that begins with `prefix` (earlier lines
    // without it are skipped); empty when none comes in time.
    std::string Next(const std::string& prefix, int ms = kPatienceMs) {
        // The deadline is fixed once, so lines that are skipped do not extend the wait.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            while (!m_lines.empty()) {
                std::string l = m_lines.front();
                // A line is removed whether it matches or not. Calls must therefore ask for lines
                // in the order the child prints them.
                m_lines.erase(m_lines.begin());
                if (l.rfind(prefix, 0) == 0) return l;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
            // The end of the child's output also ends the wait, so a dead child gives an empty
            // result without using up the time.
            if (left <= 0 || !ReadSome(static_cast<int>(left))) return {};
        }
    }
    void Kill(int sig) {
        // Once a child is reaped the system may give its pid to another process, so no signal is
        // sent after that.
        if (m_pid > 0 && !m_reaped) kill(m_pid, sig);
    }
    // Returns the raw wait status, to be read with WIFEXITED and its relatives, or -1 if the child
    // never started or did not end in time. The status is kept because a child can be waited for
    // only once; later calls, such as the destructor's, get the stored value.
    int Reap(int ms) {
        if (m_pid <= 0) return -1;
        if (m_reaped) return m_status;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const pid_t r = waitpid(m_pid, &m_status, WNOHANG);
            if (r == m_pid) {
                m_reaped = true;
                return m_status;
            }
            if (std::chrono::steady_clock::now() >= until) return -1;
            // With no descriptors to watch, poll is just a sleep of 5 ms between two checks.
            pollfd none{};
            poll(&none, 0, 5);  // patience for the child, not a timing
        }
    }

private:
    bool ReadSome(int ms) {
        pollfd p{m_out, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return false;
        char buf[4096];
        const ssize_t n = read(m_out, buf, sizeof buf);
        if (n <= 0) return false;
        m_partial.append(buf, static_cast<size_t>(n));
        size_t at;
        // One read may end in the middle of a line. After "sent 10" nothing is queued; when "00"
        // and a newline follow, the whole "sent 1000" is.
        while ((at = m_partial.find('\n')) != std::string::npos) {
            m_lines.push_back(m_partial.substr(0, at));
            m_partial.erase(0, at + 1);
        }
        return true;
    }

    pid_t m_pid = -1;
    int m_in = -1, m_out = -1;
    int m_status = 0;
    bool m_reaped = false;
    std::string m_partial;
    std::vector<std::string> m_lines;
};

// A lamp with a single capability. Its type "light" and location "n" are what the script below has
// to match.
const char* kLamp = R"(<sorn><device><name>lamp</name><fragment><name>lights</name>
  <capability><name>colour</name><type>light</type><effect>strobe</effect><location>n</location></capability>
</fragment></device></sorn>)";

// The object asks for state "red" at location "n", and the asset supplies a value for "red" on the
// type "light". Together they give the lamp something to show for as long as the script's source
// exists.
const char* kRedLight = R"(<sorn>
<experience><name>room</name><fragment><name>main</name>
  <object><name>glow</name><state>red</state><location>n</location><start_time>now</start_time><duration>forever</duration></object>
</fragment></experience>
<media><name>looks</name><fragment><name>colours</name>
  <asset><name>redlamp</name><state>red</state><type>light</type><value>RGB 255 0 0</value></asset>
</fragment></media></sorn>)";

std::set<std::string> NamespaceObjects(const std::string& ns) {
    std::set<std::string> names;
    if (DIR* d = opendir("/dev/shm")) {
        // The dot ends the namespace name, so "eng12_1" does not also collect the objects of
        // "eng12_10".
        const std::string prefix = ns + ".";
        while (dirent* e = readdir(d))
            if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

// Gives the last line of the file, or an empty string if it is missing or has no lines.
std::string LastStatus(const std::string& file) {
    std::ifstream in(file);
    std::string line, last;
    while (std::getline(in, line)) last = line;
    return last;
}

class EngineProcess : public ::testing::Test {
protected:
    void SetUp() override {
        static std::atomic<int> counter{0};
        signal(SIGPIPE, SIG_IGN);  // a child that died must fail the test, not end it
        // The pid separates test programs running side by side and the counter separates the tests
        // within one, as in "eng4711_0" and "eng4711_1".
        m_ns = "eng" + std::to_string(getpid()) + "_" + std::to_string(counter++);
        // Set before any child is started, since children take over the environment as it is at
        // the fork.
        setenv("SORN_IPC_NAMESPACE", m_ns.c_str(), 1);
        char tmpl[] = "/tmp/sorn-engine-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        setenv(Com::kStorePathSetting, (m_dir + "/store").c_str(), 1);
        // The bridge registered in this run's own store.
        void* bridge = dlopen(SORN_COM_MODULE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(bridge, nullptr) << dlerror();
        auto reg = reinterpret_cast<Com::HRESULT (*)()>(dlsym(bridge, "DllRegisterServer"));
        ASSERT_NE(reg, nullptr);
        ASSERT_EQ(reg(), Com::S_OK);
        dlclose(bridge);
        Write("lamp.sorn", kLamp);
        Write("red.sorn", kRedLight);
        m_status = m_dir + "/status";
        router = std::make_unique<Child>(std::vector<std::string>{SORN_ROUTER_HELPER, "router"});
        ASSERT_TRUE(router->Started());
        // Waiting for this line ensures that the router is up before anything connects to it, and
        // that the objects it has made by then are in the snapshot taken below.
        ASSERT_FALSE(router->Next("ready").empty());
        m_before = NamespaceObjects(m_ns);
    }
    void TearDown() override {
        // The parties go first, then the engine, and the router last, because the others talk
        // through it. The namespace is swept only when no child is left to use it.
        parties.clear();
        engine.reset();
        router->Kill(SIGTERM);
        EXPECT_NE(router->Reap(kPatienceMs), -1);
        router.reset();
        ipcserver_internal::RemoveNamespaceObjects(m_ns);
        unsetenv(Com::kStorePathSetting);
        unsetenv("SORN_SERVICE_STATUS_FILE");
        std::filesystem::remove_all(m_dir);
    }
    void Write(const std::string& name, const std::string& text) { std::ofstream(m_dir + "/" + name) << text; }

    void StartEngine() {
        // The variable is set only around the engine's start, so the engine inherits it and the
        // application and device processes do not.
        setenv("SORN_SERVICE_STATUS_FILE", m_status.c_str(), 1);
        engine = std::make_unique<Child>(std::vector<std::string>{SORN_ENGINE_PROGRAM, "CalcSpinFree", "0"});
        unsetenv("SORN_SERVICE_STATUS_FILE");
        ASSERT_TRUE(engine->Started());
    }
    Child& Start(std::vector<std::string> args) {
        args.insert(args.begin(), SORN_ENGINE_HELPER);
        // The vector holds pointers, so a reference returned earlier stays valid when more parties
        // are added.
        parties.push_back(std::make_unique<Child>(std::move(args)));
        EXPECT_TRUE(parties.back()->Started());
        return *parties.back();
    }
    // The application for space 1, connected, and the lamp device, opened.
    void Connect(Child*& app, Child*& lamp) {
        app = &Start({"app", "1"});
        // The application has to be connected before the device starts, because a device can
        // attach only to a space that already exists and the application's connection creates it.
        ASSERT_EQ(app->Next("connected"), "connected");
        lamp = &Start({"device", "1", m_dir + "/lamp.sorn"});
        ASSERT_EQ(lamp->Next("opened"), "opened 1000");
    }

    std::string m_ns, m_dir, m_status;
    std::set<std::string> m_before;
    std::unique_ptr<Child> router, engine;
    std::vector<std::unique_ptr<Child>> parties;
};

// Drops the first two words, so "command 1234 off; target" becomes "off; target" and the varying
// time does not disturb comparisons. A line with fewer than two spaces, such as the empty one
// after a time-out, gives an empty string.
std::string Records(const std::string& commandLine) {
    // "command <us> <records>"
    const size_t a = commandLine.find(' ');
    const size_t b = a == std::string::npos ? a : commandLine.find(' ', a + 1);
    return b == std::string::npos ? "" : commandLine.substr(b + 1);
}

}  // namespace

TEST_F(EngineProcess, ScriptOfAnApplicationReachesTheDeviceAsCommandBytes) {
    StartEngine();
    Child* app = nullptr;
    Child* lamp = nullptr;
    Connect(app, lamp);
    // With no script running the lamp is told to be off. Taking this line here also leaves the
    // script's command as the next one to read.
    EXPECT_EQ(Records(lamp->Next("command ")), "off; target device=\"lamp\" capability=\"colour\"");
    app->Send("script 0 0 " + m_dir + "/red.sorn");
    EXPECT_EQ(app->Next("sent ").substr(0, 9), "sent 1000");
    const std::string on = Records(lamp->Next("command "));
    EXPECT_EQ(on.substr(0, 46), "on; target device=\"lamp\" capability=\"colour\"; ") << on;
    // Searched for and not compared whole, because the timing record that stands before it
    // contains an elapsed time.
    EXPECT_NE(on.find("asset object=1 age=0 values=[\"RGB 255 0 0\"]"), std::string::npos) << on;
}

TEST_F(EngineProcess, KilledApplicationReleasesItsSource) {
    StartEngine();
    Child* app = nullptr;
    Child* lamp = nullptr;
    Connect(app, lamp);
    // The lamp's own "off" comes first, so that the script's "on" is the next
    // message however the first round falls.
    ASSERT_EQ(Records(lamp->Next("command ")).substr(0, 3), "off");
    app->Send("script 0 0 " + m_dir + "/red.sorn");
    ASSERT_EQ(app->Next("sent ").substr(0, 9), "sent 1000");
    ASSERT_EQ(Records(lamp->Next("command ")).substr(0, 3), "on;");
    // SIGKILL leaves the application no chance to say goodbye, so the engine has to find out about
    // the loss by itself.
    app->Kill(SIGKILL);
    EXPECT_NE(app->Reap(kPatienceMs), -1);
    // The source goes with its objects: the lamp is switched off again.
    EXPECT_EQ(Records(lamp->Next("command ")), "off; target device=\"lamp\" capability=\"colour\"");
}

TEST_F(EngineProcess, SigtermStopsTheEngineCleanly) {
    StartEngine();
    Child* app = nullptr;
    Child* lamp = nullptr;
    Connect(app, lamp);
    engine->Kill(SIGTERM);
    const int status = engine->Reap(kPatienceMs);
    ASSERT_NE(status, -1);
    // An engine ended by the signal itself would fail here; it has to catch SIGTERM and return
    // from main with 0.
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(LastStatus(m_status).substr(0, 16), "state=1 accepted");
    EXPECT_NE(LastStatus(m_status).find("win32=0 specific=0"), std::string::npos) << LastStatus(m_status);
    // Both clients are still running and must be told that their connection has gone.
    EXPECT_EQ(app->Next("lost"), "lost");
    EXPECT_EQ(lamp->Next("lost"), "lost");
    // The clients' own shared objects would otherwise be counted as leftovers. The engine has been
    // reaped already, so what remains may only be names from the snapshot; names that have
    // vanished since do not matter.
    parties.clear();
    // Nothing of the engine's own stays in shared memory.
    for (const std::string& name : NamespaceObjects(m_ns))
        EXPECT_TRUE(m_before.count(name)) << name;
}

// Scripts that reach the engine faster than its parse worker takes them wait
// in its queue. Each is whole once its sender has sent it, so the queue holds
// the text, not the stream: an application that sends thirty small scripts in
// a row has every one taken, none refused because the engine's process would
// read more streams at once than its share of the stream table.
TEST_F(EngineProcess, ThirtyScriptsSentInARowAreAllTaken) {
    constexpr int kScripts = 30;
    StartEngine();
    Child* app = nullptr;
    Child* lamp = nullptr;
    Connect(app, lamp);
    ASSERT_EQ(Records(lamp->Next("command ")).substr(0, 3), "off");
    std::string lines;
    for (int i = 0; i < kScripts; ++i) lines += "script 0 0 " + m_dir + "/red.sorn\n";
    app->Send(lines.substr(0, lines.size() - 1));
    int taken = 0;
    for (int i = 0; i < kScripts; ++i) {
        const std::string line = app->Next("sent ");
        ASSERT_FALSE(line.empty()) << i;
        taken += line.substr(0, 9) == "sent 1000";
    }
    EXPECT_EQ(taken, kScripts);
    // The texts arrived whole: the lamp shows the script's asset.
    const std::string on = Records(lamp->Next("command "));
    EXPECT_NE(on.find("values=[\"RGB 255 0 0\"]"), std::string::npos) << on;
}
