// The service-control layer: names and descriptors, what it refuses, and
// real services started, paused, continued and stopped.
#include "servicecontrol/LocalServiceManager.h"
#include "servicecontrol/ScriptedServiceManager.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#ifndef SORN_SERVICECONTROL_HELPER
#error "SORN_SERVICECONTROL_HELPER must name the helper program"
#endif

using namespace ServiceControl;

namespace {

// Exercises the name and descriptor checks, then drives the real manager against live child
// processes and the fake against scripted states. The fixture's tests write descriptors into a
// temporary directory, open a manager on it and judge it by error numbers, queried states, pid
// files, log lines and the report the helper program writes. A request's result says only that it
// was handed over, so later effects are polled for under this limit; a passing wait ends as soon
// as its condition holds. The report's appearance is the usual sign that the helper is really
// running, and signals meant for it wait for that.
constexpr auto kPatience = std::chrono::seconds(60);

TEST(ServiceControlNames, RefusedBeforeAnyLookup) {
    struct Case {
        std::string name;
        bool valid;
    };
    // The lengths 256 and 257 lie on either side of kMaxNameBytes. "a..b" shows that two dots are
    // refused anywhere in a name, not just as a path component of their own, and \x7f that DEL
    // counts as a control byte.
    const Case cases[] = {
        {"Sorn Engine", true}, {"Console Device", true}, {std::string(256, 'a'), true},
        {"", false}, {std::string(257, 'a'), false}, {"a/b", false}, {"..", false},
        {"a..b", false}, {"tab\there", false}, {"nl\n", false}, {"del\x7f", false},
    };
    for (const Case& c : cases) EXPECT_EQ(ValidServiceName(c.name), c.valid) << c.name;
}

TEST(ServiceControlDescriptor, ParsesExecArgumentsAndAccount) {
    Descriptor d;
    // The carriage return after "arg=6" must not end up in the argument: the result is "6", not
    // "6\r". The arguments keep the order of their lines.
    ASSERT_EQ(ParseDescriptor("# engine\nexec=/usr/lib/sorn/Sorn_Engine\narg=ProcessClass\narg=6\r\naccount=sorn\n", d), 0);
    EXPECT_EQ(d.executable, "/usr/lib/sorn/Sorn_Engine");
    EXPECT_EQ(d.arguments, (std::vector<std::string>{"ProcessClass", "6"}));
    EXPECT_EQ(d.account, "sorn");
    // `d` still holds the executable of the successful parse, so a text without "exec=" must be
    // refused on its own content, not accepted because of what the output held before. A valid
    // "exec=" does not excuse an unknown key after it, and a key without '=' is refused too.
    for (const char* bad : {"", "exec=relative/path\n", "exec=/a\nshell=/bin/sh\n", "arg=x\n", "exec\n"})
        EXPECT_EQ(ParseDescriptor(bad, d), EINVAL) << bad;
}

// Fixture for the real manager. The log callback points back into this object, so a manager must
// not outlive it: the tests keep theirs as locals, which are destroyed before TearDown removes the
// directory.
class LocalServiceManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the unique name over the X's in place, so it needs a writable array
        // rather than a string literal.
        char t[] = "/tmp/sorn-svcctl-XXXXXX";
        root = mkdtemp(t);
        services = root + "/services";
        // The run folder is only named here. Tests that need a certain mode or a link in its place
        // make it themselves; the others leave it to the manager.
        run = root + "/run";
        mkdir(services.c_str(), 0755);
        settings.serviceDirectory = services;
        settings.runDirectory = run;
        // Both times are far below the defaults of 5000 and 500 ms, so that a forced kill and
        // repeated restarts take little time. Tests may change the settings further, but only
        // before they construct a manager from them.
        settings.stopGraceMs = 200;
        settings.restartPauseMs = 1;
        // The callback may run while the test thread is searching the log, so both sides take
        // logLock. The level becomes a text prefix, which lets one search check level and wording
        // together.
        settings.log = [this](LogLevel level, const std::string& line) {
            std::lock_guard<std::mutex> l(logLock);
            logged.push_back((level == LogLevel::Error ? "error: " : level == LogLevel::Warning ? "warning: " : "info: ") +
                             line);
        };
    }
    void TearDown() override { std::system(("rm -rf '" + root + "'").c_str()); }

    // The mode is set by chmod after the file is written, because the umask would strip bits such
    // as group write at creation. The temporary stream is closed at the end of its statement, so
    // the text is on file before the chmod.
    void Describe(const std::string& name, const std::string& text, mode_t mode = 0644) {
        std::string path = services + "/" + name + ".service";
        std::ofstream(path) << text;
        chmod(path.c_str(), mode);
    }
    // The first argument tells the helper where to write its report; `extra` selects a behaviour
    // such as "exit-3" or "ignore-term". The text ends with a newline, so a caller can append
    // further lines, such as "account=".
    std::string HelperDescriptor(const std::string& report, const char* extra = nullptr) {
        std::string text = std::string("exec=") + SORN_SERVICECONTROL_HELPER + "\narg=" + report + "\n";
        if (extra != nullptr) text += std::string("arg=") + extra + "\n";
        return text;
    }
    // Polls without sleeping and gives false once the time is up. A timeout fails nothing by
    // itself, so the caller must check the result. `done` may run a great many times and should
    // change nothing.
    static bool WaitFor(const std::function<bool()>& done) {
        auto until = std::chrono::steady_clock::now() + kPatience;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::yield();
        }
        return true;
    }
    // A failed Query is reported with EXPECT, since gtest's ASSERT macros return without a value
    // and cannot be used in a function that returns one. The initial Stopped keeps the result
    // defined in that case.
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

    // The lines logged so far that contain `text`.
    int Logged(const std::string& text) {
        // Counting rather than just finding lets a test demand that a line was logged exactly
        // once. The match is on any part of a line, so a short text such as "restart" also covers
        // "restarting" and "restarted".
        std::lock_guard<std::mutex> l(logLock);
        return static_cast<int>(std::count_if(logged.begin(), logged.end(),
                                              [&](const std::string& s) { return s.find(text) != std::string::npos; }));
    }
    std::string Log() {
        std::lock_guard<std::mutex> l(logLock);
        std::string all;
        for (const std::string& s : logged) all += s + "\n";
        return all;
    }
    // Gives 0 when there is no pid file or it holds no number. Check for a value above 1 before
    // signalling where the file may be absent: kill with pid 0 reaches the test's own process
    // group.
    pid_t PidOf(const std::string& name) {
        pid_t pid = 0;
        std::ifstream(run + "/" + name + ".pid") >> pid;
        return pid;
    }
    // Field 22 of /proc/<pid>/stat, as a pid file records it.
    static std::string StartTime(pid_t pid) {
        std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
        std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        // The program name in field 2 may itself contain spaces and parentheses, so counting
        // starts after the last ')'. Skipping ") " leaves field 3 as the next word; the loop then
        // reads 20 words, for i from 3 to 22, and `field` keeps the last.
        std::istringstream rest(all.substr(all.rfind(')') + 2));
        std::string field;
        for (int i = 3; i <= 22; ++i) rest >> field;
        return field;
    }

    std::string root, services, run;
    LocalServiceManager::Settings settings;
    std::mutex logLock;
    std::vector<std::string> logged;
};

TEST_F(LocalServiceManagerTest, RefusesWhatOthersCanWriteAndWhatIsMissing) {
    LocalServiceManager manager(settings);
    std::unique_ptr<Service> s;
    Describe("Open", "exec=/bin/true\n", 0666);
    EXPECT_EQ(manager.Open("Open", s), EPERM);
    Describe("Fine", "exec=/bin/true\n");
    // The link's target is a descriptor that opens without trouble below, so the refusal can only
    // come from the link itself.
    symlink((services + "/Fine.service").c_str(), (services + "/Link.service").c_str());
    EXPECT_EQ(manager.Open("Link", s), EPERM);
    EXPECT_EQ(manager.Open("Missing", s), ENOENT);
    EXPECT_EQ(manager.Open("../Fine", s), EINVAL);
    EXPECT_EQ(manager.Open("Fine", s), 0);
    // A member of the group could choose what we run.
    Describe("Group", "exec=/bin/true\n", 0664);
    EXPECT_EQ(manager.Open("Group", s), EPERM);
    EXPECT_EQ(Logged("error: Service Group: refused the descriptor " + services + "/Group.service is writable by its group"),
              1) << Log();
    EXPECT_EQ(manager.Open("Group", s), EPERM);
    EXPECT_EQ(Logged("Service Group: refused"), 1) << "said once, not at every retry";
    EXPECT_EQ(Logged("warning: Service Missing is not installed: no descriptor " + services + "/Missing.service"), 1)
        << Log();
    // 0757 lets others write and 0775 the group. Fine's own file is unchanged, so the folder alone
    // causes the refusal. The two modes give different reasons, hence two log lines despite the
    // rule that a problem is reported once.
    for (mode_t folder : {0757, 0775}) {
        chmod(services.c_str(), folder);
        EXPECT_EQ(manager.Open("Fine", s), EPERM) << std::oct << folder;
    }
    EXPECT_EQ(Logged("error: Service Fine: refused, the descriptor folder " + services + " is writable by"), 2) << Log();
}

// Pid and status files are trusted only in a folder that no one else can
// change: a service is not started in any other, and the log says why.
TEST_F(LocalServiceManagerTest, ARunFolderOthersCouldChangeIsRefusedWithItsReason) {
    struct Case {
        std::function<void()> prepare;
        std::string why;
    };
    const std::string real = root + "/real";
    // chmod follows mkdir because the umask would clear the write bits under test. In the last
    // case the target folder has an acceptable mode, so only the link is at fault.
    const Case cases[] = {
        {[&] { mkdir(run.c_str(), 0755); chmod(run.c_str(), 0775); }, run + " is writable by its group"},
        {[&] { mkdir(run.c_str(), 0755); chmod(run.c_str(), 0757); }, run + " is writable by others"},
        {[&] { mkdir(real.c_str(), 0755); symlink(real.c_str(), run.c_str()); },
         run + " is a symbolic link, not a folder"},
    };
    const std::string report = root + "/report";
    Describe("Helper", HelperDescriptor(report));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // rm does not follow a link named on its command line, so the folder behind it is removed
        // separately. Leftovers would make the next case's mkdir fail and keep the old state.
        std::system(("rm -rf '" + run + "' '" + real + "'").c_str());
        c.prepare();
        LocalServiceManager manager(settings);
        std::unique_ptr<Service> s;
        // Opening succeeds even with an unacceptable run folder; the refusal comes from Start.
        ASSERT_EQ(manager.Open("Helper", s), 0);
        EXPECT_EQ(s->Start(), EPERM);
        EXPECT_EQ(Logged("error: Service Helper not started: the run folder " + c.why), 1) << Log();
        EXPECT_EQ(StateOf(*s), ServiceState::Stopped);
    }
    EXPECT_NE(access(report.c_str(), F_OK), 0) << "a service was started";
}

TEST_F(LocalServiceManagerTest, AProgramThatCannotRunIsAFailedStartThatNamesIt) {
    Describe("Gone", "exec=" + root + "/no-such-program\n");
    LocalServiceManager manager(settings);
    std::unique_ptr<Service> s;
    ASSERT_EQ(manager.Open("Gone", s), 0);
    // The failure to execute comes back from Start itself, as the error number of the attempt. The
    // descriptor is valid, since its path is absolute, so Open could not have caught it.
    EXPECT_EQ(s->Start(), ENOENT);
    EXPECT_EQ(StateOf(*s), ServiceState::Stopped);
    EXPECT_EQ(Logged("error: Service Gone not started: the program " + root +
                     "/no-such-program cannot be run: No such file or directory"),
              1)
        << Log();
}

// A service run as another account has all of that account's groups: a
// person's driver reaches the router through the IPC group, which is one of
// the person's further groups, not the first one.
TEST_F(LocalServiceManagerTest, AServiceRunAsAnotherAccountHasAllOfItsGroups) {
    if (geteuid() != 0) GTEST_SKIP() << "only root may run a service as another account";
    std::string account;
    gid_t further = 0;
    setgrent();
    // Looks for an account other than root that is listed in a group which is not its first one.
    // The name is copied and the group number saved at once, because later lookups may overwrite
    // the library's static records.
    while (const group* g = getgrent()) {
        for (char** m = g->gr_mem; m != nullptr && *m != nullptr && account.empty(); ++m) {
            const passwd* pw = getpwnam(*m);
            if (pw != nullptr && pw->pw_uid != 0 && pw->pw_gid != g->gr_gid) {
                account = *m;
                further = g->gr_gid;
            }
        }
        if (!account.empty()) break;
    }
    endgrent();
    if (account.empty()) GTEST_SKIP() << "no account here has a further group";
    const passwd* pw = getpwnam(account.c_str());
    ASSERT_NE(pw, nullptr);
    // Where the service, as that account, may write its report.
    chmod(root.c_str(), 0755);
    const std::string out = root + "/out";
    // mkdtemp makes the root directory private to us, so it was opened for passage above; this
    // folder must also be writable by the other account. The chmod restores what the umask takes
    // from mkdir's mode.
    mkdir(out.c_str(), 0777);
    chmod(out.c_str(), 0777);
    const std::string report = out + "/report";
    Describe("Person", HelperDescriptor(report, "ids") + "account=" + account + "\n");
    LocalServiceManager manager(settings);
    std::unique_ptr<Service> s;
    ASSERT_EQ(manager.Open("Person", s), 0);
    ASSERT_EQ(s->Start(), 0) << Log();
    ASSERT_TRUE(WaitFor([&] { return access(report.c_str(), F_OK) == 0; }));
    const std::vector<std::string> lines = Lines(report);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "uid " + std::to_string(pw->pw_uid) + " gid " + std::to_string(pw->pw_gid)),
              lines.end());
    // This group is not the account's first one, so it is present only if the start also set the
    // supplementary groups.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "group " + std::to_string(further)), lines.end())
        << account << " lost its group " << further;
    ASSERT_EQ(s->Send(Control::Stop), 0);
    EXPECT_TRUE(WaitFor([&] { return StateOf(*s) == ServiceState::Stopped; }));
}

TEST_F(LocalServiceManagerTest, AServiceThatEndsUnaskedIsLoggedWithItsStatusOrSignal) {
    struct Case {
        const char* extra;
        int signal;  // sent by the test, 0: none
        std::string logged;
    };
    const Case cases[] = {
        {"exit-3", 0, "warning: Service Helper (pid %) ended unexpectedly: exit status 3"},
        {nullptr, SIGKILL, "warning: Service Helper (pid %) ended unexpectedly: signal SIGKILL"},
        {nullptr, SIGHUP, "warning: Service Helper (pid %) ended unexpectedly: signal SIGHUP"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        std::string report = root + "/report";
        // A report left by the previous case would end the wait below before this case's helper
        // has run.
        unlink(report.c_str());
        Describe("Helper", HelperDescriptor(report, c.extra));
        LocalServiceManager manager(settings);
        std::unique_ptr<Service> s;
        ASSERT_EQ(manager.Open("Helper", s), 0);
        ASSERT_EQ(s->Start(), 0);
        pid_t pid = PidOf("Helper");
        ASSERT_TRUE(WaitFor([&] { return access(report.c_str(), F_OK) == 0; }));
        if (c.signal != 0) kill(pid, c.signal);
        std::string want = c.logged;
        // The pid makes the expected line unique to this case, so a count of 1 holds although the
        // log is shared by all three. With pid 4321, "(pid %)" becomes "(pid 4321)".
        want.replace(want.find('%'), 1, std::to_string(pid));
        EXPECT_TRUE(WaitFor([&] { return Logged(want) == 1; })) << Log();
        EXPECT_EQ(Logged("restart"), 0) << "only a service kept running is restarted";
    }
}

TEST_F(LocalServiceManagerTest, AServiceKeptRunningIsRestartedUntilItFailsTooOften) {
    settings.restartLimit = 3;
    std::string report = root + "/report";
    Describe("Driver", HelperDescriptor(report));
    LocalServiceManager manager(settings);
    std::unique_ptr<Service> s;
    ASSERT_EQ(manager.Open("Driver", s), 0);
    ASSERT_EQ(s->StartKeptRunning(), 0);
    for (int failure = 1; failure <= 3; ++failure) {
        SCOPED_TRACE(failure);
        ASSERT_TRUE(WaitFor([&] { return access(report.c_str(), F_OK) == 0 && PidOf("Driver") > 1; }));
        pid_t pid = PidOf("Driver");
        // The old report goes before the kill. With a pause of 1 ms the restarted helper could
        // otherwise write its new report first and have it deleted here, leaving the next round
        // waiting in vain.
        unlink(report.c_str());
        kill(pid, SIGKILL);
        ASSERT_TRUE(WaitFor([&] { return Logged("(pid " + std::to_string(pid) + ") ended unexpectedly") == 1; }));
        if (failure < 3) {
            // The pause doubles with each failure.
            const std::string pause = std::to_string(failure == 1 ? 1 : 2);
            EXPECT_TRUE(WaitFor([&] {
                return Logged("warning: Service Driver: restarting in " + pause + " ms (failure " +
                              std::to_string(failure) + " of 3)") == 1;
            })) << Log();
            // Between the two runs the pid file may be missing, read as 0, or still name the old
            // process, so neither value counts as the restart.
            ASSERT_TRUE(WaitFor([&] { return PidOf("Driver") > 1 && PidOf("Driver") != pid; })) << Log();
            EXPECT_TRUE(WaitFor([&] {
                return Logged("warning: Service Driver restarted (pid " + std::to_string(PidOf("Driver")) + ")") == 1;
            })) << Log();
        }
    }
    // The third failure reaches the limit, so it brings this error instead of a pause of 4 ms. The
    // 60 s are the default restartWindowMs of 60000.
    EXPECT_TRUE(WaitFor([&] { return Logged("error: Service Driver failed 3 times within 60 s; not restarting it") == 1; }))
        << Log();
    EXPECT_EQ(StateOf(*s), ServiceState::Stopped);
    // Three failures make two restarts: after the first and after the second. "restarting" does
    // not contain this text, so the announcements are not counted.
    EXPECT_EQ(Logged("restarted"), 2);
}

TEST_F(LocalServiceManagerTest, ARestartToComeIsAStartUnderWayThatAStopCallsOff) {
    settings.restartPauseMs = 3600000;  // never within the test
    std::string report = root + "/report";
    Describe("Driver", HelperDescriptor(report));
    LocalServiceManager manager(settings);
    std::unique_ptr<Service> s;
    ASSERT_EQ(manager.Open("Driver", s), 0);
    ASSERT_EQ(s->StartKeptRunning(), 0);
    ASSERT_TRUE(WaitFor([&] { return access(report.c_str(), F_OK) == 0; }));
    kill(PidOf("Driver"), SIGKILL);
    ASSERT_TRUE(WaitFor([&] { return Logged("Service Driver: restarting in 3600000 ms") == 1; })) << Log();
    EXPECT_EQ(StateOf(*s), ServiceState::StartPending);
    // ESRCH says that no process was there to be asked, yet the call has an effect: it cancels the
    // planned restart, and the state drops from StartPending to Stopped.
    EXPECT_EQ(s->Send(Control::Stop), ESRCH);
    EXPECT_EQ(StateOf(*s), ServiceState::Stopped);
}

TEST_F(LocalServiceManagerTest, AServiceKeptRunningThatIsAskedToStopIsNotRestarted) {
    std::string report = root + "/report";
    Describe("Driver", HelperDescriptor(report));
    LocalServiceManager manager(settings);
    std::unique_ptr<Service> s;
    ASSERT_EQ(manager.Open("Driver", s), 0);
    ASSERT_EQ(s->StartKeptRunning(), 0);
    ASSERT_TRUE(WaitFor([&] { return access(report.c_str(), F_OK) == 0; }));
    ASSERT_EQ(s->Send(Control::Stop), 0);
    // An end that was asked for is logged as information, not as a warning. The state is then
    // checked without waiting, so it must already be Stopped when this line appears.
    EXPECT_TRUE(WaitFor([&] { return Logged("info: Service Driver (pid") == 1; })) << Log();
    EXPECT_EQ(StateOf(*s), ServiceState::Stopped);
    EXPECT_EQ(Logged("restart"), 0) << Log();
}

TEST_F(LocalServiceManagerTest, ServicesEndWhenTheProcessThatStartedThemIsKilled) {
    std::string report = root + "/report";
    Describe("Helper", HelperDescriptor(report));
    int out[2];
    // Both ends close on exec, so the helper keeps only the copy that dup2 puts on standard
    // output, which does not inherit the flag.
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid_t manager = fork();
    if (manager == 0) {
        dup2(out[1], STDOUT_FILENO);
        execl(SORN_SERVICECONTROL_HELPER, SORN_SERVICECONTROL_HELPER, "manage", services.c_str(), run.c_str(), "Helper",
              (char*)nullptr);
        // _exit skips the exit handlers and buffered output copied from the test process, which
        // must not run a second time in the child.
        _exit(127);
    }
    // With our copy of the write end closed, a child that dies early makes read return 0 and the
    // test fail at once, instead of waiting for output that cannot come.
    close(out[1]);
    char line[16] = {};
    pollfd p{out[0], POLLIN, 0};
    ASSERT_GT(poll(&p, 1, 60000), 0);
    ASSERT_GT(read(out[0], line, sizeof line - 1), 0);
    close(out[0]);
    EXPECT_STREQ(line, "started\n");
    ASSERT_TRUE(WaitFor([&] { return access(report.c_str(), F_OK) == 0; }));
    pid_t service = PidOf("Helper");
    ASSERT_GT(service, 1);
    // The service is a child of the manager's process, so waitpid cannot watch it from here. The
    // pidfd is opened before the kill, while the pid surely names the service; it turns readable
    // when that process ends, even if the number is reused.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, service, 0));
    ASSERT_GE(pidfd, 0);
    // SIGKILL leaves the manager no chance to clean up, so its own code cannot be what ends the
    // service.
    kill(manager, SIGKILL);
    waitpid(manager, nullptr, 0);
    pollfd ended{pidfd, POLLIN, 0};
    EXPECT_EQ(poll(&ended, 1, 60000), 1) << "the service outlived the manager's process";
    close(pidfd);
}

// A pid file names a process of someone else's choosing: it is believed only
// from a folder and a file that no one but us can write, owned by us.
TEST_F(LocalServiceManagerTest, APidFileIsBelievedOnlyWhereNoOneElseCanWriteIt) {
    struct Case {
        const char* what;
        mode_t folder;
        mode_t file;
        uid_t owner;
        bool believed;
    };
    const uid_t us = geteuid();
    const Case cases[] = {
        {"ours", 0755, 0644, us, true},
        {"group-writable folder", 0775, 0644, us, false},
        {"folder writable by others", 0757, 0644, us, false},
        {"group-writable file", 0755, 0664, us, false},
        {"file owned by another account", 0755, 0644, us + 4242, false},
    };
    Describe("Helper", "exec=/bin/true\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.owner != us && us != 0) continue;  // only root can give a file away
        // An unrelated process, whose start time a planted file repeats.
        pid_t victim = fork();
        if (victim == 0) {
            for (;;) pause();
        }
        mkdir(run.c_str(), 0755);
        chmod(run.c_str(), c.folder);
        std::string pidFile = run + "/Helper.pid";
        // Removing the old file makes the next one a new file with our ownership. The folder may
        // remain from the previous case: mkdir then fails harmlessly and chmod sets the mode.
        unlink(pidFile.c_str());
        // Pid and start time match a living process in every case, so only the modes and the owner
        // decide whether the file is believed.
        std::ofstream(pidFile) << victim << " " << StartTime(victim) << "\n";
        chmod(pidFile.c_str(), c.file);
        ASSERT_EQ(chown(pidFile.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
        {
            LocalServiceManager manager(settings);
            std::unique_ptr<Service> s;
            ASSERT_EQ(manager.Open("Helper", s), 0);
            EXPECT_EQ(StateOf(*s), c.believed ? ServiceState::Running : ServiceState::Stopped);
            EXPECT_EQ(s->Send(Control::Pause), c.believed ? 0 : ESRCH);
            if (c.believed) s->Send(Control::Continue);
        }
        // Signal 0 delivers nothing and only checks that the pid exists. The manager has been
        // destroyed by now, which must not end a service it was never asked to stop.
        EXPECT_EQ(kill(victim, 0), 0) << "the victim lives";
        kill(victim, SIGKILL);
        waitpid(victim, nullptr, 0);
    }
}

TEST_F(LocalServiceManagerTest, StartsCleanlyPausesContinuesAndStops) {
    // Only the first of these names is in passEnvironment, so the second must be absent from the
    // helper's report.
    setenv("SORN_IPC_NAMESPACE", "svcctl-test", 1);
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
    ASSERT_TRUE(WaitFor([&] { return access(report.c_str(), F_OK) == 0; }));
    std::vector<std::string> lines = Lines(report);
    std::sort(lines.begin(), lines.end());
    // The list is compared whole, so one extra variable or open descriptor fails the test, not
    // just a missing one. It must stay in sorted order, because the report is sorted before the
    // comparison.
    const std::vector<std::string> expected = {
        "arg " + report, "env SORN_IPC_NAMESPACE=svcctl-test",
        "env SORN_SERVICE_STATUS_FILE=" + run + "/Helper.status",
        "fd 0", "fd 1", "fd 2", "pgid-is-pid 1", "term-blocked 0"};
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(StateOf(*s), ServiceState::Running);
    EXPECT_EQ(access((run + "/Helper.pid").c_str(), F_OK), 0);

    ASSERT_EQ(s->Send(Control::Pause), 0);
    EXPECT_TRUE(WaitFor([&] { return StateOf(*s) == ServiceState::Paused; }));
    ASSERT_EQ(s->Send(Control::Continue), 0);
    EXPECT_TRUE(WaitFor([&] { return StateOf(*s) == ServiceState::Running; }));
    ASSERT_EQ(s->Send(Control::Pause), 0);
    EXPECT_TRUE(WaitFor([&] { return StateOf(*s) == ServiceState::Paused; }));
    ASSERT_EQ(s->Send(Control::Stop), 0);  // a paused service still stops
    EXPECT_TRUE(WaitFor([&] { return StateOf(*s) == ServiceState::Stopped; }));
    // Checked without waiting: the pid file must be gone by the time the state reads Stopped.
    EXPECT_NE(access((run + "/Helper.pid").c_str(), F_OK), 0);
    // The environment belongs to the whole test process and would carry over into later tests.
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
    // Once the report exists the helper has got going; a SIGTERM sent right after Start could
    // arrive before it ignores the signal and end it without the kill under test.
    ASSERT_TRUE(WaitFor([&] { return access(report.c_str(), F_OK) == 0; }));
    ASSERT_EQ(s->Send(Control::Stop), 0);
    // The helper ignores SIGTERM, so the service stays in this state until the 200 ms grace has
    // passed.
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
        // Started from the test's own thread, which lives on after `first` is destroyed. A service
        // ends with the thread that started it, so starting it from a short-lived thread would
        // defeat the test.
        ASSERT_EQ(s->Start(), 0);
        ASSERT_TRUE(WaitFor([&] { return access(report.c_str(), F_OK) == 0; }));
        std::ifstream(run + "/Helper.pid") >> pid;
        ASSERT_GT(pid, 1);
    }
    // The first manager is gone, the service runs on.
    LocalServiceManager second(settings);
    std::unique_ptr<Service> s;
    ASSERT_EQ(second.Open("Helper", s), 0);
    EXPECT_EQ(StateOf(*s), ServiceState::Running);
    // This manager did not start the process; it learns of it from the pid file and refuses to
    // start a second copy.
    EXPECT_EQ(s->Start(), EALREADY);
    kill(pid, SIGKILL);
    EXPECT_TRUE(WaitFor([&] { return StateOf(*s) == ServiceState::Stopped; }));
    waitpid(pid, nullptr, 0);  // our own child: the test process forked it via the first manager
}

TEST(ScriptedServiceManager, RecordsRequestsAndMovesStates) {
    ScriptedServiceManager fake;
    // Installed with the default script: a start moves the state to StartPending and a stop to
    // StopPending. Going on to Running or Stopped is left to the test, through SetState.
    fake.Install("A");
    std::unique_ptr<Service> s;
    EXPECT_EQ(fake.Open("B", s), ENOENT);
    ASSERT_EQ(fake.Open("A", s), 0);
    EXPECT_EQ(s->Start(), 0);
    EXPECT_EQ(fake.State("A"), ServiceState::StartPending);
    EXPECT_EQ(s->Send(Control::Stop), 0);
    // Requests are kept in the order they were made; the failed Open of "B" leaves no entry.
    EXPECT_EQ(fake.Requests(), (std::vector<std::string>{"start A", "stop A"}));
}

}  // namespace
