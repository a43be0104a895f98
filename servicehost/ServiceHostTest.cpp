// The real service host in a helper process: signals become controls, the
// reports reach the status file and the notify socket, and the dispatcher
// returns when the service stopped.
#include "servicehost/FakeServiceHost.h"
#include "servicehost/ServiceHost.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#ifndef SORN_SERVICEHOST_HELPER
#error "SORN_SERVICEHOST_HELPER must name the helper program"
#endif

using namespace ServiceHost;

namespace {

// The limit for each single poll in ReadLine, so it starts anew with every byte that arrives.
constexpr int kPatienceMs = 60000;

class TempDir {
public:
    TempDir() {
        char t[] = "/tmp/sorn-svchost-XXXXXX";
        m_path = mkdtemp(t);
    }
    ~TempDir() { std::system(("rm -rf '" + m_path + "'").c_str()); }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// How the helper's process is set up beyond its environment.
struct HelperSetup {
    int stderrFd = -1;  // its stderr goes there (a pipe's end, which no file limit cuts short)
    rlim_t fileSizeLimit = RLIM_INFINITY;  // a full disk, as writes see it
    uid_t account = 0;                     // 0: ours
};

// The helper with stdin and stdout on pipes, its environment naming the
// status file and the notify socket.
class Helper {
public:
    Helper(const std::string& mode, const std::string& statusFile, const std::string& notify,
           const HelperSetup& setup = HelperSetup{}) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            setenv(kStatusFileVariable, statusFile.c_str(), 1);
            if (!notify.empty()) setenv("NOTIFY_SOCKET", notify.c_str(), 1);
            if (setup.stderrFd >= 0) dup2(setup.stderrFd, STDERR_FILENO);
            if (setup.fileSizeLimit != RLIM_INFINITY) {
                signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails as on a full disk
                rlimit limit{setup.fileSizeLimit, setup.fileSizeLimit};
                setrlimit(RLIMIT_FSIZE, &limit);
            }
            if (setup.account != 0 && setuid(setup.account) != 0) _exit(126);
            execl(SORN_SERVICEHOST_HELPER, SORN_SERVICEHOST_HELPER, mode.c_str(), (char*)nullptr);
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        m_in = in[1];
        m_out = out[0];
    }
    ~Helper() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_in >= 0) close(m_in);
        if (m_out >= 0) close(m_out);
    }
    // Reads lines until one equals `want`; false at end of output or time-out.
    bool WaitLine(const std::string& want) {
        for (;;) {
            std::string line;
            if (!ReadLine(line)) return false;
            m_lines.push_back(line);
            if (line == want) return true;
        }
    }
    void Send(int sig) { kill(m_pid, sig); }
    void Feed() { (void)!write(m_in, "g", 1); }
    int Wait() {
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    const std::vector<std::string>& Lines() const { return m_lines; }

private:
    // Reads one byte at a time, so nothing after the newline is taken from the pipe and lost. Text
    // that ends without a newline counts as end of output.
    bool ReadLine(std::string& line) {
        for (;;) {
            pollfd p{m_out, POLLIN, 0};
            if (poll(&p, 1, kPatienceMs) <= 0) return false;
            char c;
            if (read(m_out, &c, 1) != 1) return false;
            if (c == '\n') return true;
            line += c;
        }
    }
    pid_t m_pid = -1;
    int m_in = -1, m_out = -1;
    std::vector<std::string> m_lines;
};

std::vector<std::string> FileLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream f(path);
    for (std::string l; std::getline(f, l);) lines.push_back(l);
    return lines;
}

std::string StateLine(std::uint32_t state, std::uint32_t accepted) {
    ServiceStatus s;
    s.currentState = state;
    s.controlsAccepted = accepted;
    return FormatStatus(s);
}

// A pipe for the helper's stderr: its write end goes to the helper, and
// Text() reads all that came once the helper has ended.
class ErrorPipe {
public:
    ErrorPipe() {
        int p[2];
        if (pipe2(p, O_CLOEXEC) == 0) {
            m_read = p[0];
            m_write = p[1];
        }
    }
    ~ErrorPipe() {
        CloseWriteEnd();
        if (m_read >= 0) close(m_read);
    }
    int WriteEnd() const { return m_write; }
    void CloseWriteEnd() {
        if (m_write >= 0) close(m_write);
        m_write = -1;
    }
    std::string Text() {
        CloseWriteEnd();
        std::string text;
        char buf[512];
        ssize_t n;
        while ((n = read(m_read, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
        return text;
    }

private:
    int m_read = -1, m_write = -1;
};

// The reports of a run that is stopped. The 5 is SERVICE_ACCEPT_STOP (1) plus
// SERVICE_ACCEPT_SHUTDOWN (4); the other three states accept nothing. All remaining fields stay 0,
// so a failure code in any report breaks the comparison.
const std::vector<std::string> kStopRun = {
    StateLine(SERVICE_START_PENDING, 0), StateLine(SERVICE_RUNNING, 5),
    StateLine(SERVICE_STOP_PENDING, 0), StateLine(SERVICE_STOPPED, 0)};

struct SignalCase {
    int signal;
    std::string control;
};

TEST(ServiceHostProcess, SignalsAreControlsAndTheDispatcherReturnsWhenStopped) {
    // SIGPWR arrives as 5 and not as 1 because the running service accepts SHUTDOWN; otherwise the
    // host would have turned it into STOP.
    const SignalCase cases[] = {{SIGTERM, "control 1"}, {SIGINT, "control 1"}, {SIGPWR, "control 5"}};
    for (const SignalCase& c : cases) {
        SCOPED_TRACE(c.signal);
        TempDir dir;
        std::string statusFile = dir.Path() + "/status";
        Helper h("plain", statusFile, "");
        ASSERT_TRUE(h.WaitLine("running"));
        h.Send(c.signal);
        ASSERT_TRUE(h.WaitLine(c.control));
        ASSERT_TRUE(h.WaitLine("dispatcher returned 0"));
        EXPECT_EQ(h.Wait(), 0);
        EXPECT_EQ(FileLines(statusFile), kStopRun);
    }
}

TEST(ServiceHostProcess, StopBeforeTheServiceAcceptsItIsDeliveredOnceItDoes) {
    TempDir dir;
    std::string statusFile = dir.Path() + "/status";
    Helper h("gated", statusFile, "");
    ASSERT_TRUE(h.WaitLine("start pending"));
    // At this point the service accepts no control, so the host keeps the stop and tries it again
    // with each later report.
    h.Send(SIGTERM);
    h.Send(SIGTERM);  // a second stop is not delivered again
    h.Feed();
    ASSERT_TRUE(h.WaitLine("dispatcher returned 0"));
    EXPECT_EQ(h.Wait(), 0);
    int controls = 0;
    // rfind with position 0 matches only at the start of the line, so this counts the lines that
    // begin with "control". The dispatcher has returned by now, and WaitLine has collected
    // everything printed up to then.
    for (const std::string& l : h.Lines()) controls += l.rfind("control", 0) == 0;
    EXPECT_EQ(controls, 1);
    EXPECT_EQ(FileLines(statusFile), kStopRun);
}

TEST(ServiceHostProcess, DispatcherReturnsWhenTheServiceMainReturns) {
    TempDir dir;
    Helper h("returns", dir.Path() + "/status", "");
    // Only the dispatcher's return and the exit code matter here; the reports are not compared.
    ASSERT_TRUE(h.WaitLine("dispatcher returned 0"));
    EXPECT_EQ(h.Wait(), 0);
}

TEST(ServiceHostProcess, NotifySocketHearsReadyAndStopping) {
    TempDir dir;
    std::string socketPath = dir.Path() + "/notify";
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    Helper h("plain", dir.Path() + "/status", socketPath);
    ASSERT_TRUE(h.WaitLine("running"));
    h.Send(SIGTERM);
    ASSERT_TRUE(h.WaitLine("dispatcher returned 0"));
    EXPECT_EQ(h.Wait(), 0);
    std::vector<std::string> datagrams;
    for (;;) {
        char buf[64];
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) break;
        datagrams.emplace_back(buf, static_cast<size_t>(n));
    }
    close(fd);
    EXPECT_EQ(datagrams, (std::vector<std::string>{"STATUS=start pending", "STATUS=running; accepts stop, shutdown",
                                                   "READY=1", "STATUS=stop pending", "STOPPING=1", "STATUS=stopped"}));
}

TEST(ServiceHostProcess, HangUpIsAReloadForAServiceThatTakesItAndIgnoredOtherwise) {
    struct Case {
        const char* mode;
        bool delivered;
    };
    for (const Case& c : {Case{"reloadable", true}, Case{"plain", false}}) {
        SCOPED_TRACE(c.mode);
        TempDir dir;
        ErrorPipe errors;
        HelperSetup setup;
        setup.stderrFd = errors.WriteEnd();
        Helper h(c.mode, dir.Path() + "/status", "", setup);
        ASSERT_TRUE(h.WaitLine("running"));
        h.Send(SIGHUP);
        if (c.delivered) ASSERT_TRUE(h.WaitLine("control 6"));
        h.Send(SIGTERM);  // still there to take it
        ASSERT_TRUE(h.WaitLine("control 1"));
        ASSERT_TRUE(h.WaitLine("dispatcher returned 0"));
        EXPECT_EQ(h.Wait(), 0);
        int reloads = 0;
        for (const std::string& l : h.Lines()) reloads += l == "control 6";
        EXPECT_EQ(reloads, c.delivered ? 1 : 0);
        const std::string said = errors.Text();
        EXPECT_EQ(said.find("Test Service: SIGHUP (reload) ignored") != std::string::npos, !c.delivered) << said;
    }
}

TEST(ServiceHostProcess, StatusFileSaysTheStateInWordsToo) {
    ServiceStatus failed;
    failed.currentState = SERVICE_STOPPED;
    failed.win32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    failed.serviceSpecificExitCode = 1;
    EXPECT_EQ(FormatStatus(failed), "state=1 accepted=0 win32=1066 specific=1 check=0 wait=0 (stopped; failed with service error 1)");
    EXPECT_EQ(StateLine(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PARAMCHANGE),
              "state=4 accepted=9 win32=0 specific=0 check=0 wait=0 (running; accepts stop, reload)");
}

TEST(ServiceHostProcess, AStatusFileThatCannotBeWrittenKeepsItsLastWholeTextAndIsReported) {
    TempDir dir;
    std::string statusFile = dir.Path() + "/status";
    ErrorPipe errors;
    HelperSetup setup;
    setup.stderrFd = errors.WriteEnd();
    // Room for the first report's line, not for the file with two.
    setup.fileSizeLimit = kStopRun[0].size() + 10;
    Helper h("plain", statusFile, "", setup);
    ASSERT_TRUE(h.WaitLine("running"));
    h.Send(SIGTERM);
    ASSERT_TRUE(h.WaitLine("dispatcher returned 0"));
    EXPECT_EQ(h.Wait(), 0);
    EXPECT_EQ(FileLines(statusFile), std::vector<std::string>{kStopRun[0]});
    EXPECT_EQ(errors.Text(),
              "Test Service: the status file " + statusFile + " could not be written: File too large\n");
}

TEST(ServiceHostProcess, AServiceUnderAnotherAccountRewritesTheFileItsManagerMadeForIt) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the helper under another account";
    TempDir dir;
    chmod(dir.Path().c_str(), 0755);
    std::string statusFile = dir.Path() + "/status";
    const uid_t account = 65534;
    close(open(statusFile.c_str(), O_WRONLY | O_CREAT, 0600));
    ASSERT_EQ(chown(statusFile.c_str(), account, static_cast<gid_t>(-1)), 0);
    HelperSetup setup;
    setup.account = account;
    Helper h("plain", statusFile, "", setup);
    ASSERT_TRUE(h.WaitLine("running"));
    h.Send(SIGTERM);
    ASSERT_TRUE(h.WaitLine("dispatcher returned 0"));
    EXPECT_EQ(h.Wait(), 0);
    EXPECT_EQ(FileLines(statusFile), kStopRun);
}

TEST(ServiceHost, DispatcherRefusesATableThatIsNotOneEntry) {
    static const ServiceTableEntry none[] = {{nullptr, nullptr}};
    static const ServiceTableEntry two[] = {
        {"A", [](int, char**) {}}, {"B", [](int, char**) {}}, {nullptr, nullptr}};
    EXPECT_EQ(StartServiceCtrlDispatcher(nullptr), EINVAL);
    EXPECT_EQ(StartServiceCtrlDispatcher(none), EINVAL);
    EXPECT_EQ(StartServiceCtrlDispatcher(two), EINVAL);
    // Refused tables do not count as a running dispatch, so there is no service to register for or
    // to report on. The default status below has the valid state STOPPED, so it is not the state
    // that gets it refused.
    EXPECT_EQ(RegisterServiceCtrlHandler("A", [](std::uint32_t) {}), 0u);
    EXPECT_FALSE(SetServiceStatus(1, ServiceStatus{}));
}

// The fake stands in for the real host while it lives.
namespace fake {
// Globals, because a ControlHandler is a plain function pointer and its lambda cannot capture
// anything.
StatusHandle handle;
std::uint32_t lastControl;
void Main(int, char**) {
    handle = RegisterServiceCtrlHandler("Fake Service", [](std::uint32_t c) { lastControl = c; });
    ServiceStatus s;
    s.currentState = SERVICE_RUNNING;
    SetServiceStatus(handle, s);
}
}  // namespace fake

TEST(FakeServiceHost, RunsTheServiceMainAndPassesControls) {
    FakeServiceHost host;
    host.Start("Fake Service", fake::Main);
    ASSERT_TRUE(host.WaitForState(SERVICE_RUNNING));
    // The handler stays registered after the service main has returned, so Control still reaches
    // it. It runs on the test's own thread, which is why lastControl can be read straight
    // afterwards.
    host.Join();
    EXPECT_TRUE(host.Control(SERVICE_CONTROL_INTERROGATE));
    EXPECT_EQ(fake::lastControl, SERVICE_CONTROL_INTERROGATE);
    ASSERT_EQ(host.Statuses().size(), 1u);

    host.dispatchError = ENOSYS;
    static const ServiceTableEntry table[] = {{"Fake Service", fake::Main}, {nullptr, nullptr}};
    EXPECT_EQ(StartServiceCtrlDispatcher(table), ENOSYS);
    // The one name comes from the refused dispatch; the earlier Start does not add to this list.
    EXPECT_EQ(host.DispatchedNames(), std::vector<std::string>{"Fake Service"});
}

}  // namespace
